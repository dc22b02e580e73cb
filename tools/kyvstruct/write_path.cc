#include "write_path.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_io.h"
#include "interrupt.h"
#include "name_text.h"
#include "tool_error.h"

namespace kyv::kyvstruct {
namespace {

// Short, whatever the target's name, so that the new file's name is legal wherever the
// target's is.
constexpr char kTemporaryPattern[] = "/.kyvstruct-XXXXXX";

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The new version while it is written: removed unless it has been renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& directory, const std::string& name)
      : path_(directory + kTemporaryPattern) {
    descriptor_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (descriptor_ < 0) {
      const int error = errno;
      path_.clear();
      throw ToolError(kExitRefused, name + ": cannot create a temporary file in " +
                                        EscapeName(directory) + ": " + SystemError(error));
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int descriptor() const noexcept { return descriptor_; }
  const std::string& path() const noexcept { return path_; }
  // Closes the file; answers the error close reports, or 0.
  int Close() noexcept {
    const int result = ::close(descriptor_);
    descriptor_ = -1;
    return result == 0 ? 0 : errno;
  }
  // The file has its final name now.
  void Release() noexcept { path_.clear(); }

 private:
  std::string path_;
  int descriptor_ = -1;
};

// Unmaps on every path out of a scope.
class Mapping {
 public:
  Mapping(int descriptor, std::size_t length, const std::string& name) : length_(length) {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED) {
      throw ToolError(kExitRefused, name + ": cannot map the new file: " + SystemError(errno) +
                                        "; left unchanged");
    }
    address_ = static_cast<std::byte*>(address);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(address_, length_); }
  std::byte* data() const noexcept { return address_; }

 private:
  std::byte* address_ = nullptr;
  std::size_t length_;
};

[[noreturn]] void FailWrite(const std::string& name, const char* step, int error) {
  throw ToolError(kExitRefused,
                  name + ": cannot " + step + ": " + SystemError(error) + "; left unchanged");
}

// Gives the new file what the file it replaces has: owner and group (first, as a change of owner
// clears the set-user-ID bits), mode, then extended attributes, which carry the ACLs.
void KeepAttributes(int descriptor, const std::string& target, const struct stat& existing,
                    const std::string& name) {
  struct stat fresh {};
  if (::fstat(descriptor, &fresh) != 0) FailWrite(name, "write", errno);
  if ((fresh.st_uid != existing.st_uid || fresh.st_gid != existing.st_gid) &&
      ::fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
    FailWrite(name, "keep the owner and group", errno);
  }
  if (::fchmod(descriptor, existing.st_mode & 07777) != 0) FailWrite(name, "keep the mode", errno);
  ssize_t listLength = ::llistxattr(target.c_str(), nullptr, 0);
  if (listLength < 0 && (errno == ENOTSUP)) return;
  if (listLength < 0) FailWrite(name, "read the extended attributes", errno);
  std::vector<char> names(static_cast<std::size_t>(listLength));
  listLength = ::llistxattr(target.c_str(), names.data(), names.size());
  if (listLength < 0) FailWrite(name, "read the extended attributes", errno);
  names.resize(static_cast<std::size_t>(listLength));
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* attribute = names.data() + at;
    ssize_t valueLength = ::lgetxattr(target.c_str(), attribute, nullptr, 0);
    if (valueLength >= 0) {
      value.resize(static_cast<std::size_t>(valueLength));
      valueLength = ::lgetxattr(target.c_str(), attribute, value.data(), value.size());
    }
    if (valueLength < 0 || ::fsetxattr(descriptor, attribute, value.data(),
                                       static_cast<std::size_t>(valueLength), 0) != 0) {
      FailWrite(name, (std::string("keep the extended attribute ") + EscapeName(attribute)).c_str(),
                errno);
    }
  }
}

