#pragma once

#include "vellmor/bacnet_stack/items.hpp"

namespace vellmor::bacnet {

// The encoders return each item in its own vector; a message is built by appending them.
inline void append(Octets& out, const Octets& item) { out.insert(out.end(), item.begin(), item.end()); }

}  // namespace vellmor::bacnet
