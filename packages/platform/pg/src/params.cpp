/*
 * Encodes statement parameters in PostgreSQL's binary or text format and lays them out for libpq.
 * Params keeps four parallel vectors (type, format, offset, length) with one entry per parameter,
 * and all value bytes in a single buffer. The typed setters end in push() or null(), which keep
 * the vectors in step, and wire() finally turns offsets into pointers. ArrayParam collects
 * length-prefixed elements on its own, and Params::array() puts the array header in front of them.
 */
#include "vellmor/pg/params.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "wire_format.hpp"

namespace vellmor::pg {

void Params::reserve(std::size_t values, std::size_t bytes) {
  types_.reserve(values);
  formats_.reserve(values);
  offsets_.reserve(values);
  lengths_.reserve(values);
  data_.reserve(bytes);
}

// Records an offset, not a pointer, because data_ may reallocate as later values arrive. After
// int4 and then text "ab", the offsets are 0 and 4 and the lengths 4 and 2. The NUL added for text
// format is not part of the recorded length.
Params& Params::push(Oid type, Format format, std::string_view bytes) {
  types_.push_back(type);
  formats_.push_back(format);
  offsets_.push_back(data_.size());
  lengths_.push_back(static_cast<int>(bytes.size()));
  data_.append(bytes);
  // libpq reads a text-format value up to its NUL and ignores the length.
  if (format == Format::Text) data_.push_back('\0');
  return *this;
}

Params& Params::int2(std::int16_t value) {
  return push(oid::Int2, Format::Binary, wire::big_endian(static_cast<std::uint16_t>(value)));
}
Params& Params::int4(std::int32_t value) {
  return push(oid::Int4, Format::Binary, wire::big_endian(static_cast<std::uint32_t>(value)));
}
Params& Params::int8(std::int64_t value) {
  return push(oid::Int8, Format::Binary, wire::big_endian(static_cast<std::uint64_t>(value)));
}
Params& Params::float8(double value) {
  // bit_cast keeps the exact bit pattern, so the double can be put in network byte order like an
  // integer.
  return push(oid::Float8, Format::Binary, wire::big_endian(std::bit_cast<std::uint64_t>(value)));
}
Params& Params::boolean(bool value) {
  // The explicit length of 1 matters for false: built from "\x00" alone, the view would stop at
  // the NUL and be empty.
  return push(oid::Bool, Format::Binary, value ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
}
Params& Params::text(std::string_view value) { return push(oid::Text, Format::Binary, value); }

Params& Params::timestamptz(Timestamp value) {
  return push(oid::Timestamptz, Format::Binary,
              wire::big_endian(static_cast<std::uint64_t>(wire::to_pg_microseconds(value))));
}

Params& Params::bytea(std::span<const std::uint8_t> value) {
  return push(oid::Bytea, Format::Binary,
              std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

Params& Params::jsonb(std::string_view json_text) {
  // Binary jsonb is a version byte (1) followed by the JSON text.
  std::string bytes;
  bytes.reserve(json_text.size() + 1);
  bytes.push_back('\x01');
  bytes.append(json_text);
  return push(oid::Jsonb, Format::Binary, bytes);
}

// Length -1 marks the null, and the offset is stored merely to keep the vectors aligned. The type
// is still sent, so the server need not infer it from the statement.
Params& Params::null(Oid type) {
  types_.push_back(type);
  formats_.push_back(Format::Binary);
  offsets_.push_back(data_.size());
  lengths_.push_back(-1);
  return *this;
}

Params& Params::text_format(std::string_view value, Oid type) { return push(type, Format::Text, value); }

// The optional overloads dereference before calling, which selects the plain overload. An empty
// optional becomes a null of the same type the value would have had.
Params& Params::int2(std::optional<std::int16_t> value) { return value ? int2(*value) : null(oid::Int2); }
Params& Params::int4(std::optional<std::int32_t> value) { return value ? int4(*value) : null(oid::Int4); }
Params& Params::int8(std::optional<std::int64_t> value) { return value ? int8(*value) : null(oid::Int8); }
Params& Params::float8(std::optional<double> value) { return value ? float8(*value) : null(oid::Float8); }
Params& Params::boolean(std::optional<bool> value) { return value ? boolean(*value) : null(oid::Bool); }
Params& Params::text(std::optional<std::string_view> value) { return value ? text(*value) : null(oid::Text); }
Params& Params::timestamptz(std::optional<Timestamp> value) {
  return value ? timestamptz(*value) : null(oid::Timestamptz);
}

namespace {

using wire::put_big_endian;

void append_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  put_big_endian(bytes, value);
  out.append(bytes, sizeof bytes);
}

// An 8-byte element: its length and its bytes in one append, the bulk statements' hot loop.
void append_element_u64(std::string& out, std::uint64_t value) {
  // Four length bytes and eight value bytes: the value 1 becomes 00 00 00 08, then seven 00 bytes
  // and 01.
  char bytes[12];
  put_big_endian(bytes, std::uint32_t{8});
  put_big_endian(bytes + 4, value);
  out.append(bytes, sizeof bytes);
}

// The array type of an element type this client builds arrays of; none lets the server infer it.
Oid array_type(Oid element) {
  switch (element) {
    case oid::Int8: return oid::Int8Array;
    case oid::Float8: return oid::Float8Array;
    case oid::Text: return oid::TextArray;
    case oid::Timestamptz: return oid::TimestamptzArray;
    default: return oid::Unspecified;
  }
}

}  // namespace

// Elements are stored as the array format wants them, a four-byte length and then the bytes, so
// Params::array() can copy them unchanged. count_ must grow with each element because it becomes
// the dimension length in the header.
ArrayParam& ArrayParam::push(std::string_view bytes) {
  append_u32(elements_, static_cast<std::uint32_t>(bytes.size()));
  elements_.append(bytes);
  ++count_;
  return *this;
}

ArrayParam& ArrayParam::push_u64(std::uint64_t value) {
  append_element_u64(elements_, value);
  ++count_;
  return *this;
}

ArrayParam& ArrayParam::int8(std::int64_t value) { return push_u64(static_cast<std::uint64_t>(value)); }
ArrayParam& ArrayParam::float8(double value) { return push_u64(std::bit_cast<std::uint64_t>(value)); }
ArrayParam& ArrayParam::float8(std::optional<double> value) { return value ? float8(*value) : null(); }
ArrayParam& ArrayParam::text(std::string_view value) { return push(value); }
ArrayParam& ArrayParam::timestamptz(Timestamp value) {
  return push_u64(static_cast<std::uint64_t>(wire::to_pg_microseconds(value)));
}
ArrayParam& ArrayParam::null() {
  append_u32(elements_, 0xFFFFFFFFU);  // length -1
  // Params::array() writes this flag into the header, ahead of the elements, so it is gathered
  // while they are added.
  has_null_ = true;
  ++count_;
  return *this;
}

Params& Params::array(const ArrayParam& value) {
  // array_recv's layout: dimensions, null flag, element type, then per dimension its length and
  // lower bound (1); an empty array has no dimension.
  char header[20];
  put_big_endian(header, std::uint32_t{value.count_ == 0 ? 0U : 1U});
  put_big_endian(header + 4, std::uint32_t{value.has_null_ ? 1U : 0U});
  put_big_endian(header + 8, value.element_);
  std::size_t size = 12;
  // The header is 12 bytes for an empty array and 20 otherwise. Two int8 elements give 20 + 2 * 12
  // = 44 bytes in total.
  if (value.count_ > 0) {
    put_big_endian(header + 12, value.count_);
    put_big_endian(header + 16, std::uint32_t{1});
    size = 20;
  }
  // Header and elements straight into the buffer: a bulk column is hundreds of kilobytes.
  push(array_type(value.element_), Format::Binary, std::string_view(header, size));
  // push() recorded the header's size alone, so the elements are added to that length. They must
  // follow at once: the value has to be contiguous in data_, and binary format puts no NUL between
  // the two parts.
  lengths_.back() += static_cast<int>(value.elements_.size());
  data_.append(value.elements_);
  return *this;
}

// The result borrows from this object: its value and type pointers hold until the Params is
// changed or destroyed.
Params::Wire Params::wire() const {
  Wire wire;
  const std::size_t n = types_.size();
  wire.values.resize(n);
  wire.lengths.resize(n);
  wire.formats.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A null pointer is how libpq recognises SQL NULL. An empty value keeps a non-null pointer
    // with length 0, so the two stay distinct.
    wire.values[i] = lengths_[i] < 0 ? nullptr : data_.data() + offsets_[i];
    wire.lengths[i] = lengths_[i] < 0 ? 0 : lengths_[i];
    wire.formats[i] = static_cast<int>(formats_[i]);
  }
  wire.types = types_.data();
  return wire;
}

}  // namespace vellmor::pg
