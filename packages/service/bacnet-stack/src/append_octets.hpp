#pragma once

#include "vellmor/bacnet_stack/items.hpp"

namespace vellmor::bacnet {

// The encoders return each item in its own vector; a message is built by appending them.
inline void append(Octets& out, const Octets& item) { out.insert(out.end(), item.begin(), item.end()); }

// The same items as encode_context_unsigned and encode_context_object_id, written at the end of
// `out` without a vector of their own.
void append_context_unsigned(Octets& out, std::uint8_t tag_number, std::uint32_t value);
void append_context_object_id(Octets& out, std::uint8_t tag_number, std::uint32_t object_type, std::uint32_t instance);

}  // namespace vellmor::bacnet
