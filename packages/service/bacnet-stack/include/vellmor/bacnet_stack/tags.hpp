#pragma once

// Tag headers of BACnet's tagged encoding (ASHRAE 135 clause 20.2): the writers that every item
// encoder is built on and the bounds-checked reader of received items.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vellmor/expected.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::bacnet {

using Bytes = proto::Bytes;
using MutableBytes = proto::MutableBytes;
using proto::WireError;

inline constexpr std::uint8_t kApplicationClass = 0;
inline constexpr std::uint8_t kContextClass = 1;

// Application tag numbers.
inline constexpr std::uint8_t kTagNull = 0;
inline constexpr std::uint8_t kTagBoolean = 1;
inline constexpr std::uint8_t kTagUnsigned = 2;
inline constexpr std::uint8_t kTagReal = 4;
inline constexpr std::uint8_t kTagCharacterString = 7;
inline constexpr std::uint8_t kTagBitString = 8;
inline constexpr std::uint8_t kTagEnumerated = 9;
inline constexpr std::uint8_t kTagObjectIdentifier = 12;

struct BacnetTag {
  std::uint8_t tag_number = 0;
  bool is_context = false;
  bool is_opening = false;
  bool is_closing = false;
  // 0 for opening and closing tags; the Boolean itself for an application Boolean; otherwise
  // the content length in octets.
  std::uint32_t length_value = 0;

  friend constexpr bool operator==(const BacnetTag&, const BacnetTag&) = default;
};

// The tag octet and, for a length of 5 or more, the extended length. Tag numbers 0..=14, class 0
// or 1. A group that does not fit ends the write; the octets before it stay.
expected<void, WireError> encode_tag_header(proto::ByteWriter& out, std::uint8_t tag_number, std::uint8_t tag_class,
                                            std::size_t length);

// A tag header with the minimal octet count of `value` (0 takes one octet), then those octets,
// from the start of `buffer`. The number of octets written.
expected<std::size_t, WireError> encode_tagged_unsigned(MutableBytes buffer, std::uint8_t tag_number,
                                                        std::uint8_t tag_class, std::uint32_t value);

// One tag header; the content that follows is left to the caller. An input that ends inside
// the header is UnexpectedEnd.
expected<BacnetTag, WireError> decode_tag(proto::ByteCursor& in);
// The same at `position`, which moves past the octets read (also those of a failed read).
expected<BacnetTag, WireError> decode_tag(Bytes input, std::size_t& position);

// The first n octets big-endian for n in 1..=4 when the input holds them; 0 otherwise.
std::uint32_t read_be_unsigned(Bytes input, std::size_t n);

// A primitive item: its header and exactly its content octets (none for an application
// Boolean, an opening or a closing tag). Content running past the input is UnexpectedEnd.
struct TaggedItem {
  BacnetTag tag;
  Bytes content;
};
expected<TaggedItem, WireError> read_tagged_item(proto::ByteCursor& in);

// The content of an Unsigned or Enumerated: 1 to 4 octets, else BadLength (empty or overlong).
expected<std::uint32_t, WireError> decode_unsigned_content(Bytes content);

}  // namespace vellmor::bacnet