// Renames the finished file to `target`; answers errno on failure. A new name is never put over
// a file that appeared meanwhile.
int MoveIntoPlace(const std::string& temporary, const std::string& target, bool replace) {
  if (replace) return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // File systems without the no-replace rename still refuse to link over an existing name.
  if (::link(temporary.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

}  // namespace

Destination::Destination(const std::string& path, Overwrite overwrite)
    : name_(EscapeName(path)), target_(path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) {
      throw ToolError(kExitRefused, name_ + ": cannot write: " + SystemError(errno));
    }
  } else {
    if (overwrite == Overwrite::kRefuse) {
      throw ToolError(kExitRefused, name_ + ": already exists; not replaced without --force");
    }
    if (S_ISLNK(link.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) == nullptr) {
        if (errno == ENOENT) {
          throw ToolError(kExitRefused, name_ + ": a symbolic link to nothing; not followed");
        }
        throw ToolError(kExitRefused, name_ + ": cannot follow the link: " + SystemError(errno));
      }
      target_ = resolved;
    }
    struct stat target {};
    if (::stat(target_.c_str(), &target) != 0) {
      throw ToolError(kExitRefused, name_ + ": cannot write: " + SystemError(errno));
    }
    if (!S_ISREG(target.st_mode)) {
      throw ToolError(kExitRefused, name_ + ": not a regular file; not replaced");
    }
    if (target.st_nlink > 1) {
      throw ToolError(kExitRefused, name_ + ": has " + std::to_string(target.st_nlink) +
                                        " hard links; not replaced, as the other names would "
                                        "keep the old bytes");
    }
    // The real user's permission, not only that of the directory the rename needs.
    if (::access(target_.c_str(), W_OK) != 0) {
      throw ToolError(kExitRefused, name_ + ": cannot write: " + SystemError(errno));
    }
    existing_ = target;
  }
  directory_ = DirectoryOf(target_);
}

void WriteBlockFile(const Destination& destination, std::uint32_t size, mode_t newFileMode,
                    const std::function<void(std::byte* block)>& fill) {
  const std::string& name = destination.name_;
  TemporaryFile temporary(destination.directory_, name);
  const int descriptor = temporary.descriptor();
  if (destination.existing_) {
    KeepAttributes(descriptor, destination.target_, *destination.existing_, name);
  } else if (::fchmod(descriptor, newFileMode) != 0) {
    FailWrite(name, "write", errno);
  }
  // The blocks are taken before they are mapped: a full disk is an error here, not a signal
  // when a page of the mapping is written.
  if (const int error = ::posix_fallocate(descriptor, 0, size); error != 0) {
    FailWrite(name, "write", error);
  }
  {
    const Mapping block(descriptor, size, name);
    fill(block.data());
  }
  ThrowIfInterrupted();
  if (::fsync(descriptor) != 0) FailWrite(name, "write", errno);
  if (const int error = temporary.Close(); error != 0) FailWrite(name, "write", error);
  ThrowIfInterrupted();
  struct stat now {};
  const bool present = ::lstat(destination.target_.c_str(), &now) == 0;
  if (destination.existing_ && (!present || !SameFile(now, *destination.existing_))) {
    throw ToolError(kExitRefused, name +
                                      ": changed while the new version was written; left as "
                                      "it is now");
  }
  if (const int error =
          MoveIntoPlace(temporary.path(), destination.target_, destination.existing_.has_value());
      error != 0) {
    if (error == EEXIST) {
      throw ToolError(kExitRefused, name +
                                        ": appeared while the new file was written; not "
                                        "replaced");
    }
    FailWrite(name, "replace", error);
  }
  temporary.Release();
  // The rename lasts only once the directory is on disk.
  const int directory = ::open(destination.directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || ::fsync(directory) != 0) {
    const int error = errno;
    if (directory >= 0) ::close(directory);
    throw ToolError(kExitRefused, name + ": written, but its directory could not be flushed: " +
                                      SystemError(error) +
                                      "; the new version may not survive a "
                                      "crash");
  }
  ::close(directory);
}

mode_t LessUmask(mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(mode & ~mask);
}

}  // namespace kyv::kyvstruct
