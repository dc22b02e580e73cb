#include "write_path.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "interrupt.h"
#include "name_text.h"
#include "tool_error.h"

namespace kyv::kyvstruct {
namespace {

// Short, whatever the target's name, so that the temporary name is legal wherever the target's
// is.
constexpr char kTemporaryPrefix[] = ".kyvstruct-";
constexpr int kTemporaryNameAttempts = 100;

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string EntryOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Any write to the file, or a change of its owner, mode or attributes, shows in one of these.
bool Unchanged(const struct stat& now, const struct stat& examined) {
  return SameFile(now, examined) && now.st_size == examined.st_size &&
         SameTime(now.st_mtim, examined.st_mtim) && SameTime(now.st_ctim, examined.st_ctim);
}

std::string RandomTemporaryName() {
  static constexpr std::string_view kCharacters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kCharacters.size() - 1);
  std::string name = kTemporaryPrefix;
  for (int i = 0; i < 6; ++i) name += kCharacters[pick(generator)];
  return name;
}

[[noreturn]] void FailWrite(const std::string& name, const std::string& step, int error) {
  throw ToolError(kExitRefused,
                  name + ": cannot " + step + ": " + SystemError(error) + "; left unchanged");
}

// The file is no longer the one examined: what it holds now is someone else's.
[[noreturn]] void FailChanged(const std::string& name, Overwrite overwrite) {
  throw ToolError(kExitRefused, name + (overwrite == Overwrite::kInPlace
                                            ? ": changed while being sealed; left as it is now"
                                            : ": changed while being replaced; left as it is now"));
}

// The new version while it is written: unnamed where the file system allows it (O_TMPFILE),
// otherwise under a temporary name in the target's directory. Removed unless put in place.
class NewVersion {
 public:
  NewVersion(int directory, const std::string& directoryName, const std::string& name, mode_t mode)
      : directory_(directory), directoryName_(directoryName) {
    descriptor_ = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (descriptor_ >= 0 && !Linkable()) {
      ::close(descriptor_);
      descriptor_ = -1;
      errno = EOPNOTSUPP;
    }
    if (descriptor_ >= 0) return;
    // Older kernels answer EISDIR, file systems without it EOPNOTSUPP.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw ToolError(kExitRefused, name + ": cannot create a temporary file in " + directoryName +
                                        ": " + SystemError(errno));
    }
    for (int attempt = 0; descriptor_ < 0 && attempt < kTemporaryNameAttempts; ++attempt) {
      temporary_ = RandomTemporaryName();
      descriptor_ = ::openat(directory, temporary_.c_str(),
                             O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, mode);
      if (descriptor_ < 0 && errno != EEXIST) break;
    }
    if (descriptor_ < 0) {
      const int error = errno;
      temporary_.clear();
      throw ToolError(kExitRefused, name + ": cannot create a temporary file in " + directoryName +
                                        ": " + SystemError(error));
    }
  }
  NewVersion(const NewVersion&) = delete;
  NewVersion& operator=(const NewVersion&) = delete;
  ~NewVersion() {
    if (descriptor_ >= 0) ::close(descriptor_);
    Remove();
  }

  int descriptor() const noexcept { return descriptor_; }
  bool named() const noexcept { return !temporary_.empty(); }
  const std::string& temporary() const noexcept { return temporary_; }
  // The temporary name as messages show it.
  std::string shownTemporary() const {
    return (directoryName_ == "/" ? "" : directoryName_) + "/" + temporary_;
  }

  // Closes the file, once it holds its name; answers the error close reports, or 0.
  int Close() noexcept {
    const int result = ::close(descriptor_);
    descriptor_ = -1;
    return result == 0 ? 0 : errno;
  }
  // Gives the unnamed file the name `entry`; answers errno, or 0.
  int LinkAs(const std::string& entry) const {
    return ::linkat(AT_FDCWD, ProcessPath().c_str(), directory_, entry.c_str(),
                    AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
  }
  // Gives the unnamed file a temporary name, so that it can be renamed over the target.
  int NameTemporarily() {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      const std::string candidate = RandomTemporaryName();
      const int error = LinkAs(candidate);
      if (error == 0) temporary_ = candidate;
      if (error != EEXIST) return error;
    }
    return EEXIST;
  }
  // Removes the temporary name, if any; answers errno, or 0.
  int Remove() noexcept {
    if (temporary_.empty()) return 0;
    if (::unlinkat(directory_, temporary_.c_str(), 0) != 0 && errno != ENOENT) return errno;
    temporary_.clear();
    return 0;
  }
  // The temporary name is the target's now, or gone.
  void Release() noexcept { temporary_.clear(); }

 private:
  std::string ProcessPath() const { return "/proc/self/fd/" + std::to_string(descriptor_); }
  // An unnamed file is named through /proc, which needs no privilege: without /proc it would
  // stay unnamed.
  bool Linkable() const {
    struct stat open {};
    struct stat through {};
    return ::fstat(descriptor_, &open) == 0 && ::stat(ProcessPath().c_str(), &through) == 0 &&
           SameFile(open, through);
  }

  int directory_;
  std::string directoryName_;
  int descriptor_ = -1;
  std::string temporary_;  // empty while unnamed, and once put in place
};

