#include "image_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "file_io.h"
#include "name_text.h"
#include "tool_error.h"

namespace kyv::kyvstruct {
namespace {

// The mapping that Reading reads, and whether a read past the file's end faulted there. A fault
// maps zero pages over the rest of the mapping, so that the read goes on and ends normally (no
// jump out of the code that was reading, which would leave its memory behind); Reading then
// reports the file as cut short.
struct ReadMapping {
  std::byte* bytes;
  std::size_t length;
  volatile sig_atomic_t faulted;
};

ReadMapping* reading = nullptr;

void OnBusError(int signal, siginfo_t* info, void*) {
  ReadMapping* const mapping = reading;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const auto begin =
      reinterpret_cast<std::uintptr_t>(mapping != nullptr ? mapping->bytes : nullptr);
  if (mapping != nullptr && address >= begin && address - begin < mapping->length) {
    const std::uintptr_t page =
        address & ~(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
    if (::mmap(reinterpret_cast<void*>(page), begin + mapping->length - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      mapping->faulted = 1;
      return;
    }
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void CatchBusErrors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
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
  if (bytes_ == nullptr) {
    read();
    return;
  }
  CatchBusErrors();
  ReadMapping mapping{bytes_, length_, 0};
  ReadMapping* const outer = reading;
  reading = &mapping;
  try {
    read();
  } catch (...) {
    reading = outer;
    throw;
  }
  reading = outer;
  if (mapping.faulted != 0) {
    throw ToolError(kExitRefused, name_ + ": cannot read: the file shrank while being read");
  }
}

}  // namespace kyv::kyvstruct
