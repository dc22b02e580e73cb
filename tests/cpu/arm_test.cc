// The choice among the ARM kernels as a function of the hardware capabilities alone: every CPU
// qemu offers has both CRC32 and PMULL, so the CPUs without them are tried here.
#include <asm/hwcap.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <cstdint>
#include <string>

#include "cpu/arm.h"
#include "crc32/arm/kernels.h"
#include "crc32/engine.h"

namespace kyv::crc32 {
namespace {

KernelId BestFor(std::uint64_t hwcap) {
  const cpu::ArmFeatures features = cpu::ArmFeaturesOf(hwcap);
  return BestKernelOf([&](KernelId id) {
    return id == KernelId::kPortable || ArmKernelsFor(id, features) != nullptr;
  });
}

TEST(ArmKernelChoiceTest, FollowsTheHardwareCapabilities) {
  constexpr std::uint64_t kOther = HWCAP_FP | HWCAP_ASIMD | HWCAP_AES | HWCAP_SHA2;
  struct Case {
    const char* name;
    std::uint64_t hwcap;
    KernelId best;
  };
  const Case cases[] = {
      {"neither", 0, KernelId::kPortable},
      {"neither, other features", kOther, KernelId::kPortable},
      // A Cortex-A72 without the cryptographic extension.
      {"CRC32 alone", HWCAP_CRC32 | HWCAP_FP | HWCAP_ASIMD, KernelId::kArmCrc32},
      {"PMULL alone", HWCAP_PMULL | kOther, KernelId::kArmPmull},
      {"both", HWCAP_CRC32 | HWCAP_PMULL, KernelId::kArmCrc32},
      {"both, other features", HWCAP_CRC32 | HWCAP_PMULL | kOther, KernelId::kArmCrc32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BestFor(c.hwcap), c.best);
    const cpu::ArmFeatures features = cpu::ArmFeaturesOf(c.hwcap);
    for (const KernelId id : {KernelId::kPortable, KernelId::kPclmul, KernelId::kVpclmul}) {
      EXPECT_EQ(ArmKernelsFor(id, features), nullptr) << KernelName(id);
    }
  }
}

// The engine's choice on this CPU is the same function of what Linux reports for it.
TEST(ArmKernelChoiceTest, TheEngineChoosesByThisCpusCapabilities) {
  const std::uint64_t hwcap = ::getauxval(AT_HWCAP);
  EXPECT_EQ(BestKernel(), BestFor(hwcap));
  for (const KernelId id : kKernelIds) {
    if (id == KernelId::kPortable) continue;
    SCOPED_TRACE(std::string(KernelName(id)));
    EXPECT_EQ(KernelsFor(id), ArmKernelsFor(id, cpu::ArmFeaturesOf(hwcap)));
  }
}

}  // namespace
}  // namespace kyv::crc32