// Unmaps on every path out of a scope.
class Mapping {
 public:
  Mapping(int descriptor, std::size_t length, const std::string& name) : length_(length) {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED) FailWrite(name, "map the new file", errno);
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

// Reads a file's extended attributes: through its descriptor, or, for an O_PATH descriptor (which
// the f*xattr calls refuse), through its name in /proc, or where there is no /proc through a
// descriptor opened for reading.
class AttributeSource {
 public:
  explicit AttributeSource(int descriptor) : descriptor_(descriptor) {}
  AttributeSource(int pathDescriptor, int directory, const std::string& entry,
                  const struct stat& examined, const std::string& name)
      : descriptor_(pathDescriptor), path_("/proc/self/fd/" + std::to_string(pathDescriptor)) {
    struct stat through {};
    if (::stat(path_.c_str(), &through) == 0 && SameFile(through, examined)) return;
    path_.clear();
    owned_ = ::openat(directory, entry.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (owned_ < 0) FailWrite(name, "read the extended attributes", errno);
    if (::fstat(owned_, &through) != 0 || !SameFile(through, examined)) {
      FailChanged(name, Overwrite::kReplace);
    }
    descriptor_ = owned_;
  }
  AttributeSource(const AttributeSource&) = delete;
  AttributeSource& operator=(const AttributeSource&) = delete;
  ~AttributeSource() {
    if (owned_ >= 0) ::close(owned_);
  }

  ssize_t List(char* list, std::size_t size) const {
    return path_.empty() ? ::flistxattr(descriptor_, list, size)
                         : ::listxattr(path_.c_str(), list, size);
  }
  ssize_t Get(const char* attribute, void* value, std::size_t size) const {
    return path_.empty() ? ::fgetxattr(descriptor_, attribute, value, size)
                         : ::getxattr(path_.c_str(), attribute, value, size);
  }

 private:
  int descriptor_;
  std::string path_;  // empty: the descriptor serves
  int owned_ = -1;
};

// The names of a file's extended attributes; none where the file system has none.
std::vector<std::string> AttributeNames(const AttributeSource& file, const std::string& name) {
  ssize_t length = file.List(nullptr, 0);
  if (length < 0 && errno == ENOTSUP) return {};
  std::vector<char> list(length > 0 ? static_cast<std::size_t>(length) : 0);
  if (length > 0) length = file.List(list.data(), list.size());
  if (length < 0) FailWrite(name, "read the extended attributes", errno);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < static_cast<std::size_t>(length); at += names.back().size() + 1) {
    names.emplace_back(list.data() + at);
  }
  return names;
}

// Gives the new file what the examined file has: owner and group (first, as a change of owner
// clears the set-user-ID bits), no attribute it inherited from the directory that the examined
// file lacks (a default ACL), the mode, then the extended attributes, which carry the ACLs. What
// the kernel silently declines to keep is a refusal too.
void KeepAttributes(int descriptor, const struct stat& kept, const AttributeSource& examined,
                    const std::string& name) {
  struct stat fresh {};
  if (::fstat(descriptor, &fresh) != 0) FailWrite(name, "write", errno);
  if ((fresh.st_uid != kept.st_uid || fresh.st_gid != kept.st_gid) &&
      ::fchown(descriptor, kept.st_uid, kept.st_gid) != 0) {
    FailWrite(name, "keep the owner and group", errno);
  }
  const std::vector<std::string> names = AttributeNames(examined, name);
  for (const std::string& inherited : AttributeNames(AttributeSource(descriptor), name)) {
    if (std::find(names.begin(), names.end(), inherited) == names.end() &&
        ::fremovexattr(descriptor, inherited.c_str()) != 0) {
      FailWrite(name, "remove the inherited extended attribute " + EscapeName(inherited), errno);
    }
  }
  if (::fchmod(descriptor, kept.st_mode & 07777) != 0) FailWrite(name, "keep the mode", errno);
  std::vector<char> value;
  for (const std::string& attribute : names) {
    ssize_t length = examined.Get(attribute.c_str(), nullptr, 0);
    if (length >= 0) {
      value.resize(static_cast<std::size_t>(length));
      length = examined.Get(attribute.c_str(), value.data(), value.size());
    }
    if (length < 0 || ::fsetxattr(descriptor, attribute.c_str(), value.data(),
                                  static_cast<std::size_t>(length), 0) != 0) {
      FailWrite(name, "keep the extended attribute " + EscapeName(attribute), errno);
    }
  }
  if (::fstat(descriptor, &fresh) != 0) FailWrite(name, "write", errno);
  if (fresh.st_uid != kept.st_uid || fresh.st_gid != kept.st_gid) {
    FailWrite(name, "keep the owner and group", EPERM);
  }
  if ((fresh.st_mode & 07777) != (kept.st_mode & 07777)) FailWrite(name, "keep the mode", EPERM);
}

// Renames the finished file over the target, which must still be `examined`: the two are
// exchanged and the file displaced is looked at; anything else is put back.
void Replace(int directory, const std::string& entry, NewVersion& file, const struct stat& examined,
             const std::string& name, Overwrite overwrite) {
  const char* temporary = file.temporary().c_str();
  if (::renameat2(directory, temporary, directory, entry.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) FailWrite(name, "replace", errno);
    // Without the exchange, the check just made stands.
    if (::renameat2(directory, temporary, directory, entry.c_str(), 0) != 0) {
      FailWrite(name, "replace", errno);
    }
    file.Release();
    return;
  }
  struct stat displaced {};
  if (::fstatat(directory, temporary, &displaced, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(displaced, examined)) {
    if (::renameat2(directory, temporary, directory, entry.c_str(), RENAME_EXCHANGE) != 0) {
      const int error = errno;
      const std::string left = file.shownTemporary();
      file.Release();
      throw ToolError(kExitRefused, name +
                                        ": changed while being written; the file found in "
                                        "its place is left as " +
                                        left + ": " + SystemError(error));
    }
    FailChanged(name, overwrite);
  }
  // The old version holds the temporary name now.
  if (const int error = file.Remove(); error != 0) {
    const std::string left = file.shownTemporary();
    file.Release();
    throw ToolError(kExitRefused, name + ": written, but the old version is left as " + left +
                                      ": " + SystemError(error));
  }
}

// Gives the finished file the target's name, which must still be free.
void PlaceNew(int directory, const std::string& entry, NewVersion& file, const std::string& name) {
  auto appeared = [&name] {
    return ToolError(kExitRefused, name +
                                       ": appeared while the new file was written; not "
                                       "replaced");
  };
  if (!file.named()) {
    if (const int error = file.LinkAs(entry); error != 0) {
      if (error == EEXIST) throw appeared();
      FailWrite(name, "create", error);
    }
    if (const int error = file.Close(); error != 0) {
      ::unlinkat(directory, entry.c_str(), 0);
      FailWrite(name, "write", error);
    }
    return;
  }
  const char* temporary = file.temporary().c_str();
  if (::renameat2(directory, temporary, directory, entry.c_str(), RENAME_NOREPLACE) == 0) {
    file.Release();
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    if (errno == EEXIST) throw appeared();
    FailWrite(name, "create", errno);
  }
  // File systems without the no-replace rename still refuse to link over an existing name.
  if (::linkat(directory, temporary, directory, entry.c_str(), 0) != 0) {
    if (errno == EEXIST) throw appeared();
    FailWrite(name, "create", errno);
  }
  if (const int error = file.Remove(); error != 0) {
    const std::string left = file.shownTemporary();
    file.Release();
    throw ToolError(kExitRefused, name + ": written, but its temporary file " + left +
                                      " could not be removed: " + SystemError(error));
  }
}

void WriteAndPlace(const Destination& destination, int directory, const std::string& entry,
                   Overwrite overwrite, const struct stat* examined,
                   const AttributeSource* attributes, NewVersion& file, std::uint32_t size,
                   const std::function<void(std::byte* block)>& fill) {
  const std::string& name = destination.name();
  const int descriptor = file.descriptor();
  if (examined != nullptr) KeepAttributes(descriptor, *examined, *attributes, name);
  // The blocks are taken before they are mapped: a full disk is an error here, not a signal
  // when a page of the mapping is written.
  if (const int error = ::posix_fallocate(descriptor, 0, size); error != 0) {
    ThrowIfInterrupted();  // a signal cuts a long allocation short
    FailWrite(name, "write", error);
  }
  {
    const Mapping block(descriptor, size, name);
    fill(block.data());
  }
  ThrowIfInterrupted();
  if (::fsync(descriptor) != 0) FailWrite(name, "write", errno);
  ThrowIfInterrupted();
  if (examined != nullptr) {
    struct stat now {};
    if (::fstatat(directory, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !Unchanged(now, *examined)) {
      FailChanged(name, overwrite);
    }
  }
  {
    // From the first name to the last, nothing but SIGKILL stops the tool.
    const HeldInterrupts held;
    // An unnamed file is named through its descriptor, which is closed only then.
    if (examined != nullptr && !file.named()) {
      if (const int error = file.NameTemporarily(); error != 0) FailWrite(name, "replace", error);
    }
    if (file.named()) {
      if (const int error = file.Close(); error != 0) FailWrite(name, "write", error);
    }
    if (examined != nullptr) {
      Replace(directory, entry, file, *examined, name, overwrite);
    } else {
      PlaceNew(directory, entry, file, name);
    }
  }
  // The new name lasts only once the directory is on disk.
  const int flushed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (flushed < 0 || ::fsync(flushed) != 0) {
    const int error = errno;
    if (flushed >= 0) ::close(flushed);
    throw ToolError(kExitRefused, name + ": written, but its directory could not be flushed: " +
                                      SystemError(error) +
                                      "; the new version may not survive a "
                                      "crash");
  }
  ::close(flushed);
  // A signal held back while the file was named arrived when the hold ended: the tool dies of it
  // now that the new version is in place and on disk.
  ThrowIfInterrupted();
}

// The most links one path may take, as for the kernel.
constexpr int kMostLinks = 40;

// The kernel's rule for links in sticky world-writable directories (fs.protected_symlinks): such a
// link is followed only by its owner, or when it is the directory owner's.
bool MayFollow(const struct stat& link, const struct stat& directory) {
  if (link.st_uid == ::geteuid()) return true;
  if ((directory.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == directory.st_uid;
}

// `path` as seen from `directory`, for messages.
std::string Joined(const std::string& directory, const std::string& path) {
  if (path.starts_with('/') || directory == ".") return path;
  return (directory == "/" ? "" : directory) + "/" + path;
}

}  // namespace

Destination::Destination(const std::string& path, Overwrite overwrite)
    : name_(EscapeName(path)), overwrite_(overwrite) {
  if (overwrite == Overwrite::kRefuse) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) {
      throw ToolError(kExitRefused, name_ + ": already exists; not replaced without --force");
    }
  }
  try {
    FindTarget(path);
  } catch (...) {
    if (targetDescriptor_ >= 0) ::close(targetDescriptor_);
    if (directory_ >= 0) ::close(directory_);
    throw;
  }
}

void Destination::FindTarget(const std::string& path) {
  // Seal reads what it replaces: its failures to find it are failures to open.
  const std::string cannot =
      overwrite_ == Overwrite::kInPlace ? ": cannot open: " : ": cannot write: ";
  const std::string notRegular = overwrite_ == Overwrite::kInPlace
                                     ? ": not a regular file"
                                     : ": not a regular file; not replaced";
  const auto refuse = [this](const std::string& reason) {
    return ToolError(kExitRefused, name_ + reason);
  };
  std::string directoryPath = DirectoryOf(path);
  entry_ = EntryOf(path);
  directory_ = ::open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) throw refuse(cannot + SystemError(errno));
  // The links of the last component, each read from the directory it lies in; the directories
  // their texts name are walked by the kernel.
  int links = 0;
  std::optional<struct stat> found;
  while (entry_ != "" && entry_ != "." && entry_ != "..") {
    struct stat status {};
    if (::fstatat(directory_, entry_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) throw refuse(cannot + SystemError(errno));
      break;
    }
    if (overwrite_ == Overwrite::kRefuse) {
      throw refuse(": already exists; not replaced without --force");
    }
    if (!S_ISLNK(status.st_mode)) {
      found = status;
      break;
    }
    if (++links > kMostLinks) throw refuse(cannot + SystemError(ELOOP));
    struct stat directory {};
    if (::fstat(directory_, &directory) != 0) throw refuse(cannot + SystemError(errno));
    if (!MayFollow(status, directory)) {
      throw refuse(
          ": a symbolic link of another user in a sticky world-writable directory; not "
          "followed");
    }
    std::vector<char> text(PATH_MAX);
    const ssize_t length = ::readlinkat(directory_, entry_.c_str(), text.data(), text.size());
    if (length < 0) throw refuse(cannot + SystemError(errno));
    if (static_cast<std::size_t>(length) == text.size()) {
      throw refuse(cannot + SystemError(ENAMETOOLONG));
    }
    const std::string target(text.data(), static_cast<std::size_t>(length));
    const std::string targetDirectory = DirectoryOf(target);
    const int next =
        ::openat(directory_, targetDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) break;
      throw refuse(cannot + SystemError(errno));
    }
    ::close(directory_);
    directory_ = next;
    directoryPath = Joined(directoryPath, targetDirectory);
    entry_ = EntryOf(target);
  }
  directoryName_ = EscapeName(directoryPath);
  // The kernel's own walk of the whole path, with its own protections, must come to the file
  // found.
  targetDescriptor_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (targetDescriptor_ < 0) {
    if (errno != ENOENT) throw refuse(cannot + SystemError(errno));
    if (found) throw refuse(": changed while being opened; not replaced");
    if (overwrite_ == Overwrite::kInPlace) throw refuse(cannot + SystemError(ENOENT));
    if (links > 0) throw refuse(": a symbolic link to nothing; not followed");
    if (entry_ == "" || entry_ == "." || entry_ == "..") throw refuse(notRegular);
    return;  // a new name
  }
  if (::fstat(targetDescriptor_, &target_) != 0) throw refuse(cannot + SystemError(errno));
  // A device, a directory, a pipe (/dev/stdout in a pipeline): nothing the tool replaces.
  if (!S_ISREG(target_.st_mode)) throw refuse(notRegular);
  if (!found || !SameFile(*found, target_)) {
    throw refuse(": changed while being opened; not replaced");
  }
  if (overwrite_ == Overwrite::kRefuse) {
    throw refuse(": already exists; not replaced without --force");
  }
  if (target_.st_nlink > 1) {
    throw refuse(": has " + std::to_string(target_.st_nlink) +
                 " hard links; not replaced, as the other names would keep the old bytes");
  }
  // The real user's permission, not only that of the directory the rename needs.
  if (::faccessat(targetDescriptor_, "", W_OK, AT_EMPTY_PATH) != 0) {
    throw refuse(": cannot write: " + SystemError(errno));
  }
  replaces_ = true;
  if (overwrite_ == Overwrite::kInPlace) {
    existing_.emplace(directory_, entry_, name_);
    if (!SameFile(existing_->status(), target_)) FailChanged(name_, overwrite_);
    // What the bytes sealed are checked against.
    target_ = existing_->status();
  }
}

