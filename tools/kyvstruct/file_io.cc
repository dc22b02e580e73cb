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

// Reads what there is at `offset`, up to `length` bytes; answers the count, 0 at the end.
std::size_t ReadSome(int descriptor, bool positioned, std::uint64_t offset, std::byte* data,
                     std::size_t length, const std::string& name) {
  while (true) {
    const std::size_t wanted = std::min(length, kLongestRead);
    const ssize_t result = positioned
                               ? ::pread(descriptor, data, wanted, static_cast<off_t>(offset))
                               : ::read(descriptor, data, wanted);
    // Comes before the EINTR retry: a signal that asked the tool to stop must end the loop here,
    // or the retry would block again.
    ThrowIfInterrupted();
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) throw ToolError(kExitRefused, name + ": cannot read: " + SystemError(errno));
    return static_cast<std::size_t>(result);
  }
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string SystemError(int error) { return std::strerror(error); }

InputFile::InputFile(const std::string& path) : name_(EscapeName(path)) {
  // Looked at before it is opened: opening a device can have effects of its own.
  struct stat before {};
  // Follows links, so the type tested next and the identity compared in Open are those of the
  // link's target.
  if (::stat(path.c_str(), &before) != 0) {
    throw ToolError(kExitRefused, name_ + ": cannot open: " + SystemError(errno));
  }
  if (!S_ISREG(before.st_mode) && !S_ISFIFO(before.st_mode)) {
    throw ToolError(kExitRefused, name_ + ": not a regular file or a pipe");
  }
  // A pipe is opened blocking, so that it waits for its writer instead of reading nothing.
  Open(AT_FDCWD, path, S_ISFIFO(before.st_mode) ? 0 : O_NONBLOCK, &before);
}

InputFile::InputFile(int directory, const std::string& entry, const std::string& name)
    : name_(name) {
  Open(directory, entry, O_NONBLOCK | O_NOFOLLOW, nullptr);
}

void InputFile::Open(int directory, const std::string& entry, int flags,
                     const struct stat* expected) {
  descriptor_ = ::openat(directory, entry.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | flags);
  if (descriptor_ < 0) {
    // A FIFO waiting for its writer: the signal, not the failed open, ends the command.
    if (errno == EINTR) ThrowIfInterrupted();
    throw ToolError(kExitRefused, name_ + ": cannot open: " + SystemError(errno));
  }
  try {
    if (::fstat(descriptor_, &status_) != 0) {
      throw ToolError(kExitRefused, name_ + ": cannot read: " + SystemError(errno));
    }
    const bool pipe = S_ISFIFO(status_.st_mode) && expected != nullptr;
    if (!S_ISREG(status_.st_mode) && !pipe) {
      throw ToolError(kExitRefused, name_ + (expected != nullptr ? ": not a regular file or a pipe"
                                                                 : ": not a regular file"));
    }
    if (expected != nullptr && !SameFile(*expected, status_)) {
      throw ToolError(kExitRefused, name_ + ": changed while being opened");
    }
    if (static_cast<std::uint64_t>(status_.st_size) > kMaxFileLength) {
      throw ToolError(kExitRefused, name_ + ": larger than 4 GiB");
    }
    length_ = static_cast<std::uint64_t>(status_.st_size);
    // A regular file is trusted to end where it says only when its last byte is there and no
    // byte after it: files of /proc and /sys report 0 or a page whatever they hold.
    std::byte probe[1];
    if (pipe || length_ == 0 || ReadSome(descriptor_, true, length_ - 1, probe, 1, name_) != 1 ||
        ReadSome(descriptor_, true, length_, probe, 1, name_) != 0) {
      ReadToEnd();
    } else {
      ::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  } catch (...) {
    ::close(descriptor_);
    descriptor_ = -1;
    throw;
  }
}

void InputFile::ReadToEnd() {
  readWhole_ = true;
  // A pipe has no offsets, so it is read in sequence; a regular file is read by position from its
  // start.
  const bool positioned = S_ISREG(status_.st_mode);
  std::size_t held = 0;
  contents_.resize(std::size_t{64} << 10);
  while (true) {
    if (held == contents_.size()) {
      // The buffer doubles from 64 KiB but stops at 4 GiB plus one byte. Filling that extra byte
      // proves the file too long, while exactly 4 GiB still passes.
      if (held > kMaxFileLength) throw ToolError(kExitRefused, name_ + ": larger than 4 GiB");
      contents_.resize(std::min<std::uint64_t>(2 * held, kMaxFileLength + 1));
    }
    const std::size_t got = ReadSome(descriptor_, positioned, held, contents_.data() + held,
                                     contents_.size() - held, name_);
    if (got == 0) break;
    held += got;
  }
  contents_.resize(held);
  contents_.shrink_to_fit();
  length_ = held;
}

InputFile::~InputFile() { ::close(descriptor_); }

void InputFile::ReadAt(std::uint64_t offset, std::byte* data, std::size_t length) const {
  if (readWhole_) {
    // Written as a subtraction so that offset + length cannot overflow: with 100 bytes held,
    // offset 90 and length 20, 20 > 10 refuses the read.
    if (offset > length_ || length > length_ - offset) {
      throw ToolError(kExitRefused, name_ + ": cannot read beyond its end");
    }
    std::copy_n(contents_.data() + offset, length, data);
    return;
  }
  while (length > 0) {
    const std::size_t result = ReadSome(descriptor_, true, offset, data, length, name_);
    if (result == 0) {
      throw ToolError(kExitRefused, name_ + ": changed while being read: it ends at byte " +
                                        std::to_string(offset) + " of the " +
                                        std::to_string(this->length()) + " it held when opened");
    }
    data += result;
    offset += result;
    length -= result;
  }
}

void WriteToStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t result = ::write(STDOUT_FILENO, text.data(), text.size());
    // The check is made only when a write was interrupted before it wrote anything; without a
    // pending stop signal the same bytes are tried again.
    if (result < 0 && errno == EINTR) {
      ThrowIfInterrupted();
      continue;
    }
    if (result < 0) {
      throw ToolError(kExitRefused, "standard output: cannot write: " + SystemError(errno));
    }
    // A pipe or terminal may take just part of the text; the loop goes on with what is left.
    text.remove_prefix(static_cast<std::size_t>(result));
  }
}

}  // namespace kyv::kyvstruct
