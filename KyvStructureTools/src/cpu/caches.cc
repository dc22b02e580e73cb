#include "cpu/caches.h"

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#elif defined(__unix__)
#include <unistd.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kyv::cpu {

CpuidCache DecodeCpuidCache(std::uint32_t eax, std::uint32_t ebx, std::uint32_t ecx) noexcept {
  // EAX bits 0-4: type (0 none, 1 data, 2 instruction, 3 unified); bits 5-7: level. The size is
  // ways x partitions x line size x sets, each field one less than its value.
  const std::uint32_t type = eax & 0x1F;
  if (type == 0) return {};
  const unsigned level = (eax >> 5) & 0x7;
  if (type == 2) return {level, 0};
  const std::size_t ways = ((ebx >> 22) & 0x3FF) + 1;
  const std::size_t partitions = ((ebx >> 12) & 0x3FF) + 1;
  const std::size_t line = (ebx & 0xFFF) + 1;
  const std::size_t sets = std::size_t{ecx} + 1;
  return {level, ways * partitions * line * sets};
}

CacheSizes CacheSizesOf(const CpuidCache* caches, std::size_t count) noexcept {
  CacheSizes sizes;
  for (std::size_t i = 0; i < count; ++i) {
    if (caches[i].level == 2 && caches[i].bytes > sizes.level2) sizes.level2 = caches[i].bytes;
    if (caches[i].level == 3 && caches[i].bytes > sizes.level3) sizes.level3 = caches[i].bytes;
  }
  return sizes;
}

// Leaf 4 where the processor has it (Intel), else 0x8000001D where it says it has topology
// extensions (AMD): subleaves until one says "no cache".
CacheSizes CpuidCaches() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  unsigned int leaf = 0;
  if (__get_cpuid_max(0, nullptr) >= 4) {
    __cpuid_count(4, 0, eax, ebx, ecx, edx);
    if ((eax & 0x1F) != 0) leaf = 4;
  }
  if (leaf == 0 && static_cast<unsigned int>(__get_cpuid_max(0x80000000, nullptr)) >= 0x8000001Du &&
      __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 22)) != 0) {
    leaf = 0x8000001D;
  }
  if (leaf == 0) return {};
  constexpr std::size_t kMostCaches = 8;
  CpuidCache caches[kMostCaches];
  std::size_t count = 0;
  for (; count < kMostCaches; ++count) {
    __cpuid_count(leaf, static_cast<unsigned int>(count), eax, ebx, ecx, edx);
    caches[count] = DecodeCpuidCache(eax, ebx, ecx);
    if (caches[count].level == 0) break;
  }
  return CacheSizesOf(caches, count);
#else
  return {};
#endif
}

namespace {

// What the operating system reports: the fallback where CPUID does not describe the caches.
CacheSizes FromSystem() noexcept {
  CacheSizes sizes;
#if defined(_WIN32)
  DWORD bytes = 0;
  GetLogicalProcessorInformation(nullptr, &bytes);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && bytes > 0) {
    try {
      std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(
          bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
      if (GetLogicalProcessorInformation(entries.data(), &bytes)) {
        for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& entry : entries) {
          if (entry.Relationship != RelationCache || entry.Cache.Type == CacheInstruction) continue;
          const std::size_t size = entry.Cache.Size;
          if (entry.Cache.Level == 2 && size > sizes.level2) sizes.level2 = size;
          if (entry.Cache.Level == 3 && size > sizes.level3) sizes.level3 = size;
        }
      }
    } catch (...) {
      // Out of memory: the callers' fallbacks hold.
    }
  }
#elif defined(_SC_LEVEL3_CACHE_SIZE)
  const long level2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  const long level3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  sizes.level2 = level2 > 0 ? static_cast<std::size_t>(level2) : 0;
  sizes.level3 = level3 > 0 ? static_cast<std::size_t>(level3) : 0;
#endif
  return sizes;
}

// CPUID first on x86: it describes each cache as one core reaches it, where glibc's sysconf on
// AMD reads leaf 0x80000006, which gives the level-3 cache of the whole package (on processors
// with several core complexes, a multiple of what any core reaches).
CacheSizes Read() noexcept {
  CacheSizes sizes = CpuidCaches();
  if (sizes.level2 == 0 || sizes.level3 == 0) {
    const CacheSizes reported = FromSystem();
    if (sizes.level2 == 0) sizes.level2 = reported.level2;
    if (sizes.level3 == 0) sizes.level3 = reported.level3;
  }
  return sizes;
}

}  // namespace

const CacheSizes& ProcessorCaches() noexcept {
  static const CacheSizes sizes = Read();
  return sizes;
}

}  // namespace kyv::cpu
