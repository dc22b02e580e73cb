// Memory with an unreadable page on either side, so that a read or write one byte outside it
// faults at once, with or without AddressSanitizer.
#ifndef KYV_TESTS_SUPPORT_GUARDED_PAGES_H_
#define KYV_TESTS_SUPPORT_GUARDED_PAGES_H_

#include <cstddef>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kyv::testing {

// Pages that may be read and written with an unreadable page on either side: bytes placed at
// begin() follow an unreadable page, bytes ending at end() are followed by one.
class GuardedPages {
 public:
  explicit GuardedPages(std::size_t pages) : page_(PageSize()), length_((pages + 2) * page_) {
#if defined(_WIN32)
    mapping_ = static_cast<std::byte*>(
        VirtualAlloc(nullptr, length_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous = 0;
    const bool guarded =
        mapping_ != nullptr && VirtualProtect(mapping_, page_, PAGE_NOACCESS, &previous) &&
        VirtualProtect(mapping_ + length_ - page_, page_, PAGE_NOACCESS, &previous);
#else
    void* mapping =
        ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mapping_ = mapping == MAP_FAILED ? nullptr : static_cast<std::byte*>(mapping);
    const bool guarded = mapping_ != nullptr && ::mprotect(mapping_, page_, PROT_NONE) == 0 &&
                         ::mprotect(mapping_ + length_ - page_, page_, PROT_NONE) == 0;
#endif
    if (!guarded) throw std::bad_alloc();
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;
  ~GuardedPages() {
#if defined(_WIN32)
    VirtualFree(mapping_, 0, MEM_RELEASE);
#else
    ::munmap(mapping_, length_);
#endif
  }

  std::byte* begin() const noexcept { return mapping_ + page_; }
  std::byte* end() const noexcept { return mapping_ + length_ - page_; }

  static std::size_t PageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
  }

 private:
  std::size_t page_;
  std::size_t length_;
  std::byte* mapping_ = nullptr;
};

// Which side of the bytes an unreadable page touches.
enum class GuardedEdge { kAfterTheEnd, kBeforeTheStart };

// `length` bytes, zero, that end exactly where an unreadable page begins, or begin exactly where
// one ends: a read one byte past the end, or one byte before the start, faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t length, GuardedEdge edge = GuardedEdge::kAfterTheEnd)
      : pages_(length / GuardedPages::PageSize() + 1),
        data_(edge == GuardedEdge::kAfterTheEnd ? pages_.end() - length : pages_.begin()),
        length_(length) {}

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return length_; }
  std::byte& operator[](std::size_t i) { return data_[i]; }

 private:
  GuardedPages pages_;
  std::byte* data_;
  std::size_t length_;
};

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_GUARDED_PAGES_H_
