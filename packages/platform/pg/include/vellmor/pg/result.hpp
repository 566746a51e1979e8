#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/types.hpp"

struct pg_result;

namespace vellmor::pg {

// Reads one column value as T. Supported: bool, std::int16_t, std::int32_t, std::int64_t, double,
// std::string, Timestamp, std::vector<std::uint8_t> (bytea). Integers widen (int2 into int8) but
// never narrow; float4 widens into double; std::string reads any text-like type and json/jsonb.
// Binary values are read by type; text values are parsed, except timestamps (their text depends
// on the session's DateStyle and TimeZone: ask for binary results).
template <class T>
expected<T, Error> decode_value(Oid type, Format format, std::string_view bytes);

template <>
expected<bool, Error> decode_value<bool>(Oid type, Format format, std::string_view bytes);
template <>
expected<std::int16_t, Error> decode_value<std::int16_t>(Oid type, Format format, std::string_view bytes);
template <>
expected<std::int32_t, Error> decode_value<std::int32_t>(Oid type, Format format, std::string_view bytes);
template <>
expected<std::int64_t, Error> decode_value<std::int64_t>(Oid type, Format format, std::string_view bytes);
template <>
expected<double, Error> decode_value<double>(Oid type, Format format, std::string_view bytes);
template <>
expected<std::string, Error> decode_value<std::string>(Oid type, Format format, std::string_view bytes);
template <>
expected<Timestamp, Error> decode_value<Timestamp>(Oid type, Format format, std::string_view bytes);
template <>
expected<std::vector<std::uint8_t>, Error> decode_value<std::vector<std::uint8_t>>(Oid type, Format format,
                                                                                   std::string_view bytes);

// One statement's rows. Cheap to move; immutable.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* result);  // takes ownership

  int row_count() const;
  int column_count() const;
  std::string_view column_name(int column) const;
  std::optional<int> column_index(std::string_view name) const;
  Oid column_type(int column) const;
  Format column_format(int column) const;

  // Rows changed by INSERT/UPDATE/DELETE/MERGE/COPY, the rows of SELECT; 0 otherwise.
  std::uint64_t affected_rows() const;
  std::string_view command_tag() const;

  // Out-of-range positions read as NULL.
  bool is_null(int row, int column) const;
  std::string_view raw(int row, int column) const;

  // A NULL is a Decode error here; use get_optional where NULL is allowed.
  template <class T>
  expected<T, Error> get(int row, int column) const {
    auto checked = check(row, column);
    if (!checked) return make_unexpected(std::move(checked.error()));
    if (is_null(row, column)) return make_unexpected(null_error(column));
    return decorate(decode_value<T>(column_type(column), column_format(column), raw(row, column)), column);
  }

  template <class T>
  expected<std::optional<T>, Error> get_optional(int row, int column) const {
    auto checked = check(row, column);
    if (!checked) return make_unexpected(std::move(checked.error()));
    if (is_null(row, column)) return std::optional<T>{};
    auto value = decorate(decode_value<T>(column_type(column), column_format(column), raw(row, column)), column);
    if (!value) return make_unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

 private:
  expected<void, Error> check(int row, int column) const;
  Error null_error(int column) const;
  template <class T>
  expected<T, Error> decorate(expected<T, Error> value, int column) const {
    if (!value) value.error().message = column_label(column) + ": " + value.error().message;
    return value;
  }
  std::string column_label(int column) const;

  std::shared_ptr<pg_result> result_;
};

}  // namespace vellmor::pg
