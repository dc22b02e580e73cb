// The operations that write blocks, with the stamps they take from the host passed in, so that
// tests can give them any identity and any clock.
#ifndef KYV_API_OPERATIONS_H_
#define KYV_API_OPERATIONS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/time_stamp.h"

namespace kyv::api {

// Where opening and sealing take the machine identity and the current time from.
class HeaderStamps {
 public:
  // The identity bytes to copy into machineId, at most 8; may throw instead.
  virtual std::span<const std::uint8_t> MachineIdentity() const = 0;
  // The current time; may throw the clock's failure.
  virtual host::TimeStamp CurrentTime() const = 0;

 protected:
  ~HeaderStamps() = default;
};

void OpenBlock(std::byte* block, std::uint32_t type, std::uint32_t size,
               const HeaderStamps& stamps);
void CloseBlock(std::byte* block, bool updateTimeStamp, const HeaderStamps& stamps);
void CopyBlock(std::byte* destination, const std::byte* source);

}  // namespace kyv::api

#endif  // KYV_API_OPERATIONS_H_
