/*
 * Checks how start-up turns the host's adapters into the identity that OpenStructure stamps into
 * blocks. StartUp reads a fake source and leaves its outcome, an identity or a failure, in the
 * global processStartUp, which later OpenStructure calls consult. The tests open and close blocks
 * and then look at the stamped bytes and at IsStructureValid. Since that state is shared by the
 * whole process, it has to be cleared between tests, and between cases that end in a failure.
 */
#include "host/start_up.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "KyvStructureTools.h"
#include "support/expect_throws.h"
#include "support/fake_adapter_source.h"

namespace kyv::host {
namespace {

using configuration::schema::CloseStructure;
using configuration::schema::CopyStructure;
using configuration::schema::IsStructureValid;
using configuration::schema::OpenStructure;
using testing::ExpectThrows;
using testing::FakeAdapterSource;
using MachineIdField = std::array<std::uint8_t, 8>;

constexpr std::uint32_t kIdentifiedType = 0x00000042;  // valid only with a non-zero machineId
constexpr std::uint32_t kUnstampedType = 0x80000042;   // valid whatever the identity

// Its whole size, header, payload and trailer together, is what the tests pass to OpenStructure.
struct Block {
  KyvHeader header;
  std::uint8_t payload[16];
  std::uint8_t trailer[8];
};

MachineIdField MachineIdOf(const Block& block) {
  MachineIdField field;
  std::memcpy(field.data(), &block.header.machineId, field.size());
  return field;
}

// The process's identity is global: every test starts and ends with none.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override { processStartUp = {}; }
  void TearDown() override { processStartUp = {}; }

  // Opens and seals a block with the process's identity.
  static Block SealedBlock(std::uint32_t type) {
    Block block;
    OpenStructure(&block.header, type, sizeof block);
    CloseStructure(&block.header, false);
    return block;
  }
};

TEST_F(StartUpTest, StampsTheSmallestAddressReversed) {
  FakeAdapterSource source;
  source.adapters = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
  ASSERT_TRUE(StartUp(source));
  const Block block = SealedBlock(kIdentifiedType);
  // The text ending in 5E:00:00 sorts before the one with 5F, though its adapter is listed second.
  // Its first six bytes, 00 1A 2B 3C 4D 5E, are stamped from last to first and two zero bytes
  // follow.
  EXPECT_EQ(MachineIdOf(block), (MachineIdField{0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(IsStructureValid(&block.header));
}

// Only the first six address bytes reach the identity; the text that sorts first counts even
// when its address is all zero, which leaves identified types unable to validate.
TEST_F(StartUpTest, TakesTheFirstSixBytesOfTheFirstTextWhateverTheyAre) {
  const struct {
    const char* name;
    std::vector<AdapterAddress> adapters;
    MachineIdField machineId;
    bool identifiedTypeValidates;
  } cases[] = {
      {"bytes seven and eight dropped",
       {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
       {0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00},
       true},
      {"all-zero address first", {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {}}, {}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeAdapterSource source;
    source.adapters = test.adapters;
    // Nothing is cleared between the cases, so the second one also shows that a new start-up
    // replaces the identity of the one before.
    ASSERT_TRUE(StartUp(source));
    const Block identified = SealedBlock(kIdentifiedType);
    EXPECT_EQ(MachineIdOf(identified), test.machineId);
    EXPECT_EQ(IsStructureValid(&identified.header), test.identifiedTypeValidates);
    const Block unstamped = SealedBlock(kUnstampedType);
    EXPECT_TRUE(IsStructureValid(&unstamped.header));
  }
}

TEST_F(StartUpTest, WithoutStartUpOrAfterReleaseBlocksCarryNoIdentity) {
  // Without any start-up the block still opens and closes normally; it merely carries zeros.
  EXPECT_EQ(MachineIdOf(SealedBlock(kUnstampedType)), MachineIdField{});
  FakeAdapterSource source;
  source.adapters = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
  ASSERT_TRUE(StartUp(source));
  // Assigning an empty value is the release: the identity from the start-up above is gone for the
  // blocks opened next.
  processStartUp = {};
  const Block block = SealedBlock(kIdentifiedType);
  EXPECT_EQ(MachineIdOf(block), MachineIdField{});
  EXPECT_FALSE(IsStructureValid(&block.header));
}

// A failed start-up is kept: OpenStructure throws it, unchanged, on every call, after its own
// argument checks and before it writes anything; the other operations keep working.
TEST_F(StartUpTest, KeepsAFailureForOpenStructure) {
  const struct {
    const char* name;
    std::uint32_t interfacesStatus;
    std::uint32_t sizeStatus;
    std::uint32_t fillStatus;
    // Leaves the fake without adapters while its queries succeed. The enumeration then yields an
    // empty table without throwing, and it is StartUp that counts this as a failure.
    bool noAdapters;
    const char* message;
    int code;
  } cases[] = {
      {"interfaces refused", 5, kStatusBufferOverflow, kStatusSuccess, false,
       "GetNumberOfInterfaces failed", 5},
      {"no adapter", kStatusSuccess, kStatusNoData, kStatusSuccess, false,
       "GetAdaptersInfo failed.", 232},
      {"fill refused", kStatusSuccess, kStatusBufferOverflow, kStatusBufferOverflow, false,
       "GetAdapterInfo failed.", 111},
      {"empty table", kStatusSuccess, kStatusBufferOverflow, kStatusSuccess, true,
       "No any NIC found.", 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Block sealed = SealedBlock(kUnstampedType);  // made before the failure
    FakeAdapterSource source;
    if (!test.noAdapters) source.adapters = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
    source.interfacesStatus = test.interfacesStatus;
    source.sizeStatus = test.sizeStatus;
    source.fillStatus = test.fillStatus;
    EXPECT_FALSE(StartUp(source));

    // The second call shows that throwing the kept failure does not use it up.
    for (const char* call : {"first call", "second call"}) {
      SCOPED_TRACE(call);
      Block block;
      // A known pattern in each byte lets the comparison below reveal a write anywhere in the
      // block.
      std::memset(&block, 0xAB, sizeof block);
      const Block untouched = block;
      ExpectThrows<Exception>([&] { OpenStructure(&block.header, kUnstampedType, sizeof block); },
                              test.message, test.code);
      EXPECT_EQ(std::memcmp(&block, &untouched, sizeof block), 0) << "written before the throw";
    }
    // The schema's own exception type is expected here, which tells the argument check from the
    // kept failure.
    EXPECT_THROW(OpenStructure(nullptr, kUnstampedType, sizeof(Block)),
                 configuration::schema::Exception);

    EXPECT_TRUE(IsStructureValid(&sealed.header));
    Block copy = sealed;
    // Makes the copy differ from the sealed block, so the equality below can only come from
    // CopyStructure.
    copy.payload[0] ^= 1;
    CopyStructure(&copy.header, &sealed.header);
    EXPECT_EQ(std::memcmp(&copy, &sealed, sizeof copy), 0);
    CloseStructure(&copy.header, true);
    EXPECT_TRUE(IsStructureValid(&copy.header));
    // Clears the failure for the next case, whose first step opens a block and would throw
    // otherwise.
    processStartUp = {};
  }
}

}  // namespace
}  // namespace kyv::host
