// Bytes that end exactly where a page that cannot be read begins, so that a read one byte past
// them faults at once, with or without AddressSanitizer.
#ifndef KYV_TESTS_SCHEMA_GUARDED_BYTES_H_
#define KYV_TESTS_SCHEMA_GUARDED_BYTES_H_

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kyv::testing {

class GuardedBytes {
 public:
  // `length` bytes, zero, followed by the guard page.
  explicit GuardedBytes(std::size_t length) : length_(length) {
    const std::size_t page = PageSize();
    mapped_ = (length + page - 1) / page * page + page;
#if defined(_WIN32)
    base_ = static_cast<std::byte*>(
        VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ == nullptr || !VirtualProtect(base_ + mapped_ - page, page, PAGE_NOACCESS, &old))
      std::abort();
#else
    void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<std::byte*>(base);
    if (mprotect(base_ + mapped_ - page, page, PROT_NONE) != 0) std::abort();
#endif
    data_ = base_ + mapped_ - page - length;
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, mapped_);
#endif
  }

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return length_; }
  std::byte& operator[](std::size_t i) { return data_[i]; }

 private:
  static std::size_t PageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
  }

  std::size_t length_;
  std::size_t mapped_ = 0;
  std::byte* base_ = nullptr;
  std::byte* data_ = nullptr;
};

}  // namespace kyv::testing

#endif  // KYV_TESTS_SCHEMA_GUARDED_BYTES_H_
