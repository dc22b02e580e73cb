// Test helper: a call that must throw one exception class, with a given message and code.
#ifndef KYV_TESTS_SUPPORT_EXPECT_THROWS_H_
#define KYV_TESTS_SUPPORT_EXPECT_THROWS_H_

#include <gtest/gtest.h>

#include <exception>
#include <typeinfo>

namespace kyv::testing {

// Expects `call` to throw an exception of class `Thrown` itself, not of a class derived from it,
// whose what() is `message` and whose code() is `code`. Failures name the line of the caller.
template <typename Thrown, typename Call>
void ExpectThrows(Call&& call, const char* message, int code, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  const ::testing::ScopedTrace trace(file, line, "ExpectThrows");
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const Thrown& exception) {
    EXPECT_TRUE(typeid(exception) == typeid(Thrown))
        << "thrown as a derived class, " << typeid(exception).name();
    EXPECT_STREQ(exception.what(), message);
    EXPECT_EQ(exception.code(), code);
  } catch (const std::exception& other) {
    ADD_FAILURE() << "another exception: " << other.what();
  }
}

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_EXPECT_THROWS_H_
