// The operations on blocks once with every CRC kernel this CPU has, forced through the
// dispatcher: the sanitizers then see each kernel on the path users take. The blocks reach every
// kernel's vector code and its longest loops; each one is allocated at exactly its length, at an
// even and at an odd address, so that the address sanitizer catches a read past its end.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "api/operations.h"
#include "crc32/engine.h"
#include "support/blocks.h"

namespace kyv::api {
namespace {

using kyv::testing::Block;
using kyv::testing::ReadLittleEndian32;
using kyv::testing::ZlibCrc;

constexpr std::uint32_t kType = 0x00000123;

class FixedStamps final : public HeaderStamps {
 public:
  std::span<const std::uint8_t> MachineIdentity() const override { return identity_; }
  host::TimeStamp CurrentTime() const override { return {1700000000, 123456700}; }

 private:
  std::array<std::uint8_t, 6> identity_{0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00};
};

bool IsValid(const Block& buffer, std::size_t offset) {
  return configuration::schema::IsStructureValid(
      reinterpret_cast<const KyvHeader*>(buffer.data() + offset), buffer.size() - offset);
}

class EveryKernelTest : public ::testing::TestWithParam<crc32::KernelId> {
 protected:
  void SetUp() override {
    if (!crc32::UseKernel(GetParam())) {
      GTEST_SKIP() << crc32::KernelName(GetParam())
                   << (crc32::KernelBuilt(GetParam()) ? " is not available on this CPU"
                                                      : " is not built");
    }
  }
  void TearDown() override { crc32::UseKernel(crc32::BestKernel()); }

  FixedStamps stamps_;
};

TEST_P(EveryKernelTest, SealsValidatesAndCopiesBlocksOfEveryReach) {
  // The shortest block, the 512-bit kernel's choices by size (the 256-bit short path below 128
  // bytes, its chunks from there), the residue checks' longest, the short paths' ends, one and
  // several rounds of the longest loops, and a long block.
  for (const std::uint32_t size :
       {48u, 56u, 64u, 72u, 120u, 128u, 200u, 256u, 264u, 1000u, 1544u, 4104u, 65544u}) {
    for (const std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE("size " + std::to_string(size) + " at offset " + std::to_string(offset));
      Block source(offset + size);
      std::byte* block = source.data() + offset;
      OpenBlock(block, kType, size, stamps_);
      for (std::size_t i = 40; i + 8 < size; ++i) block[i] = std::byte(i * 7);
      CloseBlock(block, /*updateTimeStamp=*/false, stamps_);
      const Block sealed(source.begin() + static_cast<std::ptrdiff_t>(offset), source.end());
      EXPECT_EQ(ReadLittleEndian32(sealed, size - 4), ZlibCrc(sealed, size - 4));
      EXPECT_TRUE(IsValid(source, offset));
      // One flipped bit anywhere is seen: in the header, the payload's middle, the trailer.
      for (const std::size_t at : {std::size_t{20}, std::size_t{size / 2}, std::size_t{size - 1}}) {
        block[at] ^= std::byte{0x10};
        EXPECT_FALSE(IsValid(source, offset)) << "byte " << at;
        block[at] ^= std::byte{0x10};
      }
      Block destination(offset + size);
      OpenBlock(destination.data() + offset, kType, size, stamps_);
      CopyBlock(destination.data() + offset, block);
      EXPECT_EQ(Block(destination.begin() + static_cast<std::ptrdiff_t>(offset), destination.end()),
                sealed);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernelTest, ::testing::ValuesIn(crc32::kKernelIds),
                         [](const ::testing::TestParamInfo<crc32::KernelId>& kernel) {
                           std::string name(crc32::KernelName(kernel.param));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace kyv::api
