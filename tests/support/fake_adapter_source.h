// An adapter source whose statuses and adapters a test sets, to drive every branch of the table
// and the start-up.
#ifndef KYV_TESTS_SUPPORT_FAKE_ADAPTER_SOURCE_H_
#define KYV_TESTS_SUPPORT_FAKE_ADAPTER_SOURCE_H_

#include <cstdint>
#include <vector>

#include "host/platform/adapter_source.h"

namespace kyv::testing {

class FakeAdapterSource final : public host::AdapterSource {
 public:
  std::uint32_t interfacesStatus = host::kStatusSuccess;
  std::uint32_t sizeStatus = host::kStatusBufferOverflow;
  std::uint32_t fillStatus = host::kStatusSuccess;
  std::vector<host::AdapterAddress> adapters;
  // How often each call was made.
  int interfacesCalls = 0;
  int sizeCalls = 0;
  int fillCalls = 0;

  std::uint32_t QueryInterfaces() override {
    ++interfacesCalls;
    return interfacesStatus;
  }

  std::uint32_t QuerySize(std::uint32_t& size) override {
    ++sizeCalls;
    size = NeededSize();
    return sizeStatus;
  }

  std::uint32_t Fill(std::uint32_t size, std::vector<host::AdapterAddress>& addresses) override {
    ++fillCalls;
    if (fillStatus != host::kStatusSuccess) return fillStatus;
    if (size < NeededSize()) return host::kStatusBufferOverflow;
    addresses.insert(addresses.end(), adapters.begin(), adapters.end());
    return host::kStatusSuccess;
  }

 private:
  std::uint32_t NeededSize() const {
    return static_cast<std::uint32_t>(adapters.size() * sizeof(host::AdapterAddress));
  }
};

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_FAKE_ADAPTER_SOURCE_H_
