#include "image_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "file_io.h"
#include "name_text.h"
#include "tool_error.h"

namespace kyv::kyvstruct {
namespace {

// Where a read fault returns to while Reading runs.
thread_local sigjmp_buf* faultReturn = nullptr;

void OnBusError(int signal) {
  if (faultReturn != nullptr) siglongjmp(*faultReturn, 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void CatchBusErrors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnBusError;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

ImageFile::ImageFile(const std::string& path) : name_(EscapeName(path)) {
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor_ < 0) {
    throw ToolError(kExitRefused, name_ + ": cannot open: " + SystemError(errno));
  }
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    const int error = errno;
    ::close(descriptor_);
    throw ToolError(kExitRefused, name_ + ": cannot read its status: " + SystemError(error));
  }
  off_t length = status.st_size;
  if (S_ISBLK(status.st_mode)) {
    length = ::lseek(descriptor_, 0, SEEK_END);
  } else if (!S_ISREG(status.st_mode)) {
    ::close(descriptor_);
    throw ToolError(kExitRefused, name_ + ": not a regular file or a block device");
  }
  if (length < 0 || static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max()) {
    ::close(descriptor_);
    throw ToolError(kExitRefused, name_ + ": cannot tell its length");
  }
  length_ = static_cast<std::size_t>(length);
  if (length_ == 0) return;
  void* mapped = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, descriptor_, 0);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    ::close(descriptor_);
    throw ToolError(kExitRefused, name_ + ": cannot map: " + SystemError(error));
  }
  bytes_ = static_cast<std::byte*>(mapped);
  // Read once from start to end: pages ahead are read early and dropped soon after.
  ::madvise(mapped, length_, MADV_SEQUENTIAL);
}

ImageFile::~ImageFile() {
  if (bytes_ != nullptr) ::munmap(bytes_, length_);
  if (descriptor_ >= 0) ::close(descriptor_);
}

void ImageFile::Reading(const std::function<void()>& read) const {
  CatchBusErrors();
  sigjmp_buf here;
  sigjmp_buf* const outer = faultReturn;
  if (sigsetjmp(here, 1) != 0) {
    faultReturn = outer;
    throw ToolError(kExitRefused, name_ + ": cannot read: the file shrank while being read");
  }
  faultReturn = &here;
  try {
    read();
  } catch (...) {
    faultReturn = outer;
    throw;
  }
  faultReturn = outer;
}

}  // namespace kyv::kyvstruct
