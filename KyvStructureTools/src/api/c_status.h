// How the C interface turns the C++ interface's exceptions into a status and an error.
#ifndef KYV_API_C_STATUS_H_
#define KYV_API_C_STATUS_H_

#include <new>

#include "KyvStructureTools.h"

namespace kyv::api {

inline constexpr char kOutOfBoundsMessage[] =
    "Invalid parameters: size larger than the memory given.";
inline constexpr char kOutOfMemoryMessage[] = "Out of memory.";

// Returns `status` and, unless `error` is null, stores the message and the code in it.
inline kyv_status Report(kyv_error* error, kyv_status status, const char* message,
                         int code) noexcept {
  if (error != nullptr) *error = {message, code};
  return status;
}

// Runs `operation` and reports what it throws by its class, with the exception's own message and
// code; a success clears `error`. The operations throw nothing else, and anything else would end
// the process here rather than cross into C.
template <typename Operation>
kyv_status Guarded(kyv_error* error, const Operation& operation) noexcept {
  try {
    operation();
  } catch (const configuration::schema::Exception& exception) {
    return Report(error, KYV_MISUSE, exception.what(), exception.code());
  } catch (const kyv::Exception& exception) {
    return Report(error, KYV_HOST_FAILURE, exception.what(), exception.code());
  } catch (const std::bad_alloc&) {
    // The standard library's text is not promised to outlive the exception: the library's own.
    return Report(error, KYV_OUT_OF_MEMORY, kOutOfMemoryMessage, 0);
  }
  return Report(error, KYV_OK, nullptr, 0);
}

}  // namespace kyv::api

#endif  // KYV_API_C_STATUS_H_
