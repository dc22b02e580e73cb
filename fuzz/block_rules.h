// The block rules as the fuzz harnesses read them: the tests' own reading (tests/support/blocks.h),
// written apart from the library's code and with zlib's CRC-32, so that the library and the tool
// are judged against a second reading.
#ifndef KYV_FUZZ_BLOCK_RULES_H_
#define KYV_FUZZ_BLOCK_RULES_H_

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "support/blocks.h"

namespace kyv::fuzz {

using kyv::testing::AnyNonZero;
using kyv::testing::FollowsTheRules;
using kyv::testing::kSmallestBlock;
using kyv::testing::kUnstampedTypeBit;
using kyv::testing::Load32;
using kyv::testing::Store32;
using kyv::testing::ZlibCrc;

// Ends the run with a message: libFuzzer keeps the input that led here.
[[noreturn]] inline void Fail(const char* harness, const char* what, std::size_t length) {
  std::fprintf(stderr, "%s: %s (input of %zu bytes)\n", harness, what, length);
  std::abort();
}

}  // namespace kyv::fuzz

#endif  // KYV_FUZZ_BLOCK_RULES_H_
