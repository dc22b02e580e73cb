#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "interrupt.h"
#include "name_text.h"

namespace kyv::kyvstruct {
namespace {

// The most one call reads, so that an interrupt is seen between calls.
constexpr std::size_t kLongestRead = std::size_t{8} << 20;

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string SystemError(int error) { return std::strerror(error); }

InputFile::InputFile(const std::string& path) : name_(EscapeName(path)), descriptor_(-1) {
  // Looked at before it is opened: opening a device or a pipe can have effects of its own.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    throw ToolError(kExitRefused, name_ + ": cannot open: " + SystemError(errno));
  }
  if (!S_ISREG(before.st_mode)) throw ToolError(kExitRefused, name_ + ": not a regular file");
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor_ < 0) {
    throw ToolError(kExitRefused, name_ + ": cannot open: " + SystemError(errno));
  }
  if (::fstat(descriptor_, &status_) != 0) {
    const int error = errno;
    ::close(descriptor_);
    throw ToolError(kExitRefused, name_ + ": cannot read: " + SystemError(error));
  }
  if (!S_ISREG(status_.st_mode) || !SameFile(before, status_)) {
    ::close(descriptor_);
    throw ToolError(kExitRefused, name_ + ": not a regular file");
  }
  if (length() > kMaxFileLength) {
    ::close(descriptor_);
    throw ToolError(kExitRefused, name_ + ": larger than 4 GiB");
  }
  ::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() { ::close(descriptor_); }

void InputFile::ReadAt(std::uint64_t offset, std::byte* data, std::size_t length) const {
  while (length > 0) {
    const ssize_t result =
        ::pread(descriptor_, data, std::min(length, kLongestRead), static_cast<off_t>(offset));
    ThrowIfInterrupted();
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) throw ToolError(kExitRefused, name_ + ": cannot read: " + SystemError(errno));
    if (result == 0) {
      throw ToolError(kExitRefused, name_ + ": changed while being read: it ends at byte " +
                                        std::to_string(offset) + " of the " +
                                        std::to_string(this->length()) + " it held when opened");
    }
    data += result;
    offset += static_cast<std::uint64_t>(result);
    length -= static_cast<std::size_t>(result);
  }
}

void WriteToStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t result = ::write(STDOUT_FILENO, text.data(), text.size());
    if (result < 0 && errno == EINTR) {
      ThrowIfInterrupted();
      continue;
    }
    if (result < 0) {
      throw ToolError(kExitRefused, "standard output: cannot write: " + SystemError(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(result));
  }
}

}  // namespace kyv::kyvstruct
