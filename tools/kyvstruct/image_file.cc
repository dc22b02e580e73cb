#include "image_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "file_io.h"
#include "interrupt.h"
#include "name_text.h"
#include "tool_error.h"

namespace kyv::kyvstruct {
namespace {

// The mapping that Reading reads on this thread, and whether a read past the file's end faulted
// there. A fault maps zero pages over the rest of the mapping, so that the read goes on and ends
// normally (no jump out of the code that was reading, which would leave its memory behind);
// Reading then reports the file as cut short. The fault is delivered to the thread that made it.
struct ReadMapping {
  std::byte* bytes;
  std::size_t length;
  volatile sig_atomic_t faulted;
};

thread_local ReadMapping* reading = nullptr;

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

std::size_t PageLength() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

ImageFile::ImageFile(const std::string& path) : name_(EscapeName(path)) {
  // Looked at before it is opened: opening a device can have effects of its own.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    throw ToolError(kExitRefused, name_ + ": cannot open: " + SystemError(errno));
  }
  if (!S_ISREG(before.st_mode) && !S_ISBLK(before.st_mode) && !S_ISFIFO(before.st_mode)) {
    throw ToolError(kExitRefused, name_ + ": not a regular file, a pipe or a block device");
  }
  // A pipe is opened blocking, so that it waits for its writer instead of reading nothing.
  const int blocking = S_ISFIFO(before.st_mode) ? 0 : O_NONBLOCK;
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | blocking);
  if (descriptor_ < 0) {
    // A FIFO waiting for its writer: the signal, not the failed open, ends the command.
    if (errno == EINTR) ThrowIfInterrupted();
    throw ToolError(kExitRefused, name_ + ": cannot open: " + SystemError(errno));
  }
  try {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
      throw ToolError(kExitRefused, name_ + ": cannot read its status: " + SystemError(errno));
    }
    if (status.st_dev != before.st_dev || status.st_ino != before.st_ino) {
      throw ToolError(kExitRefused, name_ + ": changed while being opened");
    }
    if (S_ISFIFO(status.st_mode)) {
      ReadToEnd(false);
      return;
    }
    off_t length = status.st_size;
    if (S_ISBLK(status.st_mode)) length = ::lseek(descriptor_, 0, SEEK_END);
    if (length < 0 ||
        static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max()) {
      throw ToolError(kExitRefused, name_ + ": cannot tell its length");
    }
    length_ = static_cast<std::size_t>(length);
    // A regular file is trusted to end where it says only when its last byte is there and no
    // byte after it: files of /proc and /sys report 0 or a page whatever they hold.
    if (S_ISREG(status.st_mode)) {
      std::byte probe[1];
      if (length_ == 0 || ::pread(descriptor_, probe, 1, length - 1) != 1 ||
          ::pread(descriptor_, probe, 1, length) != 0) {
        ReadToEnd(true);
        return;
      }
    }
    Map();
  } catch (...) {
    if (heldLength_ != 0) ::munmap(bytes_, heldLength_);
    ::close(descriptor_);
    descriptor_ = -1;
    throw;
  }
}

void ImageFile::Map() {
  if (length_ == 0) return;
  void* mapped = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, descriptor_, 0);
  if (mapped == MAP_FAILED) {
    throw ToolError(kExitRefused, name_ + ": cannot map: " + SystemError(errno));
  }
  bytes_ = static_cast<std::byte*>(mapped);
  // Read once from start to end: pages ahead are read early and dropped soon after.
  ::madvise(mapped, length_, MADV_SEQUENTIAL);
}

void ImageFile::ReadToEnd(bool positioned) {
  // Room for one byte more than the most it may hold, taken by the pages as they are read: no
  // copy as it grows, and the memory is what was read.
  const std::size_t room = static_cast<std::size_t>(kMaxFileLength) + PageLength();
  void* reserved = ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) {
    throw ToolError(kExitRefused, name_ + ": cannot take memory to read it: " + SystemError(errno));
  }
  bytes_ = static_cast<std::byte*>(reserved);
  heldLength_ = room;
  std::size_t held = 0;
  while (held <= kMaxFileLength) {
    const std::size_t wanted = std::min(kLongestRead, room - held);
    const ssize_t result =
        positioned ? ::pread(descriptor_, bytes_ + held, wanted, static_cast<off_t>(held))
                   : ::read(descriptor_, bytes_ + held, wanted);
    ThrowIfInterrupted();
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) throw ToolError(kExitRefused, name_ + ": cannot read: " + SystemError(errno));
    if (result == 0) break;
    held += static_cast<std::size_t>(result);
  }
  if (held > kMaxFileLength) {
    throw ToolError(kExitRefused, name_ +
                                      ": holds more than 4 GiB, the most read from a pipe or a "
                                      "file that does not tell its length");
  }
  length_ = held;
  // The room past the last page read is given back.
  const std::size_t kept = (held + PageLength() - 1) / PageLength() * PageLength();
  ::munmap(bytes_ + kept, room - kept);
  heldLength_ = kept;
  if (kept == 0) bytes_ = nullptr;
}

ImageFile::~ImageFile() {
  if (bytes_ != nullptr) ::munmap(bytes_, heldLength_ != 0 ? heldLength_ : length_);
  if (descriptor_ >= 0) ::close(descriptor_);
}

void ImageFile::Reading(const std::function<void()>& read) const {
  if (bytes_ == nullptr || heldLength_ != 0) {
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
