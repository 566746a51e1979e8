#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"
#include "vellmor/pg/result.hpp"
#include "vellmor/pg/types.hpp"

namespace vellmor::timescale_api {

struct ColumnDecodeError {
  std::string message;

  const std::string& to_string() const { return message; }
};

// One column value as an optional signed 32-bit integer. NULL (`value` absent) gives none;
// a binary value is big-endian two's complement of 1 to 8 bytes, a text value an optional
// sign and decimal digits; anything else, or a value outside 32 bits, is an error.
expected<std::optional<std::int32_t>, ColumnDecodeError> decode_optional_i32(std::optional<std::string_view> value,
                                                                            pg::Format format);

// The same for the value at (row, column) of a result, whatever its integer type; a position
// outside the result is an error.
expected<std::optional<std::int32_t>, ColumnDecodeError> decode_optional_i32_column(const pg::Result& result, int row,
                                                                                   int column);

}  // namespace vellmor::timescale_api
