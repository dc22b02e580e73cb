// An adapter source whose statuses and adapters a test sets, to drive every branch of the table
// and the start-up.
#ifndef KYV_TESTS_SUPPORT_FAKE_ADAPTER_SOURCE_H_
#define KYV_TESTS_SUPPORT_FAKE_ADAPTER_SOURCE_H_

#include <cstdint>
#include <new>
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

  std::uint32_t Fill(std::byte* buffer, std::uint32_t& size) override {
    ++fillCalls;
    if (fillStatus != host::kStatusSuccess) return fillStatus;
    if (size < NeededSize()) return host::kStatusBufferOverflow;
    Record* previous = nullptr;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      auto* record = new (buffer + i * sizeof(Record)) Record{nullptr, adapters[i]};
      if (previous != nullptr) previous->next = record;
      previous = record;
    }
    return host::kStatusSuccess;
  }

  const std::byte* NextRecord(const std::byte* record) const override {
    return reinterpret_cast<const std::byte*>(reinterpret_cast<const Record*>(record)->next);
  }

  host::AdapterAddress RecordAddress(const std::byte* record) const override {
    return reinterpret_cast<const Record*>(record)->address;
  }

 private:
  struct Record {
    const Record* next;
    host::AdapterAddress address;
  };

  std::uint32_t NeededSize() const {
    return static_cast<std::uint32_t>(adapters.size() * sizeof(Record));
  }
};

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_FAKE_ADAPTER_SOURCE_H_
