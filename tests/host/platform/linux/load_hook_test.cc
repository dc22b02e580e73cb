// The library as a program that links it sees it, started up from the host's real adapters in a
// network namespace prepared by run_in_network_namespace.sh: each test names the adapters it
// expects there.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "../../../support/expect_throws.h"
#include "KyvStructureTools.h"

namespace {

using kyv::configuration::schema::CloseStructure;
using kyv::configuration::schema::CopyStructure;
using kyv::configuration::schema::IsStructureValid;
using kyv::configuration::schema::OpenStructure;
using MachineIdField = std::array<std::uint8_t, 8>;

struct Block {
  KyvHeader header;
  std::uint8_t payload[8];
  std::uint8_t trailer[8];
};

// Adapters 00:1A:2B:3C:4D:5F and 00:1A:2B:3C:4D:5E, listed in this order: the smallest is not
// the first.
TEST(LoadHookTest, StampsTheSmallestAdapterAddressReversed) {
  Block block;
  OpenStructure(&block.header, 0x42, sizeof block);
  CloseStructure(&block.header, false);
  MachineIdField machineId;
  std::memcpy(machineId.data(), &block.header.machineId, machineId.size());
  EXPECT_EQ(machineId, (MachineIdField{0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(IsStructureValid(&block.header));
}

// The loopback alone: the start-up failed, OpenStructure reports why, the rest works.
TEST(LoadHookTest, WithoutAdaptersOnlyOpenStructureFails) {
  Block block{};
  kyv::testing::ExpectThrows<kyv::Exception>(
      [&] { OpenStructure(&block.header, 0x80000042, sizeof block); }, "GetAdaptersInfo failed.",
      232);
  block.header.size = sizeof block;
  block.header.type = 0x80000042;
  block.header.timeStamp.seconds = 1;
  CloseStructure(&block.header, true);
  EXPECT_TRUE(IsStructureValid(&block.header));
  Block copy{};
  copy.header.size = sizeof copy;
  copy.header.type = 0x80000042;
  CopyStructure(&copy.header, &block.header);
  EXPECT_EQ(std::memcmp(&copy, &block, sizeof copy), 0);
}

}  // namespace
