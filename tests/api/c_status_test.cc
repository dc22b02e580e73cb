/*
 * Runs Guarded over operations that return or throw and checks that status, message pointer and
 * code match what was thrown. Each row runs with an error record and again with null, which must
 * give the same status.
 */
#include "api/c_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

namespace kyv::api {
namespace {

TEST(CStatusTest, EachExceptionClassBecomesItsStatusWithItsMessageAndCode) {
  struct Case {
    const char* name;
    std::function<void()> operation;
    kyv_status status;
    const char* message;
    int code;
  };
  static constexpr char kMisuse[] = "misuse";
  static constexpr char kHost[] = "host";
  const Case cases[] = {
      {"success", [] {}, KYV_OK, nullptr, 0},
      {"misuse", [] { throw configuration::schema::Exception(kMisuse, -2); }, KYV_MISUSE, kMisuse,
       -2},
      {"host failure", [] { throw kyv::Exception(kHost, 75); }, KYV_HOST_FAILURE, kHost, 75},
      {"allocation", [] { throw std::bad_alloc(); }, KYV_OUT_OF_MEMORY, kOutOfMemoryMessage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record starts out stale, so the success row shows that Guarded resets it to null and 0.
    kyv_error error{"stale", 99};
    EXPECT_EQ(Guarded(&error, c.operation), c.status);
    // The very texts, not copies: they stay valid after the exception is gone.
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(Guarded(nullptr, c.operation), c.status);
  }
}

}  // namespace
}  // namespace kyv::api
