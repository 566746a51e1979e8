/*
 * Writes and reads the tag headers that stand before BACnet values, and the unsigned integers
 * behind them. encode_tag_header and decode_tag use the same layout: tag number, class bit and a
 * three-bit length field, with more octets when the length doesn't fit. read_tagged_item builds on
 * decode_tag and also takes the content, leaving the cursor at the next item. Errors from the
 * cursor or writer are handed back to the caller.
 */
#include "vellmor/bacnet_stack/tags.hpp"

#include <array>

namespace vellmor::bacnet {
namespace {

// These three are values of the low three bits of the first octet: 5 says that the length follows,
// 6 and 7 mark the start and end of a context-tagged group.
constexpr std::uint8_t kExtendedLength = 5;
constexpr std::uint8_t kOpening = 6;
constexpr std::uint8_t kClosing = 7;
// This value in the high four bits means that the tag number is in the next octet.
constexpr std::uint8_t kExtendedTagNumber = 15;

// Zero still takes one octet, so an integer never has empty content.
std::size_t minimal_octets(std::uint32_t value) {
  if (value < 0x100) return 1;
  if (value < 0x10000) return 2;
  if (value < 0x1000000) return 3;
  return 4;
}

template <std::size_t N>
std::uint32_t big_endian(const std::array<std::uint8_t, N>& octets) {
  std::uint32_t v = 0;
  for (auto b : octets) v = (v << 8) | b;
  return v;
}

}  // namespace

expected<void, WireError> encode_tag_header(proto::ByteWriter& out, std::uint8_t tag_number, std::uint8_t tag_class,
                                            std::size_t length) {
  // The tag number must be 14 or less, because it has just four bits here and 15 is the mark for
  // an extended number.
  const auto first = static_cast<std::uint8_t>((tag_number << 4) | (tag_class << 3));
  if (length <= 4) return out.write_u8(static_cast<std::uint8_t>(first | length));
  if (auto w = out.write_u8(first | kExtendedLength); !w) return w;
  // 254 and 255 are marks for wider lengths, so a length of 254 already needs the next form: 0xFE
  // 0x00 0xFE.
  if (length <= 253) return out.write_u8(static_cast<std::uint8_t>(length));
  if (length <= 0xFFFF) {
    const std::array<std::uint8_t, 3> ext{0xFE, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    return out.write_bytes(ext);
  }
  const auto low = static_cast<std::uint32_t>(length);
  const std::array<std::uint8_t, 5> ext{0xFF, static_cast<std::uint8_t>(low >> 24), static_cast<std::uint8_t>(low >> 16),
                                        static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low)};
  return out.write_bytes(ext);
}

expected<std::size_t, WireError> encode_tagged_unsigned(MutableBytes buffer, std::uint8_t tag_number,
                                                        std::uint8_t tag_class, std::uint32_t value) {
  proto::ByteWriter out(buffer);
  const std::size_t n = minimal_octets(value);
  if (auto h = encode_tag_header(out, tag_number, tag_class, n); !h) return make_unexpected(h.error());
  std::array<std::uint8_t, 4> octets{};
  // Most significant octet first. For 300, n is 2 and the shifts are 8 and 0, giving 0x01 0x2C.
  for (std::size_t i = 0; i < n; ++i) octets[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
  if (auto w = out.write_bytes(Bytes(octets.data(), n)); !w) return make_unexpected(w.error());
  // The count covers header and content, so the caller knows how much of its buffer to use.
  return out.pos();
}

expected<BacnetTag, WireError> decode_tag(proto::ByteCursor& in) {
  auto first = in.read_u8();
  if (!first) return make_unexpected(first.error());
  BacnetTag tag;
  tag.tag_number = static_cast<std::uint8_t>(*first >> 4);
  if (tag.tag_number == kExtendedTagNumber) {
    auto extended = in.read_u8();
    if (!extended) return make_unexpected(extended.error());
    tag.tag_number = *extended;
  }
  tag.is_context = (*first & 0x08) != 0;
  const std::uint8_t lvt = *first & 0x07;
  // Opening and closing tags carry no length, so they return before the length is read.
  if (tag.is_context && lvt == kOpening) {
    tag.is_opening = true;
    return tag;
  }
  if (tag.is_context && lvt == kClosing) {
    tag.is_closing = true;
    return tag;
  }
  if (lvt != kExtendedLength) {
    // For an application boolean this is the value itself, 0 or 1, not a count of octets.
    tag.length_value = lvt;
    return tag;
  }
  auto ext = in.read_u8();
  if (!ext) return make_unexpected(ext.error());
  if (*ext == 0xFF) {
    auto wide = in.read_array4();
    if (!wide) return make_unexpected(wide.error());
    tag.length_value = big_endian(*wide);
  } else if (*ext == 0xFE) {
    auto wide = in.read_array2();
    if (!wide) return make_unexpected(wide.error());
    tag.length_value = big_endian(*wide);
  } else {
    tag.length_value = *ext;
  }
  return tag;
}

// Moves `position` past what was read, also when decoding fails, so a caller that wants to retry
// must keep its old value.
expected<BacnetTag, WireError> decode_tag(Bytes input, std::size_t& position) {
  if (position >= input.size()) return make_unexpected(WireError::unexpected_end(position, 1, 0));
  proto::ByteCursor in(input.subspan(position));
  auto tag = decode_tag(in);
  position += in.pos();
  if (!tag) {
    auto error = tag.error();
    error.a += position - in.pos();  // the offset within the whole input
    return make_unexpected(error);
  }
  return tag;
}

// Returns 0 for a bad `n` or too little input, which looks the same as a real zero; check the
// length first, as decode_unsigned_content does.
std::uint32_t read_be_unsigned(Bytes input, std::size_t n) {
  if (n < 1 || n > 4 || input.size() < n) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | input[i];
  return v;
}

expected<TaggedItem, WireError> read_tagged_item(proto::ByteCursor& in) {
  auto tag = decode_tag(in);
  if (!tag) return make_unexpected(tag.error());
  TaggedItem item{*tag, {}};
  // A boolean true has 1 in its length bits. Taking one octet of content for it would swallow the
  // start of the next item.
  const bool no_content = tag->is_opening || tag->is_closing || (!tag->is_context && tag->tag_number == kTagBoolean);
  if (no_content) return item;
  auto content = in.take(tag->length_value);
  if (!content) return make_unexpected(content.error());
  item.content = *content;
  return item;
}

expected<std::uint32_t, WireError> decode_unsigned_content(Bytes content) {
  // Content must be 1 to 4 octets to fit the result. Leading zeros are accepted: 0x00 0x05 reads
  // as 5.
  if (content.empty() || content.size() > 4) return make_unexpected(WireError::bad_length(4, content.size()));
  return read_be_unsigned(content, content.size());
}

}  // namespace vellmor::bacnet
