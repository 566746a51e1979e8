/*
 * Decodes one nullable integer cell of a query result into 32 bits, whichever wire format the
 * column came in. The column function checks the position and the null flag, then passes the raw
 * bytes on; the matching reader widens them to 64 bits, and a single range check serves both
 * formats. A SQL NULL is a success holding an empty optional, so callers must tell it apart from
 * an error.
 */
#include "vellmor/timescale_api/readings/columns.hpp"

#include <limits>

#include <fmt/format.h>

namespace vellmor::timescale_api {

namespace {

ColumnDecodeError decode_error(std::string message) { return ColumnDecodeError{std::move(message)}; }

expected<std::int64_t, ColumnDecodeError> read_binary(std::string_view bytes) {
  if (bytes.empty()) return make_unexpected(decode_error("empty binary integer value"));
  // A ninth byte would push the first one out of the 64 bits and lose it unnoticed.
  if (bytes.size() > 8) {
    return make_unexpected(decode_error(fmt::format("binary integer value of {} bytes, at most 8", bytes.size())));
  }
  // Sign-extend from the first byte, then shift the rest in.
  std::uint64_t bits = static_cast<unsigned char>(bytes[0]) >= 0x80 ? ~std::uint64_t{0} : 0;
  // Bytes are taken most significant first. For FF FE the bits start as all ones and end as
  // ...FFFE, which is -2; for 00 80 they start at zero and give 128. With eight bytes the starting
  // value is shifted out completely.
  for (char byte : bytes) bits = (bits << 8) | static_cast<unsigned char>(byte);
  return static_cast<std::int64_t>(bits);
}

expected<std::int64_t, ColumnDecodeError> read_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // One sign at most is removed. A lone "-" then fails as empty, and "+-5" fails in the digit
  // loop.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return make_unexpected(decode_error("not a decimal integer"));
  // Anything beyond 2^31 is out of range anyway, so stop counting there and avoid overflow.
  constexpr std::uint64_t kBeyond = std::uint64_t{1} << 32;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return make_unexpected(decode_error("not a decimal integer"));
    // The last value that is still multiplied is below 2^32, so the product stays far inside 64
    // bits. Later characters are still checked, so a long number ending in a letter is reported as
    // no integer instead of out of range.
    if (magnitude < kBeyond) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The clamped value fits a signed 64-bit integer with either sign, and it still fails the
  // caller's range check.
  if (magnitude >= kBeyond) magnitude = kBeyond;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

}  // namespace

expected<std::optional<std::int32_t>, ColumnDecodeError> decode_optional_i32(std::optional<std::string_view> value,
                                                                            pg::Format format) {
  if (!value) return std::optional<std::int32_t>{};
  auto wide = format == pg::Format::Binary ? read_binary(*value) : read_text(*value);
  if (!wide) return make_unexpected(std::move(wide.error()));
  // The comparison happens in 64 bits, before the narrowing cast: -2147483648 passes, 2147483648
  // is refused.
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return make_unexpected(decode_error("integer out of the 32-bit range"));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*wide));
}

expected<std::optional<std::int32_t>, ColumnDecodeError> decode_optional_i32_column(const pg::Result& result, int row,
                                                                                   int column) {
  // This comes first so that is_null and raw are only asked about a cell that exists.
  if (row < 0 || row >= result.row_count() || column < 0 || column >= result.column_count()) {
    return make_unexpected(decode_error(fmt::format("no value at row {} column {}", row, column)));
  }
  if (result.is_null(row, column)) return std::optional<std::int32_t>{};
  return decode_optional_i32(result.raw(row, column), result.column_format(column));
}

}  // namespace vellmor::timescale_api
