// Every kernel of the CRC engine this CPU has against zlib's crc32, on arbitrary bytes cut at
// arbitrary points and started from an arbitrary value: the first bytes of the input choose the
// start value and the cuts, the rest is the message. Each kernel's residue check must also agree
// with zlib on the message, and hold for the message sealed with its own CRC; where the kernel
// copies blocks of that length itself, it copies exactly the sealed ones, whole.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc32/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t start = 0;
  std::uint16_t cuts[2] = {};
  std::memcpy(&start, data, sizeof start);
  std::memcpy(cuts, data + 4, sizeof cuts);
  // The message in an allocation of its own length, so that a read past its end is caught.
  const std::vector<std::byte> message(reinterpret_cast<const std::byte*>(data + 8),
                                       reinterpret_cast<const std::byte*>(data + size));
  const std::size_t length = message.size();
  const std::size_t first = length == 0 ? 0 : cuts[0] % (length + 1);
  const std::size_t second = first + (length - first == 0 ? 0 : cuts[1] % (length - first + 1));
  // zlib answers its initial value for a null buffer, which an empty message's may be.
  const auto expected = length == 0
                            ? start
                            : static_cast<std::uint32_t>(crc32_z(
                                  start, reinterpret_cast<const Bytef*>(message.data()), length));
  const auto fromZero = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data + 8), static_cast<z_size_t>(length)));
  std::vector<std::byte> sealed = message;
  for (int i = 0; i < 4; ++i) sealed.push_back(static_cast<std::byte>(fromZero >> (8 * i)));
  for (const kyv::crc32::KernelId id : kyv::crc32::kKernelIds) {
    const kyv::crc32::Kernels* kernels = kyv::crc32::KernelsFor(id);
    if (kernels == nullptr) continue;
    std::uint32_t crc = kernels->extend(start, message.data(), first);
    crc = kernels->extend(crc, message.data() + first, second - first);
    crc = kernels->extend(crc, message.data() + second, length - second);
    if (crc != expected) std::abort();
    if (kyv::crc32::HasResidue(*kernels, message.data(), length) !=
        (fromZero == kyv::crc32::kResidue)) {
      std::abort();
    }
    if (!kyv::crc32::HasResidue(*kernels, sealed.data(), sealed.size())) std::abort();
    const std::vector<std::byte>* blocks[] = {&message, &sealed};
    for (const std::vector<std::byte>* block : blocks) {
      const std::size_t index = kyv::crc32::ResidueCheckIndex(block->size());
      if (index >= kyv::crc32::kResidueCheckCount) continue;
      const kyv::crc32::ResidueCopy copy = kernels->residueCopies[index];
      if (copy == nullptr) continue;
      std::vector<std::byte> destination(block->size(), std::byte{0x5A});
      const std::vector<std::byte> before = destination;
      const bool sealedBlock = kyv::crc32::HasResidue(*kernels, block->data(), block->size());
      if (copy(destination.data(), block->data()) != sealedBlock) std::abort();
      if (destination != (sealedBlock ? *block : before)) std::abort();
    }
  }
  return 0;
}
