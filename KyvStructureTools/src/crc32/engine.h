// The CRC-32 engine: its kernels, the one chosen for this CPU, and ways for tests and benchmarks
// to name and force a kernel. The library reaches it through schema::ExtendCrc32.
#ifndef KYV_CRC32_ENGINE_H_
#define KYV_CRC32_ENGINE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kyv::crc32 {

// Every kernel computes zlib's crc32: `crc` is a previous result (0 for none), the result the CRC
// of those bytes followed by `length` bytes at `data`.
using Kernel = std::uint32_t (*)(std::uint32_t crc, const std::byte* data,
                                 std::size_t length) noexcept;

enum class KernelId : std::uint8_t {
  kPortable,  // slicing-by-8, any CPU
  kPclmul,    // 128-bit carry-less multiply folding (x86 PCLMULQDQ, SSE4.1)
  kVpclmul,   // 256-bit folding (x86 VPCLMULQDQ, AVX2) with four accumulators
};

inline constexpr KernelId kKernelIds[] = {KernelId::kPortable, KernelId::kPclmul,
                                          KernelId::kVpclmul};

std::string_view KernelName(KernelId id) noexcept;

// The kernel when this build and this CPU (and its operating system) have it, else nullptr.
Kernel KernelFor(KernelId id) noexcept;

// The fastest kernel this CPU has: the one the engine picks.
KernelId BestKernel() noexcept;

// The kernel Extend runs now.
KernelId ActiveKernel() noexcept;

// Makes Extend run `id` from now on; false (and nothing changed) when this CPU lacks it.
bool UseKernel(KernelId id) noexcept;

namespace internal {
// Starts as a function that picks the kernel, stores it here and runs it: the CPU's features
// are read once, on first use.
extern std::atomic<Kernel> activeKernel;
}  // namespace internal

// The CRC through the active kernel: one indirect jump, no feature test.
inline std::uint32_t Extend(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  return internal::activeKernel.load(std::memory_order_relaxed)(crc, data, length);
}

// Defined by the kernel files this build compiles (see cmake/CrcBackend.cmake): the x86 kernels
// where the target processor has them, and a version that offers none elsewhere.
Kernel PlatformKernel(KernelId id) noexcept;

}  // namespace kyv::crc32

#endif  // KYV_CRC32_ENGINE_H_
