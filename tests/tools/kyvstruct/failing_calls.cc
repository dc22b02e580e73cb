// Loaded with LD_PRELOAD into the tool: makes one call fail, so that tests reach every failure of
// the write path. KYV_FAIL_CALL names the call (or "new" for an allocation of 128 KiB or more),
// KYV_FAIL_AT which of its calls fails, counting from 1 (default 1).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

constexpr std::size_t kLargeAllocation = std::size_t{128} << 10;

bool ShouldFail(const char* call) {
  static const char* const wanted = getenv("KYV_FAIL_CALL");
  static const long at = getenv("KYV_FAIL_AT") != nullptr ? atol(getenv("KYV_FAIL_AT")) : 1;
  static std::atomic<long> calls{0};
  return wanted != nullptr && strcmp(wanted, call) == 0 && ++calls == at;
}

template <class Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int mkostemp(char* pattern, int flags) {
  if (ShouldFail("mkostemp")) {
    errno = EACCES;
    return -1;
  }
  return Next<int(char*, int)>("mkostemp")(pattern, flags);
}

int fchown(int descriptor, uid_t owner, gid_t group) {
  if (ShouldFail("fchown")) {
    errno = EPERM;
    return -1;
  }
  return Next<int(int, uid_t, gid_t)>("fchown")(descriptor, owner, group);
}

int fchmod(int descriptor, mode_t mode) {
  if (ShouldFail("fchmod")) {
    errno = EPERM;
    return -1;
  }
  return Next<int(int, mode_t)>("fchmod")(descriptor, mode);
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags) {
  if (ShouldFail("fsetxattr")) {
    errno = ENOTSUP;
    return -1;
  }
  return Next<int(int, const char*, const void*, size_t, int)>("fsetxattr")(descriptor, name, value,
                                                                            size, flags);
}

int posix_fallocate(int descriptor, off_t offset, off_t length) {
  if (ShouldFail("posix_fallocate")) return ENOSPC;
  return Next<int(int, off_t, off_t)>("posix_fallocate")(descriptor, offset, length);
}

int fsync(int descriptor) {
  if (ShouldFail("fsync")) {
    errno = EIO;
    return -1;
  }
  return Next<int(int)>("fsync")(descriptor);
}

int rename(const char* from, const char* to) {
  if (ShouldFail("rename")) {
    errno = EIO;
    return -1;
  }
  return Next<int(const char*, const char*)>("rename")(from, to);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned flags) {
  if (ShouldFail("renameat2")) {
    errno = EIO;
    return -1;
  }
  return Next<int(int, const char*, int, const char*, unsigned)>("renameat2")(
      fromDirectory, from, toDirectory, to, flags);
}

}  // extern "C"

void* operator new(std::size_t size) {
  if (size >= kLargeAllocation && ShouldFail("new")) throw std::bad_alloc();
  return Next<void*(std::size_t)>("_Znwm")(size);
}
