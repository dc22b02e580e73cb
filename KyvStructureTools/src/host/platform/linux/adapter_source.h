// The Linux adapter source's choice of interfaces, kept apart so that every branch can be tested.
#ifndef KYV_HOST_PLATFORM_LINUX_ADAPTER_SOURCE_H_
#define KYV_HOST_PLATFORM_LINUX_ADAPTER_SOURCE_H_

#include <ifaddrs.h>

#include <optional>

#include "host/platform/adapter_source.h"

namespace kyv::host::platform {

// The address of an interface that is an adapter, zero-padded to 8 bytes: one with a link-layer
// address of 1 to 8 bytes that is not the loopback, up or down. Nothing for any other.
std::optional<AdapterAddress> AdapterAddressOf(const ifaddrs& interface) noexcept;

}  // namespace kyv::host::platform

#endif  // KYV_HOST_PLATFORM_LINUX_ADAPTER_SOURCE_H_
