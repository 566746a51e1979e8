#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/pg/types.hpp"

namespace vellmor::pg {

// A one-dimensional array parameter in binary format (bigint[], double precision[], text[],
// timestamptz[]), built element by element; every element must be of the type it was made for.
// One array per column lets a statement take a whole batch of rows through unnest().
class ArrayParam {
 public:
  explicit ArrayParam(Oid element_type) : element_(element_type) {}

  ArrayParam& int8(std::int64_t value);
  ArrayParam& float8(double value);
  ArrayParam& float8(std::optional<double> value);  // absent: NULL
  ArrayParam& text(std::string_view value);          // UTF-8
  ArrayParam& timestamptz(Timestamp value);
  ArrayParam& null();

  void reserve(std::size_t elements, std::size_t bytes) { elements_.reserve(elements * 4 + bytes); }
  std::size_t size() const { return count_; }
  Oid element_type() const { return element_; }

 private:
  friend class Params;
  ArrayParam& push(std::string_view bytes);
  ArrayParam& push_u64(std::uint64_t value);  // an 8-byte element in network order

  Oid element_;
  std::uint32_t count_ = 0;
  bool has_null_ = false;
  std::string elements_;  // each element's length (-1: NULL) and bytes
};

// The parameters $1, $2, ... of one statement, in order. Typed values go in binary format with
// their type OID; `text_format` sends the caller's text and lets the server parse it.
class Params {
 public:
  Params& int2(std::int16_t value);
  Params& int4(std::int32_t value);
  Params& int8(std::int64_t value);
  Params& float8(double value);
  Params& boolean(bool value);
  Params& text(std::string_view value);  // UTF-8
  Params& text(const char* value) { return text(std::string_view(value)); }
  Params& text(const std::string& value) { return text(std::string_view(value)); }
  Params& timestamptz(Timestamp value);
  Params& bytea(std::span<const std::uint8_t> value);
  Params& jsonb(std::string_view json_text);
  Params& null(Oid type = oid::Unspecified);
  Params& text_format(std::string_view value, Oid type = oid::Unspecified);
  Params& array(const ArrayParam& value);

  // An absent value is a NULL of the same type.
  Params& int2(std::optional<std::int16_t> value);
  Params& int4(std::optional<std::int32_t> value);
  Params& int8(std::optional<std::int64_t> value);
  Params& float8(std::optional<double> value);
  Params& boolean(std::optional<bool> value);
  Params& text(std::optional<std::string_view> value);
  Params& timestamptz(std::optional<Timestamp> value);

  // Room for `values` parameters holding `bytes` in all, so large statements grow no buffer.
  void reserve(std::size_t values, std::size_t bytes);

  std::size_t size() const { return types_.size(); }
  bool empty() const { return types_.empty(); }

  // Views for PQsendQueryParams; valid while this object is not changed.
  struct Wire {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    const Oid* types = nullptr;
  };
  Wire wire() const;

 private:
  Params& push(Oid type, Format format, std::string_view bytes);

  std::string data_;  // every value's bytes, back to back
  std::vector<Oid> types_;
  std::vector<Format> formats_;
  std::vector<std::size_t> offsets_;
  std::vector<int> lengths_;  // -1 for NULL
};

}  // namespace vellmor::pg
