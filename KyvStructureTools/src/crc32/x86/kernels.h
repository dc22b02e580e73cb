// The x86 kernels; x86/platform.cc offers them to the engine when the CPU has what they need.
#ifndef KYV_CRC32_X86_KERNELS_H_
#define KYV_CRC32_X86_KERNELS_H_

#include <cstddef>
#include <cstdint>

#include "crc32/engine.h"

namespace kyv::crc32 {

// PCLMULQDQ and SSE4.1.
std::uint32_t ExtendPclmul(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept;
extern const Kernels kPclmulKernels;
// One PCLMULQDQ: the combine's carry-less product (crc32/combine.h).
std::uint64_t CarrylessProductPclmul(std::uint32_t a, std::uint32_t b) noexcept;

// VPCLMULQDQ and AVX2, with the operating system saving 256-bit registers.
std::uint32_t ExtendVpclmul(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept;
extern const Kernels kVpclmulKernels;

// VPCLMULQDQ and AVX-512 F, VL and BW, with the operating system saving the opmask and 512-bit
// registers.
std::uint32_t ExtendVpclmul512(std::uint32_t crc, const std::byte* data,
                               std::size_t length) noexcept;
extern const Kernels kVpclmul512Kernels;

}  // namespace kyv::crc32

#endif  // KYV_CRC32_X86_KERNELS_H_
