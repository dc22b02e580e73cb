// The sizes of this processor's second- and third-level caches, as the operating system or the
// processor reports them, read once. The copy's switch from the C library's copy to its own
// loop is set by them (common/block_copy.cc).
#ifndef KYV_CPU_CACHES_H_
#define KYV_CPU_CACHES_H_

#include <cstddef>
#include <cstdint>

namespace kyv::cpu {

// Bytes; 0 where nothing reports the level.
struct CacheSizes {
  std::size_t level2 = 0;  // one core's
  std::size_t level3 = 0;  // the largest last-level cache a core reaches
  friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

// One cache that CPUID describes (leaf 4 on Intel, 0x8000001D on AMD, the same layout): its level
// (0: no cache, the end of the list) and its size in bytes, from EAX, EBX and ECX of a subleaf.
struct CpuidCache {
  unsigned level = 0;
  std::size_t bytes = 0;
};
CpuidCache DecodeCpuidCache(std::uint32_t eax, std::uint32_t ebx, std::uint32_t ecx) noexcept;

// The data or unified caches of levels 2 and 3 among `caches` (the largest of each level).
CacheSizes CacheSizesOf(const CpuidCache* caches, std::size_t count) noexcept;

// What CPUID's cache descriptions give on x86 (leaf 4, or 0x8000001D with AMD's topology
// extensions); nothing where the processor has neither, and on other processors.
CacheSizes CpuidCaches() noexcept;

// This processor's: from CPUID on x86, where the caches are described as a core reaches them;
// elsewhere, and for a level CPUID leaves out, from sysconf or, on Windows,
// GetLogicalProcessorInformation.
const CacheSizes& ProcessorCaches() noexcept;

}  // namespace kyv::cpu

#endif  // KYV_CPU_CACHES_H_
