/*
 * Converts between borrowed byte buffers and host values, with integers little-endian whatever the
 * host's byte order. The reads of ByteCursor go through take and the writes of ByteWriter through
 * write_bytes, so each class has one place that checks bounds and advances the position. A read or
 * write that does not fit returns a WireError with the offset, the size wanted and the bytes left.
 * The free put and get functions at the end check nothing. Neither class owns its buffer, which
 * must outlive it and the views it hands out.
 */
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "vellmor/expected.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::proto {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Reads a borrowed buffer front to back. A failed read leaves the position unchanged,
// so a caller can report the offset of the field that was missing.
class ByteCursor {
 public:
  explicit constexpr ByteCursor(Bytes data) : data_(data) {}

  constexpr std::size_t pos() const { return pos_; }
  constexpr std::size_t len() const { return data_.size(); }
  constexpr std::size_t remaining() const { return data_.size() - pos_; }

  expected<Bytes, WireError> take(std::size_t n) {
    // Comparing with remaining() instead of adding n to pos_ means a huge n cannot wrap around.
    // With 10 bytes and pos_ at 8, take(4) fails with offset 8, needed 4, have 2; take(0) succeeds
    // even at the end.
    if (n > remaining()) return make_unexpected(WireError::unexpected_end(pos_, n, remaining()));
    Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  expected<std::uint8_t, WireError> read_u8() {
    auto b = take(1);
    if (!b) return make_unexpected(b.error());
    return (*b)[0];
  }

  template <std::size_t N>
  expected<std::array<std::uint8_t, N>, WireError> read_array() {
    auto b = take(N);
    if (!b) return make_unexpected(b.error());
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), b->data(), N);
    return out;
  }
  expected<std::array<std::uint8_t, 2>, WireError> read_array2() { return read_array<2>(); }
  expected<std::array<std::uint8_t, 4>, WireError> read_array4() { return read_array<4>(); }
  expected<std::array<std::uint8_t, 8>, WireError> read_array8() { return read_array<8>(); }

  expected<std::uint16_t, WireError> read_u16_le() {
    return read_array2().map([](auto a) { return static_cast<std::uint16_t>(a[0] | (a[1] << 8)); });
  }
  expected<std::uint32_t, WireError> read_u32_le() {
    return read_array4().map([](auto a) {
      // Each byte is widened before its shift: a plain byte promotes to signed int, where 0x80
      // shifted by 24 would reach the sign bit.
      return static_cast<std::uint32_t>(a[0]) | (static_cast<std::uint32_t>(a[1]) << 8) |
             (static_cast<std::uint32_t>(a[2]) << 16) | (static_cast<std::uint32_t>(a[3]) << 24);
    });
  }
  expected<std::uint64_t, WireError> read_u64_le() {
    return read_array8().map([](auto a) {
      std::uint64_t v = 0;
      // Starts at the last byte so that a[0] ends up lowest. The index is signed because the loop
      // ends at -1.
      for (int i = 7; i >= 0; --i) v = (v << 8) | a[static_cast<std::size_t>(i)];
      return v;
    });
  }
  expected<float, WireError> read_f32() {
    // Reinterprets the bits without a range check, so NaN and infinity pass through. The bytes 00
    // 00 80 3F give 1.0.
    return read_u32_le().map([](std::uint32_t v) { return std::bit_cast<float>(v); });
  }

  // One length byte L, then L bytes.
  expected<Bytes, WireError> read_len_prefixed() {
    const std::size_t start = pos_;
    auto l = read_u8();
    if (!l) return make_unexpected(l.error());
    auto body = take(*l);
    if (!body) {
      // The length byte is already consumed here, so the rewind is what keeps a failed read from
      // moving the position. The error still points at the body: 05 AA read from position 0
      // reports offset 1, needed 5, have 1.
      pos_ = start;
      return make_unexpected(body.error());
    }
    return body;
  }

  // Whole-value decoders end with this: nothing may be left unread.
  expected<void, WireError> finish() const {
    if (pos_ < data_.size()) return make_unexpected(WireError::trailing_bytes(data_.size() - pos_));
    return {};
  }

 private:
  Bytes data_;
  // Stays at or below data_.size(), so the subtraction in remaining() cannot wrap.
  std::size_t pos_ = 0;
};

// Writes into a borrowed buffer; a write that does not fit writes nothing.
class ByteWriter {
 public:
  explicit constexpr ByteWriter(MutableBytes data) : data_(data) {}

  constexpr std::size_t pos() const { return pos_; }
  constexpr std::size_t len() const { return data_.size(); }
  constexpr std::size_t remaining() const { return data_.size() - pos_; }
  // Covers the bytes written so far; a view taken earlier does not grow with later writes.
  Bytes written() const { return Bytes(data_.data(), pos_); }

  expected<void, WireError> write_bytes(Bytes src) {
    if (src.size() > remaining())
      return make_unexpected(WireError::output_too_small(pos_, src.size(), remaining()));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!src.empty()) std::memcpy(data_.data() + pos_, src.data(), src.size());
    pos_ += src.size();
    return {};
  }
  expected<void, WireError> write_u8(std::uint8_t v) { return write_bytes(Bytes(&v, 1)); }
  expected<void, WireError> write_u16_le(std::uint16_t v) {
    const std::array<std::uint8_t, 2> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return write_bytes(b);
  }
  expected<void, WireError> write_u32_le(std::uint32_t v) {
    std::array<std::uint8_t, 4> b{};
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return write_bytes(b);
  }
  expected<void, WireError> write_u64_le(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return write_bytes(b);
  }

 private:
  MutableBytes data_;
  std::size_t pos_ = 0;
};

// Little-endian helpers for fixed layouts whose length was already checked.
inline constexpr void put_u16_le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline constexpr void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline constexpr void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline constexpr std::uint16_t get_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline constexpr std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline constexpr std::uint64_t get_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace vellmor::proto
