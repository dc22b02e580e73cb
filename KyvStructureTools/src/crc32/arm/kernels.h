// The 64-bit ARM kernels; arm/platform.cc offers them to the engine when the processor has what
// they need.
#ifndef KYV_CRC32_ARM_KERNELS_H_
#define KYV_CRC32_ARM_KERNELS_H_

#include <cstddef>
#include <cstdint>

#include "cpu/arm.h"
#include "crc32/engine.h"

namespace kyv::crc32 {

// The kernel and its checks when a CPU with `features` runs it, else nullptr: the choice alone,
// so that it can be tried for CPUs other than this one.
const Kernels* ArmKernelsFor(KernelId id, cpu::ArmFeatures features) noexcept;

// The CRC-32 instructions on three independent streams, joined by multiplies through tables.
std::uint32_t ExtendArmCrc32(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept;
extern const Kernels kArmCrc32Kernels;

// Folding with the 64-bit carry-less multiply (pmull, pmull2).
std::uint32_t ExtendArmPmull(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept;
extern const Kernels kArmPmullKernels;

}  // namespace kyv::crc32

#endif  // KYV_CRC32_ARM_KERNELS_H_
