// The host's network adapters as an ordered set of distinct address texts.
#ifndef KYV_HOST_ADAPTER_TABLE_H_
#define KYV_HOST_ADAPTER_TABLE_H_

#include <set>
#include <string>

#include "host/platform/adapter_source.h"

namespace kyv::host {

// Texts in ascending byte-wise order (std::string compares its bytes as unsigned values), each
// held once.
using AdapterTable = std::set<std::string>;

// Asks `source` for its adapters and returns the 23-character text of each whole 8-byte address
// field. Throws kyv::Exception with the platform's status as code when a query fails; allocation
// failure passes through as std::bad_alloc.
AdapterTable EnumerateAdapters(AdapterSource& source);

}  // namespace kyv::host

#endif  // KYV_HOST_ADAPTER_TABLE_H_
