/*
 * Encodes BACnet values as tagged items, for application tags and for context tags. Integers go
 * through encode_tagged_unsigned in a small stack buffer, four-octet items are put together
 * directly, and strings and bit strings go through header_and_content, which fills a generous
 * buffer and trims it. The encode functions return a new buffer, while the append functions extend
 * the caller's. A write that fails ends the process through checked and buffer_fault, so callers
 * get no error to handle.
 */
#include "vellmor/bacnet_stack/items.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "vellmor/bacnet_stack/tags.hpp"
#include "append_octets.hpp"

namespace vellmor::bacnet {
namespace {

// The buffers below are sized for their item, so a failed write is a fault in this file.
[[noreturn]] void buffer_fault(const WireError& error) {
  std::fprintf(stderr, "BACnet encode: buffer sized by caller %s\n", error.to_string().c_str());
  std::abort();
}

// Unwraps a result or aborts. The constexpr test lets the same helper serve writes that return
// nothing, where there is no value to dereference.
template <class T>
T checked(expected<T, WireError> result) {
  if (!result) buffer_fault(result.error());
  if constexpr (!std::is_void_v<T>) return *result;
}

// At the end of `out`: a header and up to 4 octets.
void append_tagged_unsigned(Octets& out, std::uint8_t tag, std::uint8_t cls, std::uint32_t value) {
  std::array<std::uint8_t, 5> item{};
  const std::size_t n = checked(encode_tagged_unsigned(item, tag, cls, value));
  // Just the octets written are copied. With tag 1 and class 1, the value 300 takes n = 3 and adds
  // 0x1A 0x01 0x2C.
  out.insert(out.end(), item.begin(), item.begin() + static_cast<std::ptrdiff_t>(n));
}

Octets tagged_unsigned(std::uint8_t tag, std::uint8_t cls, std::uint32_t value) {
  Octets out;
  out.reserve(8);
  append_tagged_unsigned(out, tag, cls, value);
  return out;
}

// A header for `content`, then the content, in a buffer of `size` octets.
Octets header_and_content(std::size_t size, std::uint8_t tag, std::uint8_t cls, Bytes lead, Bytes content) {
  Octets out(size, 0);
  proto::ByteWriter w(out);
  // `lead` counts toward the length in the header, as it is part of the item's content on the
  // wire.
  checked(encode_tag_header(w, tag, cls, lead.size() + content.size()));
  checked(w.write_bytes(lead));
  checked(w.write_bytes(content));
  // `size` is an upper bound, so the unused tail is cut off here.
  out.resize(w.pos());
  return out;
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// An item of exactly four content octets (a REAL, an object identifier): its header is one
// octet for every tag number up to 14.
void append_four_octet_item(Octets& out, std::uint8_t tag, std::uint8_t cls, std::uint32_t word) {
  constexpr std::uint8_t kLength = 4;
  const auto octets = be32(word);
  // Tag number in the high four bits, class in bit 3, length in the low three: tag 4 with class 0
  // gives 0x44.
  out.push_back(static_cast<std::uint8_t>((tag << 4) | (cls << 3) | kLength));
  out.insert(out.end(), octets.begin(), octets.end());
}

Octets four_octet_item(std::uint8_t tag, std::uint8_t cls, std::uint32_t word) {
  Octets out;
  out.reserve(8);
  append_four_octet_item(out, tag, cls, word);
  return out;
}

}  // namespace

// The type takes the upper 10 bits and the instance the lower 22, so type 2 with instance 5 is
// 0x00800005. The mask keeps a larger instance from spilling into the type bits.
std::uint32_t object_id_word(std::uint32_t object_type, std::uint32_t instance) {
  return (object_type << 22) | (instance & 0x3FFFFFU);
}

Octets encode_application_null() { return Octets{0x00}; }

Octets encode_application_boolean_false() {
  Octets out;
  out.reserve(2);
  // An application boolean keeps its value in the length bits, so false is the header octet alone,
  // with no content after it.
  out.push_back(0x10);
  return out;
}

Octets encode_application_unsigned(std::uint32_t value) { return tagged_unsigned(kTagUnsigned, kApplicationClass, value); }

Octets encode_application_real(float value) {
  // bit_cast takes the float's IEEE 754 bits unchanged: 1.0 becomes the word 0x3F800000.
  return four_octet_item(kTagReal, kApplicationClass, std::bit_cast<std::uint32_t>(value));
}

Octets encode_application_character_string(std::string_view text) {
  // The content of a character string starts with an octet for its character set; 0 means UTF-8.
  const std::array<std::uint8_t, 1> utf8{0x00};
  const Bytes content(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The longest header is six octets and the character set takes one, so eight spare octets are
  // enough for text of any length.
  return header_and_content(text.size() + 8, kTagCharacterString, kApplicationClass, utf8, content);
}

Octets encode_application_bit_string(const std::vector<bool>& bits) {
  const std::size_t octets = (bits.size() + 7) / 8;
  Octets content(octets, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // The first bit goes to the most significant position: bit 9 sets 0x40 in the second octet.
    if (bits[i]) content[i / 8] = static_cast<std::uint8_t>(content[i / 8] | (0x80U >> (i % 8)));
  }
  // Number of padding bits in the last octet: 10 bits fill 2 octets and leave 6 unused. An empty
  // bit string gives 0.
  const std::array<std::uint8_t, 1> unused{static_cast<std::uint8_t>(8 * octets - bits.size())};
  return header_and_content(bits.size() / 8 + 8, kTagBitString, kApplicationClass, unused, content);
}

Octets encode_application_enumerated(std::uint32_t value) {
  return tagged_unsigned(kTagEnumerated, kApplicationClass, value);
}

Octets encode_application_object_id(std::uint32_t object_type, std::uint32_t instance) {
  return four_octet_item(kTagObjectIdentifier, kApplicationClass, object_id_word(object_type, instance));
}

Octets encode_context_unsigned(std::uint8_t tag_number, std::uint32_t value) {
  return tagged_unsigned(tag_number, kContextClass, value);
}

Octets encode_context_object_id(std::uint8_t tag_number, std::uint32_t object_type, std::uint32_t instance) {
  return four_octet_item(tag_number, kContextClass, object_id_word(object_type, instance));
}

void append_context_unsigned(Octets& out, std::uint8_t tag_number, std::uint32_t value) {
  append_tagged_unsigned(out, tag_number, kContextClass, value);
}

void append_context_object_id(Octets& out, std::uint8_t tag_number, std::uint32_t object_type, std::uint32_t instance) {
  append_four_octet_item(out, tag_number, kContextClass, object_id_word(object_type, instance));
}

// The items follow each other in slot order, and an empty slot is written as Null so that later
// slots keep their position.
Octets encode_ao_priority_array(const PrioritySlots& slots) {
  Octets out;
  for (const auto& slot : slots) append(out, slot ? encode_application_real(*slot) : encode_application_null());
  return out;
}

Octets encode_bo_priority_array(const PrioritySlots& slots) {
  Octets out;
  for (const auto& slot : slots) {
    // Slots hold floats, so the binary state is cut at 0.5: 0.5 gives 1 and 0.4 gives 0.
    append(out, slot ? encode_application_enumerated(*slot >= 0.5F ? 1 : 0) : encode_application_null());
  }
  return out;
}

}  // namespace vellmor::bacnet
