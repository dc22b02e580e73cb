// The platform's list of network adapters, in the form of its three calls and their statuses.
// The adapter table is built on this interface alone, so a fake source can drive every branch.
#ifndef KYV_HOST_PLATFORM_ADAPTER_SOURCE_H_
#define KYV_HOST_PLATFORM_ADAPTER_SOURCE_H_

#include <array>
#include <cstddef>
#include <cstdint>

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
  // Asks for the buffer size that all adapter records need. Answers kStatusBufferOverflow with
  // that size written to `size`; anything else is a failure.
  virtual std::uint32_t QuerySize(std::uint32_t& size) = 0;
  // Fills `buffer` of `size` bytes with the records, the first at its start. Answers
  // kStatusSuccess, or the failure's status (kStatusBufferOverflow when the list has grown).
  virtual std::uint32_t Fill(std::byte* buffer, std::uint32_t& size) = 0;
  // The record after `record` in a filled buffer; null after the last.
  virtual const std::byte* NextRecord(const std::byte* record) const = 0;
  virtual AdapterAddress RecordAddress(const std::byte* record) const = 0;

 protected:
  ~AdapterSource() = default;
};

namespace platform {

// The host's real adapters.
AdapterSource& HostAdapterSource() noexcept;

}  // namespace platform
}  // namespace kyv::host

#endif  // KYV_HOST_PLATFORM_ADAPTER_SOURCE_H_
