// Loaded with LD_PRELOAD into the tool: makes calls fail or wait, so that tests reach every
// failure of the write path and hold it at a known point.
//
// KYV_FAIL_CALL is a comma-separated list of CALL[@N][=ERRNO]: the Nth call of CALL (default 1, or
// KYV_FAIL_AT) fails with ERRNO (default: one the call can give). CALL is a function name, "new"
// for an allocation of 128 KiB or more, "O_TMPFILE" or "O_CREAT" for an openat with that flag,
// "RENAME_EXCHANGE" for a renameat2 with that flag.
// KYV_PAUSE_CALL names a call whose first use creates the file KYV_PAUSE_MARK and waits, before the
// call runs, until the test removes that file.
// KYV_RAISE is CALL:SIGNAL: the first call of CALL ("renameat2" or "linkat") raises the signal of
// that number before it runs. Where the tool lets the signal through (its handler ran, nothing is
// left pending) the call fails with EINTR, as a file system whose calls signals interrupt (FUSE)
// fails it.
// KYV_PLANT is CALL:KIND:PATH: just before the first call of CALL ("O_CREAT" or "linkat") that
// makes a name beginning with ".kyvstruct-", a link of KIND ("hard" or "symbolic") to PATH is put
// at that very name, as an adversary who guessed it would.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr std::size_t kLargeAllocation = std::size_t{128} << 10;

struct Failure {
  std::string call;
  long at;
  int error;       // 0: the call's own default
  long calls = 0;  // the tool is single-threaded
};

int ErrorNamed(const std::string& name) {
  static const struct {
    const char* name;
    int value;
  } kErrors[] = {{"EACCES", EACCES},   {"EPERM", EPERM},   {"EIO", EIO},
                 {"ENOSPC", ENOSPC},   {"EINVAL", EINVAL}, {"EOPNOTSUPP", EOPNOTSUPP},
                 {"ENOTSUP", ENOTSUP}, {"ENOSYS", ENOSYS}};
  for (const auto& error : kErrors) {
    if (name == error.name) return error.value;
  }
  return atoi(name.c_str());
}

std::vector<Failure>& Failures() {
  static std::vector<Failure>* failures = [] {
    auto* list = new std::vector<Failure>();
    const char* wanted = getenv("KYV_FAIL_CALL");
    const long defaultAt = getenv("KYV_FAIL_AT") != nullptr ? atol(getenv("KYV_FAIL_AT")) : 1;
    std::string rest = wanted != nullptr ? wanted : "";
    list->reserve(8);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string item = rest.substr(0, comma);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      int error = 0;
      if (const std::size_t equals = item.find('='); equals != std::string::npos) {
        error = ErrorNamed(item.substr(equals + 1));
        item.resize(equals);
      }
      long at = defaultAt;
      if (const std::size_t sign = item.find('@'); sign != std::string::npos) {
        at = atol(item.c_str() + sign + 1);
        item.resize(sign);
      }
      list->emplace_back().call = item;
      list->back().at = at;
      list->back().error = error;
    }
    return list;
  }();
  return *failures;
}

// Answers the errno the call is to fail with, or 0 to let it run.
int ShouldFail(const char* call, int defaultError) {
  for (Failure& failure : Failures()) {
    if (failure.call == call && ++failure.calls == failure.at) {
      return failure.error != 0 ? failure.error : defaultError;
    }
  }
  return 0;
}

void PauseIfWanted(const char* call) {
  // A word, not a bool: exchanges of a byte need libatomic on some processors (riscv64).
  static std::atomic<int> paused{0};
  const char* wanted = getenv("KYV_PAUSE_CALL");
  const char* mark = getenv("KYV_PAUSE_MARK");
  if (wanted == nullptr || mark == nullptr || strcmp(wanted, call) != 0 ||
      paused.exchange(1) != 0) {
    return;
  }
  const int created = open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created >= 0) close(created);
  const timespec step{0, 1000000};
  for (int i = 0; i < 60000 && access(mark, F_OK) == 0; ++i) nanosleep(&step, nullptr);
}

// Raises the signal KYV_RAISE asks for at the first call of `call`; answers whether its handler
// ran then.
bool RaiseIfWanted(const char* call) {
  static std::atomic<int> raised{0};
  const char* wanted = getenv("KYV_RAISE");
  const char* colon = wanted != nullptr ? strchr(wanted, ':') : nullptr;
  if (colon == nullptr || std::string(wanted, colon) != call || raised.exchange(1) != 0) {
    return false;
  }
  const int signal = atoi(colon + 1);
  const int saved = errno;
  raise(signal);
  sigset_t pending;
  sigemptyset(&pending);
  const bool handled = sigpending(&pending) == 0 && sigismember(&pending, signal) == 0;
  errno = saved;
  return handled;
}

