#pragma once

// Byte-level helpers of PostgreSQL's binary formats (network byte order).

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "vellmor/pg/types.hpp"

namespace vellmor::pg::wire {

template <class U>
void put_big_endian(char* out, U value) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out[sizeof(U) - 1 - i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <class U>
std::string big_endian(U value) {
  std::string out(sizeof(U), '\0');
  put_big_endian(out.data(), value);
  return out;
}

template <class U>
U read_big_endian(std::string_view bytes) {
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) value = static_cast<U>((value << 8) | static_cast<std::uint8_t>(bytes[i]));
  return value;
}

// timestamptz counts microseconds from 2000-01-01 00:00:00 UTC.
inline constexpr std::int64_t kPgEpochOffsetMicros = 946'684'800'000'000;

// A value outside the representable range becomes one the server refuses ("timestamp out of
// range") instead of wrapping around or turning into +-infinity.
inline std::int64_t to_pg_microseconds(Timestamp value) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(value.time_since_epoch().count(), kPgEpochOffsetMicros, &out))
    return std::numeric_limits<std::int64_t>::min() + 1;
  if (out == std::numeric_limits<std::int64_t>::max()) return out - 1;
  if (out == std::numeric_limits<std::int64_t>::min()) return out + 1;
  return out;
}

}  // namespace vellmor::pg::wire