Destination::~Destination() {
  if (targetDescriptor_ >= 0) ::close(targetDescriptor_);
  ::close(directory_);
}

void Destination::RefuseIfSameAs(const struct stat& input, const std::string& inputName) const {
  if (replaces_ && SameFile(input, target_)) {
    throw ToolError(kExitRefused, inputName + " and " + name_ + " are the same file; not replaced");
  }
}

void WriteBlockFile(const Destination& destination, std::uint32_t size, mode_t newFileMode,
                    const std::function<void(std::byte* block)>& fill) {
  const struct stat* examined = destination.target();
  std::optional<AttributeSource> attributes;
  if (examined != nullptr && destination.existing() != nullptr) {
    attributes.emplace(destination.existing()->descriptor());
  } else if (examined != nullptr) {
    attributes.emplace(destination.targetDescriptor_, destination.directory_, destination.entry_,
                       *examined, destination.name_);
  }
  NewVersion file(destination.directory_, destination.directoryName_, destination.name_,
                  examined != nullptr ? 0600 : newFileMode);
  try {
    WriteAndPlace(destination, destination.directory_, destination.entry_, destination.overwrite_,
                  examined, attributes ? &*attributes : nullptr, file, size, fill);
  } catch (const ToolError& error) {
    if (const int removal = file.Remove(); removal != 0) {
      const std::string left = file.shownTemporary();
      file.Release();  // named in the error, and tried once
      throw ToolError(error.exitStatus(), std::string(error.what()) + ", but its temporary file " +
                                              left +
                                              " could not be removed: " + SystemError(removal));
    }
    throw;
  } catch (...) {
    // An interrupt or a lack of memory: the reason is told on the way out, the file left here.
    if (const int removal = file.Remove(); removal != 0) {
      const std::string line = "kyvstruct: " + destination.name_ + ": its temporary file " +
                               file.shownTemporary() +
                               " could not be removed: " + SystemError(removal) + "\n";
      file.Release();
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    }
    throw;
  }
}

}  // namespace kyv::kyvstruct
