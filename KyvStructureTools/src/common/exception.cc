/*
 * Carries a message and a code from the throw to the handler; the schema exception adds no state
 * and hands both to its base, so catching kyv::Exception by reference catches either.
 */
#include "KyvStructureTools.h"

namespace kyv {

Exception::Exception(const char* message, int code) noexcept : message_(message), code_(code) {}
Exception::Exception(const Exception& other) noexcept = default;
Exception& Exception::operator=(const Exception& other) noexcept = default;
Exception::~Exception() = default;

// The constructor's own pointer comes back, so the text must outlive every copy; a null message
// reads as "".
const char* Exception::what() const noexcept { return message_ != nullptr ? message_ : ""; }

int Exception::code() const noexcept { return code_; }

namespace configuration::schema {

Exception::Exception(const char* message, int code) noexcept : kyv::Exception(message, code) {}
Exception::Exception(const Exception& other) noexcept = default;
Exception& Exception::operator=(const Exception& other) noexcept = default;
Exception::~Exception() = default;

}  // namespace configuration::schema
}  // namespace kyv
