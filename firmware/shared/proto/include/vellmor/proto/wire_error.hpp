/*
 * Gives the frame codecs a single error value that can be built and compared in constant
 * expressions. The kind selects the variant, and three shared 64-bit slots carry its numbers, so
 * one slot means different things under different kinds. The named constructors fill the slots a
 * variant uses and zero the rest. The accessors read a slot without looking at the kind, so a
 * caller must test kind first.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellmor::proto {

enum class WireErrorKind : std::uint8_t {
  UnexpectedEnd,
  OutputTooSmall,
  BadLength,
  TrailingBytes,
  InvalidFrameType,
  InvalidOpcode,
  InvalidStatus,
  HeaderCrcMismatch,
  InvalidValue,
  AuthenticationFailed,
};

// The one failure value of every controller frame codec. The fields a, b, c hold the
// variant's own numbers; use the named constructors and accessors rather than them.
struct WireError {
  WireErrorKind kind = WireErrorKind::InvalidValue;
  // Holds the offset, the expected value, the trailing count or the offending byte, depending on
  // kind.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;

  static constexpr WireError unexpected_end(std::size_t offset, std::size_t needed, std::size_t have) {
    return {WireErrorKind::UnexpectedEnd, offset, needed, have};
  }
  static constexpr WireError output_too_small(std::size_t offset, std::size_t needed, std::size_t have) {
    return {WireErrorKind::OutputTooSmall, offset, needed, have};
  }
  static constexpr WireError bad_length(std::size_t expected, std::size_t actual) {
    return {WireErrorKind::BadLength, expected, actual, 0};
  }
  static constexpr WireError trailing_bytes(std::size_t count) {
    return {WireErrorKind::TrailingBytes, count, 0, 0};
  }
  static constexpr WireError invalid_frame_type(std::uint8_t expected, std::uint8_t got) {
    return {WireErrorKind::InvalidFrameType, expected, got, 0};
  }
  static constexpr WireError invalid_opcode(std::uint8_t opcode) {
    return {WireErrorKind::InvalidOpcode, opcode, 0, 0};
  }
  static constexpr WireError invalid_status(std::uint8_t status) {
    return {WireErrorKind::InvalidStatus, status, 0, 0};
  }
  static constexpr WireError header_crc_mismatch(std::uint16_t expected, std::uint16_t got) {
    return {WireErrorKind::HeaderCrcMismatch, expected, got, 0};
  }
  static constexpr WireError invalid_value() { return {WireErrorKind::InvalidValue, 0, 0, 0}; }
  static constexpr WireError authentication_failed() {
    return {WireErrorKind::AuthenticationFailed, 0, 0, 0};
  }

  // UnexpectedEnd / OutputTooSmall
  constexpr std::uint64_t offset() const { return a; }
  constexpr std::uint64_t needed() const { return b; }
  constexpr std::uint64_t have() const { return c; }
  // BadLength
  constexpr std::uint64_t expected() const { return a; }
  // InvalidFrameType and HeaderCrcMismatch use the same two slots, so expected() gives their
  // wanted value and this one what arrived.
  constexpr std::uint64_t actual() const { return b; }

  std::string to_string() const;

  // Compares the kind and all three slots, which is why the constructors zero unused ones: two
  // errors of one kind match only if their numbers match too.
  friend constexpr bool operator==(const WireError&, const WireError&) = default;
};

}  // namespace vellmor::proto
