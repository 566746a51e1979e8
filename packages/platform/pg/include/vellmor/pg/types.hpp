#pragma once

#include <chrono>
#include <cstdint>

namespace vellmor::pg {

using Oid = std::uint32_t;

// Type OIDs of the built-in types we bind and decode (pg_type.oid, fixed since forever).
namespace oid {
inline constexpr Oid Unspecified = 0;  // the server infers the type from the statement
inline constexpr Oid Bool = 16;
inline constexpr Oid Bytea = 17;
inline constexpr Oid Name = 19;
inline constexpr Oid Int8 = 20;
inline constexpr Oid Int2 = 21;
inline constexpr Oid Int4 = 23;
inline constexpr Oid Text = 25;
inline constexpr Oid Json = 114;
inline constexpr Oid Float4 = 700;
inline constexpr Oid Float8 = 701;
inline constexpr Oid Unknown = 705;
inline constexpr Oid Bpchar = 1042;
inline constexpr Oid Varchar = 1043;
inline constexpr Oid Timestamp = 1114;
inline constexpr Oid Timestamptz = 1184;
inline constexpr Oid Jsonb = 3802;
inline constexpr Oid TextArray = 1009;
inline constexpr Oid Int8Array = 1016;
inline constexpr Oid Float8Array = 1022;
inline constexpr Oid TimestamptzArray = 1185;
}  // namespace oid

// timestamptz has microsecond precision; a value is an instant in UTC.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

enum class Format : int { Text = 0, Binary = 1 };

}  // namespace vellmor::pg