// The definition after this one of the call `name`. Where off_t is wider than long (a 32-bit host
// with _FILE_OFFSET_BITS=64) the headers give the calls with a 64-bit-offset version that
// version's name, NAME64, and so they do to the functions here: forward to it then.
template <class Function>
Function* Next(const char* name) {
  if (sizeof(off_t) > sizeof(long)) {
    const std::string large = std::string(name) + "64";
    if (void* function = dlsym(RTLD_NEXT, large.c_str()))
      return reinterpret_cast<Function*>(function);
  }
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

int FailWith(int error) {
  errno = error;
  return -1;
}

// Puts the link KYV_PLANT asks for at `name` in `directory`, the first time `call` makes a
// temporary name.
void PlantIfWanted(const char* call, int directory, const char* name) {
  static std::atomic<int> planted{0};
  const char* wanted = getenv("KYV_PLANT");
  const std::string base = strrchr(name, '/') != nullptr ? strrchr(name, '/') + 1 : name;
  if (wanted == nullptr || !base.starts_with(".kyvstruct-")) return;
  const std::string text = wanted;
  const std::size_t kind = text.find(':');
  const std::size_t path = kind == std::string::npos ? kind : text.find(':', kind + 1);
  if (path == std::string::npos || text.compare(0, kind, call) != 0 || planted.exchange(1) != 0) {
    return;
  }
  const int saved = errno;
  const std::string victim = text.substr(path + 1);
  if (text.compare(kind + 1, path - kind - 1, "symbolic") == 0) {
    symlinkat(victim.c_str(), directory, name);
  } else {
    Next<int(int, const char*, int, const char*, int)>("linkat")(AT_FDCWD, victim.c_str(),
                                                                 directory, name, 0);
  }
  errno = saved;
}

}  // namespace

extern "C" {

int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    if (const int error = ShouldFail("O_TMPFILE", EOPNOTSUPP)) return FailWith(error);
  } else if ((flags & O_CREAT) != 0) {
    if (const int error = ShouldFail("O_CREAT", EACCES)) return FailWith(error);
    PlantIfWanted("O_CREAT", directory, path);
  }
  return Next<int(int, const char*, int, mode_t)>("openat")(directory, path, flags, mode);
}

int fchown(int descriptor, uid_t owner, gid_t group) {
  if (const int error = ShouldFail("fchown", EPERM)) return FailWith(error);
  return Next<int(int, uid_t, gid_t)>("fchown")(descriptor, owner, group);
}

int fchmod(int descriptor, mode_t mode) {
  if (const int error = ShouldFail("fchmod", EPERM)) return FailWith(error);
  return Next<int(int, mode_t)>("fchmod")(descriptor, mode);
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags) {
  if (const int error = ShouldFail("fsetxattr", ENOTSUP)) return FailWith(error);
  return Next<int(int, const char*, const void*, size_t, int)>("fsetxattr")(descriptor, name, value,
                                                                            size, flags);
}

int posix_fallocate(int descriptor, off_t offset, off_t length) {
  PauseIfWanted("posix_fallocate");
  if (const int error = ShouldFail("posix_fallocate", ENOSPC)) return error;
  return Next<int(int, off_t, off_t)>("posix_fallocate")(descriptor, offset, length);
}

// Extract asks it once it has judged the block and before it writes to standard output.
int isatty(int descriptor) {
  PauseIfWanted("isatty");
  return Next<int(int)>("isatty")(descriptor);
}

int fsync(int descriptor) {
  PauseIfWanted("fsync");
  if (const int error = ShouldFail("fsync", EIO)) return FailWith(error);
  return Next<int(int)>("fsync")(descriptor);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned flags) {
  PauseIfWanted("renameat2");
  if (RaiseIfWanted("renameat2")) return FailWith(EINTR);
  if (const int error = ShouldFail("renameat2", EIO)) return FailWith(error);
  if ((flags & RENAME_EXCHANGE) != 0) {
    if (const int error = ShouldFail("RENAME_EXCHANGE", EINVAL)) return FailWith(error);
  }
  return Next<int(int, const char*, int, const char*, unsigned)>("renameat2")(
      fromDirectory, from, toDirectory, to, flags);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  if (RaiseIfWanted("linkat")) return FailWith(EINTR);
  if (const int error = ShouldFail("linkat", EIO)) return FailWith(error);
  PlantIfWanted("linkat", toDirectory, to);
  return Next<int(int, const char*, int, const char*, int)>("linkat")(fromDirectory, from,
                                                                      toDirectory, to, flags);
}

int unlinkat(int directory, const char* path, int flags) {
  if (const int error = ShouldFail("unlinkat", EPERM)) return FailWith(error);
  return Next<int(int, const char*, int)>("unlinkat")(directory, path, flags);
}

}  // extern "C"

void* operator new(std::size_t size) {
  if (size >= kLargeAllocation && ShouldFail("new", ENOMEM) != 0) throw std::bad_alloc();
  // operator new(std::size_t) by its mangled name, which depends on what std::size_t is.
  constexpr const char* kMangledNew = std::is_same_v<std::size_t, unsigned long>  ? "_Znwm"
                                      : std::is_same_v<std::size_t, unsigned int> ? "_Znwj"
                                                                                  : "_Znwy";
  return reinterpret_cast<void* (*)(std::size_t)>(dlsym(RTLD_NEXT, kMangledNew))(size);
}
