/*
 * Pins down how the two exception classes hold a message and a code, and how handlers tell the
 * classes apart. Text checks compare addresses where the caller's own pointer must come back, and
 * characters only for the empty default text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "KyvStructureTools.h"

namespace kyv {
namespace {

using SchemaException = configuration::schema::Exception;

constexpr char kMessage[] = "Invalid parameters: nullptr.";

TEST(ExceptionTest, DefaultConstructedHasCodeZeroAndEmptyText) {
  const SchemaException exception;
  EXPECT_EQ(exception.code(), 0);
  ASSERT_NE(exception.what(), nullptr);
  EXPECT_STREQ(exception.what(), "");
}

TEST(ExceptionTest, RefersToTheMessageWithoutCopyingIt) {
  const Exception exception(kMessage, -7);
  // Both sides are char pointers, so this compares addresses; an equal string held elsewhere would
  // fail.
  EXPECT_EQ(exception.what(), kMessage);
  EXPECT_EQ(exception.code(), -7);
}

TEST(ExceptionTest, CopyKeepsTextAndCodeAfterTheOriginalIsGone) {
  auto original = std::make_unique<SchemaException>(kMessage, 40);
  const SchemaException copy(*original);
  SchemaException assigned;
  assigned = *original;
  // Destroys the source before the checks, so neither copy can lean on it.
  original.reset();
  for (const SchemaException* exception : {&copy, static_cast<const SchemaException*>(&assigned)}) {
    EXPECT_EQ(exception->what(), kMessage);
    EXPECT_EQ(exception->code(), 40);
  }
}

TEST(ExceptionTest, HandlersMatchTheClassHierarchy) {
  EXPECT_THROW(throw SchemaException(kMessage, 0), Exception);
  EXPECT_THROW(throw SchemaException(kMessage, 0), std::exception);
  bool caughtAsDerived = false;
  try {
    try {
      // The schema handler sits innermost, so it would get the first chance at this base object.
      throw Exception(kMessage, 1);
    } catch (const SchemaException&) {
      caughtAsDerived = true;
    }
  } catch (const Exception& base) {
    EXPECT_EQ(base.code(), 1);
  }
  EXPECT_FALSE(caughtAsDerived);
}

}  // namespace
}  // namespace kyv
