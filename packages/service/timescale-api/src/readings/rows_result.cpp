/*
 * Turns database results into reading, bucket and series rows, checking the declared column types
 * before the values are decoded. Sensor rows are taken by column position; the others look their
 * columns up by name, so their order in the statement does not matter. For buckets, bucket_columns
 * resolves and checks the positions, and read_bucket then relies on them for each row. The first
 * fault ends the work and is returned as a decode error or as the error of the failed read,
 * without the rows decoded so far. The one exception is the source of a time bucket, which is left
 * empty when it cannot be read.
 */
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {

namespace {

// Names for error messages; nothing is decided by them. A type not listed still shows its number,
// as in "type oid 600".
std::string type_name(pg::Oid type) {
  switch (type) {
    case pg::oid::Bool: return "boolean";
    case pg::oid::Bytea: return "bytea";
    case pg::oid::Name: return "name";
    case pg::oid::Int8: return "bigint";
    case pg::oid::Int2: return "smallint";
    case pg::oid::Int4: return "integer";
    case pg::oid::Text: return "text";
    case pg::oid::Json: return "json";
    case pg::oid::Float4: return "real";
    case pg::oid::Float8: return "double precision";
    case pg::oid::Unknown: return "unknown";
    case pg::oid::Bpchar: return "character";
    case pg::oid::Varchar: return "character varying";
    case pg::oid::Timestamp: return "timestamp without time zone";
    case pg::oid::Timestamptz: return "timestamp with time zone";
    case 1700: return "numeric";
    case pg::oid::Jsonb: return "jsonb";
    default: return fmt::format("type oid {}", type);
  }
}

// The types accepted where a field is a string. Json and jsonb are not among them, although their
// values are text too.
bool is_text_type(pg::Oid type) {
  return type == pg::oid::Text || type == pg::oid::Varchar || type == pg::oid::Bpchar || type == pg::oid::Name ||
         type == pg::oid::Unknown;
}

pg::Error result_decode_error(std::string message) { return pg::Error::make(pg::ErrorKind::Decode, std::move(message)); }

// The column's declared type must be the field's own: a numeric or a real is not silently
// taken for a bigint or a double.
expected<void, pg::Error> require_type(const pg::Result& result, int column, pg::Oid wanted) {
  // Compared for equality, with no widening: an integer column where a bigint is wanted gives:
  // column "x" is of type integer, expected bigint.
  const pg::Oid actual = result.column_type(column);
  if (actual == wanted) return {};
  return make_unexpected(result_decode_error(fmt::format("column \"{}\" is of type {}, expected {}",
                                                  result.column_name(column), type_name(actual),
                                                  type_name(wanted))));
}

// Looser than require_type, since several column types can carry a string.
expected<void, pg::Error> require_text(const pg::Result& result, int column) {
  if (is_text_type(result.column_type(column))) return {};
  return make_unexpected(result_decode_error(fmt::format("column \"{}\" is of type {}, expected text",
                                                  result.column_name(column),
                                                  type_name(result.column_type(column)))));
}

expected<int, pg::Error> named_column(const pg::Result& result, std::string_view name) {
  // A missing name becomes an error here; callers for which a column is optional ask column_index
  // directly.
  if (const auto index = result.column_index(name)) return *index;
  return make_unexpected(result_decode_error(fmt::format("no column named \"{}\"", name)));
}

// Column positions of a by-name row, resolved once per result.
struct BucketColumns {
  // The -1 marks a position not yet resolved. It does not reach read_bucket, because
  // bucket_columns returns the struct only once all positions are set.
  int serial_number = -1;
  int bucket = -1;
  std::array<int, kMeasurementCount> values{};
};

// The keys are the difference between the two bucket row kinds. Columns are checked in a fixed
// order, serial number, bucket, then measurements, so with several faults the first in that order
// is reported.
expected<BucketColumns, pg::Error> bucket_columns(const pg::Result& result,
                                                  const std::array<std::string_view, kMeasurementCount>& keys) {
  BucketColumns columns;
  auto serial = named_column(result, "serial_number");
  if (!serial) return make_unexpected(std::move(serial.error()));
  if (auto typed = require_type(result, *serial, pg::oid::Int8); !typed) return make_unexpected(typed.error());
  columns.serial_number = *serial;
  auto bucket = named_column(result, "bucket");
  if (!bucket) return make_unexpected(std::move(bucket.error()));
  if (auto typed = require_type(result, *bucket, pg::oid::Timestamptz); !typed) return make_unexpected(typed.error());
  columns.bucket = *bucket;
  for (std::size_t i = 0; i < kMeasurementCount; ++i) {
    auto column = named_column(result, keys[i]);
    if (!column) return make_unexpected(std::move(column.error()));
    if (auto typed = require_type(result, *column, pg::oid::Float8); !typed) return make_unexpected(typed.error());
    // Position i belongs to keys[i], and read_bucket stores its value at the same index, so the
    // order of the keys is the order of the measurements.
    columns.values[i] = *column;
  }
  return columns;
}

// Expects columns resolved from the same result, as the types are not checked again here. On
// failure some of values may already be written, so callers discard the whole row.
expected<void, pg::Error> read_bucket(const pg::Result& result, int row, const BucketColumns& columns,
                                      std::int64_t& serial_number, pg::Timestamp& bucket, Measurements& values) {
  auto serial = result.get<std::int64_t>(row, columns.serial_number);
  if (!serial) return make_unexpected(std::move(serial.error()));
  auto start = result.get<pg::Timestamp>(row, columns.bucket);
  if (!start) return make_unexpected(std::move(start.error()));
  for (std::size_t i = 0; i < kMeasurementCount; ++i) {
    // Two layers: the outer one says whether the read worked, the inner one whether the
    // measurement is null. A null is a normal value and is stored as empty.
    auto value = result.get_optional<double>(row, columns.values[i]);
    if (!value) return make_unexpected(std::move(value.error()));
    values[i] = *value;
  }
  serial_number = *serial;
  bucket = *start;
  return {};
}

expected<CaggRow, pg::Error> cagg_row_at(const pg::Result& result, int row, const BucketColumns& columns) {
  CaggRow out;
  if (auto read = read_bucket(result, row, columns, out.serial_number, out.bucket, out.values); !read) {
    return make_unexpected(std::move(read.error()));
  }
  return out;
}

// A bucket statement may carry no source at all; any source that cannot be read is left out.
std::optional<std::string> optional_source(const pg::Result& result, int row, std::optional<int> column) {
  // The type is checked before the read, so a source column of another type counts as absent
  // instead of failing the row.
  if (!column || !is_text_type(result.column_type(*column))) return std::nullopt;
  auto text = result.get_optional<std::string>(row, *column);
  // A failed read is dropped on purpose. A null source ends in the same empty result through the
  // line below.
  if (!text) return std::nullopt;
  return std::move(*text);
}

expected<TimeBucketRow, pg::Error> time_bucket_row_at(const pg::Result& result, int row, const BucketColumns& columns,
                                                      std::optional<int> source_column) {
  TimeBucketRow out;
  if (auto read = read_bucket(result, row, columns, out.serial_number, out.bucket, out.values); !read) {
    return make_unexpected(std::move(read.error()));
  }
  out.source = optional_source(result, row, source_column);
  return out;
}

}  // namespace

// Columns are taken by position and their names are not looked at, so the statement must select
// serial number, time, source and then the measurements in field order.
expected<std::vector<SensorRow>, pg::Error> sensor_rows_from_result(const pg::Result& result) {
  std::vector<SensorRow> rows;
  const int count = result.row_count();
  // An empty result returns before the column checks, so a statement with wrong columns goes
  // unnoticed until it yields a row.
  if (count == 0) return rows;
  constexpr int kColumns = 3 + static_cast<int>(kMeasurementCount);
  // Too few columns would make the reads below go past the end. Extra columns at the end are
  // allowed and ignored.
  if (result.column_count() < kColumns) {
    return make_unexpected(
        result_decode_error(fmt::format("a reading has {} columns, the statement gave {}", kColumns, result.column_count())));
  }
  // A column has one type for the whole result, so checking once before the loop covers all rows.
  if (auto typed = require_type(result, 0, pg::oid::Int8); !typed) return make_unexpected(typed.error());
  if (auto typed = require_type(result, 1, pg::oid::Timestamptz); !typed) return make_unexpected(typed.error());
  if (auto typed = require_text(result, 2); !typed) return make_unexpected(typed.error());
  for (int column = 3; column < kColumns; ++column) {
    if (auto typed = require_type(result, column, pg::oid::Float8); !typed) return make_unexpected(typed.error());
  }
  rows.reserve(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    SensorRow out;
    auto serial = result.get<std::int64_t>(row, 0);
    if (!serial) return make_unexpected(std::move(serial.error()));
    auto time = result.get<pg::Timestamp>(row, 1);
    if (!time) return make_unexpected(std::move(time.error()));
    auto source = result.get<std::string>(row, 2);
    if (!source) return make_unexpected(std::move(source.error()));
    for (std::size_t i = 0; i < kMeasurementCount; ++i) {
      // Measurement i sits at column 3 + i, behind serial number, time and source.
      auto value = result.get_optional<double>(row, 3 + static_cast<int>(i));
      if (!value) return make_unexpected(std::move(value.error()));
      out.values[i] = *value;
    }
    out.serial_number = *serial;
    out.time = *time;
    out.source = std::move(*source);
    rows.push_back(std::move(out));
  }
  return rows;
}

// Looks up and checks all columns on each call, which suits a single row; cagg_rows_from_result
// does that once for many. The row index is passed on without a range check.
expected<CaggRow, pg::Error> decode_cagg_row(const pg::Result& result, int row) {
  auto columns = bucket_columns(result, kCaggValueKeys);
  if (!columns) return make_unexpected(std::move(columns.error()));
  return cagg_row_at(result, row, *columns);
}

expected<TimeBucketRow, pg::Error> decode_time_bucket_row(const pg::Result& result, int row) {
  auto columns = bucket_columns(result, kMeasurementKeys);
  if (!columns) return make_unexpected(std::move(columns.error()));
  // The source is looked up apart from the required columns, since its absence is no error.
  return time_bucket_row_at(result, row, *columns, result.column_index("source"));
}

// Decodes x completely before looking for y, so a fault in x is reported first.
expected<SeriesPointRow, pg::Error> decode_series_point_row(const pg::Result& result, int row) {
  auto x_column = named_column(result, "x");
  if (!x_column) return make_unexpected(std::move(x_column.error()));
  if (auto typed = require_type(result, *x_column, pg::oid::Int8); !typed) return make_unexpected(typed.error());
  auto x = result.get<std::int64_t>(row, *x_column);
  if (!x) return make_unexpected(std::move(x.error()));
  auto y_column = named_column(result, "y");
  if (!y_column) return make_unexpected(std::move(y_column.error()));
  if (auto typed = require_type(result, *y_column, pg::oid::Float8); !typed) return make_unexpected(typed.error());
  // Read as a plain double, not an optional one: unlike a measurement, a point has no empty state
  // for y.
  auto y = result.get<double>(row, *y_column);
  if (!y) return make_unexpected(std::move(y.error()));
  return SeriesPointRow{*x, *y};
}

expected<std::vector<CaggRow>, pg::Error> cagg_rows_from_result(const pg::Result& result) {
  std::vector<CaggRow> rows;
  const int count = result.row_count();
  // As with sensor rows, no rows means no column check, and the caller gets an empty list.
  if (count == 0) return rows;
  auto columns = bucket_columns(result, kCaggValueKeys);
  if (!columns) return make_unexpected(std::move(columns.error()));
  rows.reserve(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    auto out = cagg_row_at(result, row, *columns);
    if (!out) return make_unexpected(std::move(out.error()));
    rows.push_back(std::move(*out));
  }
  return rows;
}

expected<std::vector<TimeBucketRow>, pg::Error> time_bucket_rows_from_result(const pg::Result& result) {
  std::vector<TimeBucketRow> rows;
  const int count = result.row_count();
  if (count == 0) return rows;
  auto columns = bucket_columns(result, kMeasurementKeys);
  if (!columns) return make_unexpected(std::move(columns.error()));
  // Resolved once beside the required columns. If the statement has no source, this stays empty
  // and so does the source of each row.
  const auto source_column = result.column_index("source");
  rows.reserve(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    auto out = time_bucket_row_at(result, row, *columns, source_column);
    // One unreadable row fails the whole result, so a caller does not receive a list with gaps.
    if (!out) return make_unexpected(std::move(out.error()));
    rows.push_back(std::move(*out));
  }
  return rows;
}

}  // namespace vellmor::timescale_api
