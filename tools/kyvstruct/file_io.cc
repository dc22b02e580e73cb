#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "block_file.h"

namespace kyv::kyvstruct {
namespace {

constexpr std::size_t kReadChunk = 1 << 16;

std::string SystemError(int error) { return std::strerror(error); }

// Closes a descriptor on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and answers the error close reports, or 0.
  int Close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const noexcept { return path_; }
  void Release() noexcept { path_.clear(); }

 private:
  std::string path_;
};

void WriteAll(int fd, const std::vector<std::byte>& bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) {
      throw ToolError(kExitRefused,
                      path + ": cannot write: " + SystemError(result < 0 ? errno : ENOSPC) +
                          "; left unchanged");
    }
    written += static_cast<std::size_t>(result);
  }
}

// Moves the finished temporary file to `path`; answers errno on failure, EEXIST when refusing.
int MoveIntoPlace(const std::string& temporary, const std::string& path, Overwrite overwrite) {
  if (overwrite == Overwrite::kReplace) {
    return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // File systems without the no-replace rename still refuse to link over an existing name.
  if (::link(temporary.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileContents ReadRegularFile(const std::string& path) {
  // Non-blocking, so that a named pipe does not hang the open before it is refused.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) throw ToolError(kExitRefused, path + ": cannot open: " + SystemError(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw ToolError(kExitRefused, path + ": cannot read: " + SystemError(errno));
  }
  if (!S_ISREG(status.st_mode)) throw ToolError(kExitRefused, path + ": not a regular file");
  auto tooLong = [&path] { return ToolError(kExitRefused, path + ": larger than 4 GiB"); };
  if (static_cast<std::uint64_t>(status.st_size) > kMaxFileLength) throw tooLong();
  // The length may change while reading: read to the end, never beyond the limit.
  FileContents contents{{}, static_cast<mode_t>(status.st_mode & 07777)};
  contents.bytes.reserve(static_cast<std::size_t>(status.st_size));
  std::vector<std::byte> chunk(kReadChunk);
  for (;;) {
    const ssize_t result = ::read(file.get(), chunk.data(), chunk.size());
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) throw ToolError(kExitRefused, path + ": cannot read: " + SystemError(errno));
    if (result == 0) break;
    if (contents.bytes.size() + static_cast<std::size_t>(result) > kMaxFileLength) throw tooLong();
    contents.bytes.insert(contents.bytes.end(), chunk.begin(), chunk.begin() + result);
  }
  return contents;
}

void WriteFileAtomically(const std::string& path, const std::vector<std::byte>& bytes,
                         mode_t permissions, Overwrite overwrite) {
  const std::filesystem::path target(path);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  // A hidden name beside the target, so that the rename stays within one file system.
  std::string temporaryName(".");
  temporaryName += target.filename().string();
  temporaryName += ".kyvstruct-XXXXXX";
  std::string pattern = (directory / temporaryName).string();
  Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) {
    throw ToolError(kExitRefused, path + ": cannot create a temporary file in " +
                                      directory.string() + ": " + SystemError(errno));
  }
  TemporaryFile temporary(pattern);
  WriteAll(file.get(), bytes, path);
  if (::fchmod(file.get(), permissions) != 0 || ::fsync(file.get()) != 0) {
    throw ToolError(kExitRefused,
                    path + ": cannot write: " + SystemError(errno) + "; left unchanged");
  }
  if (const int error = file.Close(); error != 0) {
    throw ToolError(kExitRefused,
                    path + ": cannot write: " + SystemError(error) + "; left unchanged");
  }
  if (const int error = MoveIntoPlace(temporary.path(), path, overwrite); error != 0) {
    if (error == EEXIST) {
      throw ToolError(kExitRefused, path + ": already exists; not replaced without --force");
    }
    throw ToolError(kExitRefused,
                    path + ": cannot replace: " + SystemError(error) + "; left unchanged");
  }
  temporary.Release();
  SyncDirectory(directory.string());
}

bool PathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::string FollowLinks(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

mode_t NewFilePermissions() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace kyv::kyvstruct
