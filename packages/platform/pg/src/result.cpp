#include "vellmor/pg/result.hpp"

#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "wire_format.hpp"

namespace vellmor::pg {
namespace {

std::string type_name(Oid type) {
  switch (type) {
    case oid::Bool: return "bool";
    case oid::Bytea: return "bytea";
    case oid::Name: return "name";
    case oid::Int8: return "int8";
    case oid::Int2: return "int2";
    case oid::Int4: return "int4";
    case oid::Text: return "text";
    case oid::Json: return "json";
    case oid::Float4: return "float4";
    case oid::Float8: return "float8";
    case oid::Unknown: return "unknown";
    case oid::Bpchar: return "bpchar";
    case oid::Varchar: return "varchar";
    case oid::Timestamp: return "timestamp";
    case oid::Timestamptz: return "timestamptz";
    case oid::Jsonb: return "jsonb";
    default: return fmt::format("type oid {}", type);
  }
}

Error decode_error(std::string message) { return Error::make(ErrorKind::Decode, std::move(message)); }

Error type_mismatch(Oid type, std::string_view wanted) {
  return decode_error(fmt::format("a {} value cannot be read as {}", type_name(type), wanted));
}

Error bad_length(Oid type, std::size_t length) {
  return decode_error(fmt::format("a binary {} value of {} bytes", type_name(type), length));
}

bool is_text_type(Oid type) {
  return type == oid::Text || type == oid::Varchar || type == oid::Bpchar || type == oid::Name ||
         type == oid::Unknown || type == oid::Json || type == oid::Jsonb;
}

template <class T>
expected<T, Error> integer_value(Oid type, Format format, std::string_view bytes, std::string_view wanted) {
  const bool allowed = type == oid::Int2 || (type == oid::Int4 && sizeof(T) >= 4) || (type == oid::Int8 && sizeof(T) >= 8);
  if (!allowed) return make_unexpected(type_mismatch(type, wanted));
  if (format == Format::Binary) {
    switch (bytes.size()) {
      case 2: return static_cast<T>(static_cast<std::int16_t>(wire::read_big_endian<std::uint16_t>(bytes)));
      case 4:
        if (sizeof(T) >= 4) return static_cast<T>(static_cast<std::int32_t>(wire::read_big_endian<std::uint32_t>(bytes)));
        break;
      case 8:
        if (sizeof(T) >= 8) return static_cast<T>(static_cast<std::int64_t>(wire::read_big_endian<std::uint64_t>(bytes)));
        break;
      default: break;
    }
    return make_unexpected(bad_length(type, bytes.size()));
  }
  T value{};
  const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
  if (ec != std::errc() || end != bytes.data() + bytes.size() || bytes.empty())
    return make_unexpected(decode_error(fmt::format("\"{}\" is not a {} value", bytes, wanted)));
  return value;
}

expected<double, Error> text_double(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return make_unexpected(decode_error(fmt::format("\"{}\" is not a float8 value", text)));
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

template <>
expected<bool, Error> decode_value<bool>(Oid type, Format format, std::string_view bytes) {
  if (type != oid::Bool) return make_unexpected(type_mismatch(type, "bool"));
  if (format == Format::Binary) {
    if (bytes.size() != 1) return make_unexpected(bad_length(type, bytes.size()));
    return bytes[0] != 0;
  }
  if (bytes == "t") return true;
  if (bytes == "f") return false;
  return make_unexpected(decode_error(fmt::format("\"{}\" is not a bool value", bytes)));
}

template <>
expected<std::int16_t, Error> decode_value<std::int16_t>(Oid type, Format format, std::string_view bytes) {
  return integer_value<std::int16_t>(type, format, bytes, "int2");
}

template <>
expected<std::int32_t, Error> decode_value<std::int32_t>(Oid type, Format format, std::string_view bytes) {
  return integer_value<std::int32_t>(type, format, bytes, "int4");
}

template <>
expected<std::int64_t, Error> decode_value<std::int64_t>(Oid type, Format format, std::string_view bytes) {
  return integer_value<std::int64_t>(type, format, bytes, "int8");
}

template <>
expected<double, Error> decode_value<double>(Oid type, Format format, std::string_view bytes) {
  if (type != oid::Float4 && type != oid::Float8) return make_unexpected(type_mismatch(type, "float8"));
  if (format == Format::Text) return text_double(bytes);
  if (type == oid::Float4 && bytes.size() == 4)
    return static_cast<double>(std::bit_cast<float>(wire::read_big_endian<std::uint32_t>(bytes)));
  if (type == oid::Float8 && bytes.size() == 8) return std::bit_cast<double>(wire::read_big_endian<std::uint64_t>(bytes));
  return make_unexpected(bad_length(type, bytes.size()));
}

template <>
expected<std::string, Error> decode_value<std::string>(Oid type, Format format, std::string_view bytes) {
  if (!is_text_type(type)) return make_unexpected(type_mismatch(type, "text"));
  if (type == oid::Jsonb && format == Format::Binary) {
    if (bytes.empty() || bytes[0] != '\x01')
      return make_unexpected(decode_error("a binary jsonb value of an unknown version"));
    bytes.remove_prefix(1);
  }
  return std::string(bytes);
}

template <>
expected<Timestamp, Error> decode_value<Timestamp>(Oid type, Format format, std::string_view bytes) {
  if (type != oid::Timestamptz && type != oid::Timestamp) return make_unexpected(type_mismatch(type, "timestamptz"));
  if (format == Format::Text)
    return make_unexpected(decode_error("timestamps are read from binary results only"));
  if (bytes.size() != 8) return make_unexpected(bad_length(type, bytes.size()));
  const auto micros = static_cast<std::int64_t>(wire::read_big_endian<std::uint64_t>(bytes));
  if (micros == std::numeric_limits<std::int64_t>::max() || micros == std::numeric_limits<std::int64_t>::min())
    return make_unexpected(decode_error("an infinite timestamp has no instant"));
  std::int64_t unix_micros = 0;
  if (__builtin_add_overflow(micros, wire::kPgEpochOffsetMicros, &unix_micros))
    return make_unexpected(decode_error("a timestamp outside the representable range"));
  return Timestamp(std::chrono::microseconds(unix_micros));
}

template <>
expected<std::vector<std::uint8_t>, Error> decode_value<std::vector<std::uint8_t>>(Oid type, Format format,
                                                                                   std::string_view bytes) {
  if (type != oid::Bytea) return make_unexpected(type_mismatch(type, "bytea"));
  if (format == Format::Binary) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  // Text output is "\x" and two hex digits per byte (bytea_output = hex, the default).
  if (bytes.size() < 2 || bytes[0] != '\\' || bytes[1] != 'x' || bytes.size() % 2 != 0)
    return make_unexpected(decode_error("bytea text is not in hex format"));
  std::vector<std::uint8_t> out;
  out.reserve((bytes.size() - 2) / 2);
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    const int high = hex_digit(bytes[i]);
    const int low = hex_digit(bytes[i + 1]);
    if (high < 0 || low < 0) return make_unexpected(decode_error("bytea text is not in hex format"));
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

Result::Result(pg_result* result) : result_(result, &PQclear) {}

int Result::row_count() const { return result_ ? PQntuples(result_.get()) : 0; }
int Result::column_count() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Result::column_name(int column) const {
  if (!result_ || column < 0 || column >= column_count()) return {};
  const char* name = PQfname(result_.get(), column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::optional<int> Result::column_index(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i)
    if (column_name(i) == name) return i;
  return std::nullopt;
}

Oid Result::column_type(int column) const {
  if (!result_ || column < 0 || column >= column_count()) return oid::Unspecified;
  return PQftype(result_.get(), column);
}

Format Result::column_format(int column) const {
  if (!result_ || column < 0 || column >= column_count()) return Format::Text;
  return PQfformat(result_.get(), column) == 1 ? Format::Binary : Format::Text;
}

std::uint64_t Result::affected_rows() const {
  if (!result_) return 0;
  const std::string_view tuples = PQcmdTuples(result_.get());
  std::uint64_t value = 0;
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), value);
  return value;
}

std::string_view Result::command_tag() const {
  if (!result_) return {};
  const char* tag = PQcmdStatus(result_.get());
  return tag != nullptr ? std::string_view(tag) : std::string_view();
}

bool Result::is_null(int row, int column) const {
  if (!check(row, column)) return true;
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view Result::raw(int row, int column) const {
  if (!check(row, column)) return {};
  return std::string_view(PQgetvalue(result_.get(), row, column),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

expected<void, Error> Result::check(int row, int column) const {
  if (row < 0 || row >= row_count() || column < 0 || column >= column_count())
    return make_unexpected(Error::make(
        ErrorKind::Usage, fmt::format("no value at row {}, column {} (the result has {} rows of {} columns)", row,
                                      column, row_count(), column_count())));
  return {};
}

Error Result::null_error(int column) const {
  return decode_error(column_label(column) + ": unexpected NULL");
}

std::string Result::column_label(int column) const { return fmt::format("column \"{}\"", column_name(column)); }

}  // namespace vellmor::pg
