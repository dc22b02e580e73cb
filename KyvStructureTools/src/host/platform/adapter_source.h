// The platform's list of network adapters, in the form of its three calls and their statuses.
// The adapter table is built on this interface alone, so a fake source can drive every branch.
#ifndef KYV_HOST_PLATFORM_ADAPTER_SOURCE_H_
#define KYV_HOST_PLATFORM_ADAPTER_SOURCE_H_

#include <array>
#include <cstdint>
#include <vector>

namespace kyv::host {

// Statuses the calls answer with, as the platform numbers them.
inline constexpr std::uint32_t kStatusSuccess = 0;           // NO_ERROR
inline constexpr std::uint32_t kStatusBufferOverflow = 111;  // ERROR_BUFFER_OVERFLOW
inline constexpr std::uint32_t kStatusNoData = 232;          // ERROR_NO_DATA

// An adapter record's whole 8-byte hardware address field.
using AdapterAddress = std::array<std::uint8_t, 8>;

class AdapterSource {
 public:
  // Whether the network interfaces can be queried: kStatusSuccess, or the failure's status.
  virtual std::uint32_t QueryInterfaces() = 0;
  // Asks for the room, in bytes, that the records of all adapters need. Answers
  // kStatusBufferOverflow with that room written to `size`; anything else is a failure.
  virtual std::uint32_t QuerySize(std::uint32_t& size) = 0;
  // Reads the adapters into `size` bytes of room and appends the address of each to `addresses`,
  // in the platform's order. Answers kStatusSuccess, or the failure's status
  // (kStatusBufferOverflow when the list has outgrown the room); allocation failure passes
  // through as std::bad_alloc.
  virtual std::uint32_t Fill(std::uint32_t size, std::vector<AdapterAddress>& addresses) = 0;

 protected:
  ~AdapterSource() = default;
};

namespace platform {

// The host's real adapters.
AdapterSource& HostAdapterSource() noexcept;

}  // namespace platform
}  // namespace kyv::host

#endif  // KYV_HOST_PLATFORM_ADAPTER_SOURCE_H_
