#pragma once

#include <cstddef>

#include "vellmor/expected.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::proto {

// Consistent Overhead Byte Stuffing: the output holds no 0x00, so 0x00 can delimit frames.
// A code byte (run length + 1) precedes each run of non-zero bytes; a run that reaches 254
// bytes is closed with code 0xFF and a new code byte follows, even at the end of the input.

// Largest stuffed size of n bytes (the delimiter not included).
constexpr std::size_t cobs_max_encoded_size(std::size_t n) { return n + n / 254 + 1; }

// Returns the stuffed length; OutputTooSmall when a run does not fit (output then holds a
// partial encoding).
expected<std::size_t, WireError> cobs_encode(Bytes input, MutableBytes output);

// Returns the unstuffed length. A code 0, or a code that runs past the end of the input, is
// InvalidValue; a run or restored zero that does not fit is OutputTooSmall.
expected<std::size_t, WireError> cobs_decode(Bytes input, MutableBytes output);

}  // namespace vellmor::proto
