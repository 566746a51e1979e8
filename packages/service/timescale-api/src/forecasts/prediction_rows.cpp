/*
 * Converts predictions between JSON, typed structs and PostgreSQL rows, and runs the statements
 * that store and fetch them. On the way in, JSON items become PredictionParams, which are bound to
 * the upsert by position; on the way out, result columns are decoded by index into PredictionRow
 * and then written as JSON. The statements, upsert_params and decode_prediction_row therefore have
 * to agree on the column order. Conversion and decoding stop at the first error and pass it up
 * through VELLMOR_PREDICTION_TRY.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/forecasts/predictions.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

// Moves the value of an expected into `target`, or returns its error.
#define VELLMOR_PREDICTION_TRY(target, expr)                      \
  do {                                                            \
    auto taken = (expr);                                          \
    if (!taken) return make_unexpected(std::move(taken.error())); \
    target = std::move(*taken);                                   \
  } while (false)

namespace vellmor::timescale_api {
namespace {

// The placeholders follow the order of the calls in upsert_params, so a new column has to be added
// at the same position in both. On a conflict the serial number, parameter, zone id and zone
// average flag keep their stored values; the remaining columns take the new ones.
constexpr std::string_view kUpsertStatement =
    "INSERT INTO predictions (id,serial_number,parameter,zone_id,is_zone_average,timestamps,mean,ci_lower,ci_upper,"
    "model_params,dryback_rate,threshold_times,generated_at,expires_at,horizon_hours) VALUES ($1,$2,$3,$4,$5,"
    "$6::text::bigint[],$7::text::double precision[],$8::text::double precision[],$9::text::double precision[],"
    "$10,$11,$12,$13,$14,$15) ON CONFLICT (id) DO UPDATE SET timestamps=EXCLUDED.timestamps,mean=EXCLUDED.mean,"
    "ci_lower=EXCLUDED.ci_lower,ci_upper=EXCLUDED.ci_upper,model_params=EXCLUDED.model_params,"
    "dryback_rate=EXCLUDED.dryback_rate,threshold_times=EXCLUDED.threshold_times,generated_at=EXCLUDED.generated_at,"
    "expires_at=EXCLUDED.expires_at,horizon_hours=EXCLUDED.horizon_hours";

// The column order here is the index order that decode_prediction_row reads. A row whose
// expires_at equals $2 is already left out, and a row with a NULL serial number can't match ANY.
constexpr std::string_view kSelectStatement =
    "SELECT id,serial_number,parameter,zone_id,is_zone_average,timestamps,mean,ci_lower,ci_upper,model_params,"
    "dryback_rate,threshold_times,generated_at,expires_at,horizon_hours FROM predictions WHERE "
    "serial_number=ANY($1::text::bigint[]) AND expires_at>$2 ORDER BY serial_number,parameter";

// Array type OIDs (pg_type.typarray of int8 and float8), as the binary results carry them.
constexpr pg::Oid kInt8ArrayOid = 1016;
constexpr pg::Oid kFloat8ArrayOid = 1022;

CoercionError failure(std::string message) { return CoercionError{std::move(message)}; }

// The member's value, or no value when the key is absent (JSON null is a present value).
std::optional<OptionalValue> present_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  // The result points into object, so it must not outlive it.
  return value;
}

// An absent key goes to require_present to be judged, an explicit null becomes an empty optional,
// and any other value has to convert to a bigint.
expected<std::optional<std::int64_t>, CoercionError> serial_number_of(const json::Value& object) {
  auto present = require_present(present_member(object, "serial_number"), "serial_number");
  if (!present) return make_unexpected(std::move(present.error()));
  if ((*present)->is_null()) return std::optional<std::int64_t>();
  auto number = json_to_bigint(**present);
  if (!number) return make_unexpected(std::move(number.error()));
  return std::optional<std::int64_t>(*number);
}

// Null and absent differ here: null means no zone and is accepted, while a missing key or a value
// of another type is an error.
expected<std::optional<std::string>, CoercionError> zone_id_of(const json::Value& object) {
  const json::Value* value = object.find("zone_id");
  if (value != nullptr && value->is_null()) return std::optional<std::string>();
  if (value != nullptr && value->is_string()) return std::optional<std::string>(value->as_string());
  return make_unexpected(failure("invalid replacement: zone_id"));
}

// Besides real booleans only the exact strings "true" and "false" pass; "True", 1 and null are
// refused.
expected<bool, CoercionError> is_zone_average_of(const json::Value& object) {
  const json::Value* value = object.find("is_zone_average");
  if (value != nullptr && value->is_bool()) return value->as_bool();
  if (value != nullptr && value->is_string()) {
    if (value->as_string() == "true") return true;
    if (value->as_string() == "false") return false;
  }
  return make_unexpected(failure("invalid replacement: is_zone_average"));
}

// No conversion takes place, so a number such as 5 is refused rather than turned into "5". The key
// goes into the message so the caller can tell which member failed.
expected<std::string, CoercionError> text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value != nullptr && value->is_string()) return value->as_string();
  return make_unexpected(failure("invalid replacement: " + std::string(key)));
}

// A missing key, a null and a non-array all give the same message; the items are converted only
// once the array itself is known to exist.
expected<std::vector<std::int64_t>, CoercionError> timestamps_of(const json::Value& object) {
  const json::Value* value = object.find("timestamps");
  if (value == nullptr || !value->is_array()) return make_unexpected(failure("invalid bigint array replacement"));
  return next_bigint_item(value->as_array());
}

// The presence rule is passed in because each key has its own. On success it must return a
// non-null pointer, since the value is dereferenced right after. The JSON null case is thus left
// to the rule or to json_to_bigint.
template <class Require>
expected<std::int64_t, CoercionError> required_bigint(const json::Value& object, std::string_view key,
                                                      Require require) {
  auto present = require(present_member(object, key));
  if (!present) return make_unexpected(std::move(present.error()));
  return json_to_bigint(**present);
}

// Array input text, bound as text and cast by the statement; doubles keep every bit through the
// shortest round-trip text, and the server reads "NaN", "Infinity" and "-Infinity" as such.
template <class T, class Render>
std::string array_literal(const std::vector<T>& values, Render render) {
  // Values 1, 2 and 3 give "{1,2,3}" and an empty vector gives "{}". Elements are neither quoted
  // nor escaped, so render must not return commas, braces or quotes.
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += render(values[i]);
  }
  out += '}';
  return out;
}

// Binds one row in the order of $1 to $15. The four arrays are bound as text to suit the ::text
// casts in the statement, while the scalars use their own types.
pg::Params upsert_params(const PredictionParams& row) {
  const auto render_double = [](double v) { return js_number_to_string(v); };
  pg::Params params;
  params.text(row.id)
      .int8(row.serial_number)
      .text(row.parameter)
      .text(row.zone_id ? std::optional<std::string_view>(*row.zone_id) : std::nullopt)
      .boolean(row.is_zone_average)
      .text(array_literal(row.timestamps, [](std::int64_t v) { return std::to_string(v); }))
      .text(array_literal(row.mean, render_double))
      .text(array_literal(row.ci_lower, render_double))
      .text(array_literal(row.ci_upper, render_double))
      .jsonb(json::json_stringify(row.model_params))
      .float8(row.dryback_rate);
  if (row.threshold_times) {
    params.jsonb(json::json_stringify(*row.threshold_times));
  } else {
    // Missing thresholds are stored as an SQL NULL of type jsonb, which is not the same as a
    // stored JSON null.
    params.null(pg::oid::Jsonb);
  }
  params.int8(row.generated_at).int8(row.expires_at).int4(row.horizon_hours);
  return params;
}

// Puts the column name in front, as in "mean: truncated array", so a log line shows which column
// was bad.
pg::Error decode_error(std::string_view column, std::string_view what) {
  return pg::Error::make(pg::ErrorKind::Decode, std::string(column) + ": " + std::string(what));
}

// Reads the binary array format: dimensions, a null flag and the element type, then each element
// as a length (-1 for NULL) and its bytes. Arrays of several dimensions are read flat.
class ArrayReader {
 public:
  // Holds only a view, so the bytes must outlive the reader and every view that take() returns.
  // Each successful read moves the front of the view forward.
  explicit ArrayReader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::int32_t> int32() {
    // A short read takes nothing, so once four bytes are lacking, later int32() calls fail as
    // well.
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t raw = 0;
    // memcpy is used because the bytes may not be aligned for a 32-bit load.
    std::memcpy(&raw, rest_.data(), 4);
    rest_.remove_prefix(4);
    // PostgreSQL sends integers in network byte order. The bytes 00 00 00 08 load as 0x08000000 on
    // a little-endian machine and become 8 after the swap.
    if constexpr (std::endian::native == std::endian::little) raw = __builtin_bswap32(raw);
    // The signed cast turns FF FF FF FF into -1, the length that marks a NULL element.
    return static_cast<std::int32_t>(raw);
  }
  // A length of 0 gives an empty view, which stays distinct from the nullopt for too few bytes.
  std::optional<std::string_view> take(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    const auto out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Each element through `element(optional bytes)`; NULL elements are handed on as nullopt.
template <class T, class Element>
expected<std::vector<T>, pg::Error> decode_array(const pg::Result& result, int row, int column, pg::Oid array_type,
                                                 pg::Oid element_type, Element element) {
  const auto name = result.column_name(column);
  if (result.is_null(row, column)) return make_unexpected(decode_error(name, "unexpected NULL"));
  // The reader understands only the binary layout, so a column in text format or of another array
  // type is refused before any byte is read.
  if (result.column_type(column) != array_type || result.column_format(column) != pg::Format::Binary) {
    return make_unexpected(decode_error(name, "unexpected array type or format"));
  }
  ArrayReader reader(result.raw(row, column));
  const auto dims = reader.int32();
  const auto has_null = reader.int32();
  const auto type = reader.int32();
  // One check is enough for the three reads, since a failed read leaves nothing for the next. The
  // null flag is only stepped over, as NULLs are recognised by their length. Six is PostgreSQL's
  // own limit on array dimensions.
  if (!dims || !has_null || !type || *dims < 0 || *dims > 6 || static_cast<pg::Oid>(*type) != element_type) {
    return make_unexpected(decode_error(name, "malformed array header"));
  }
  // PostgreSQL sends an empty array with zero dimensions, so the count must then be 0 and not the
  // empty product 1. Dimensions of 2 and 3 give 6 elements.
  std::uint64_t count = *dims == 0 ? 0 : 1;
  for (int d = 0; d < *dims; ++d) {
    const auto size = reader.int32();
    // The lower bound has to be read to reach the next dimension, but its value isn't used.
    const auto lower = reader.int32();
    if (!size || !lower || *size < 0) return make_unexpected(decode_error(name, "malformed array header"));
    count *= static_cast<std::uint64_t>(*size);
    // Each element needs at least its four length bytes, so a count above the byte size can't be
    // genuine. Checking inside the loop also keeps the product from overflowing and limits the
    // reserve below.
    if (count > result.raw(row, column).size()) return make_unexpected(decode_error(name, "malformed array header"));
  }
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto length = reader.int32();
    if (!length || *length < -1) return make_unexpected(decode_error(name, "truncated array"));
    // Stays empty for a length of -1, so the element function can tell a NULL from a value of zero
    // bytes.
    std::optional<std::string_view> bytes;
    if (*length >= 0) {
      bytes = reader.take(static_cast<std::size_t>(*length));
      if (!bytes) return make_unexpected(decode_error(name, "truncated array"));
    }
    auto value = element(bytes);
    // Only the message of the element's error is kept; it is wrapped again with the column name.
    if (!value) return make_unexpected(decode_error(name, value.error().message));
    out.push_back(std::move(*value));
  }
  // Bytes left over mean that the header and the data disagree, so the array is refused rather
  // than cut short.
  if (!reader.done()) return make_unexpected(decode_error(name, "trailing bytes after array"));
  return out;
}

expected<std::vector<std::int64_t>, pg::Error> decode_bigint_array(const pg::Result& result, int row, int column) {
  return decode_array<std::int64_t>(
      result, row, column, kInt8ArrayOid, pg::oid::Int8,
      [](std::optional<std::string_view> bytes) -> expected<std::int64_t, pg::Error> {
        if (!bytes) return make_unexpected(pg::Error::make(pg::ErrorKind::Decode, "NULL element"));
        return pg::decode_value<std::int64_t>(pg::oid::Int8, pg::Format::Binary, *bytes);
      });
}

// A NULL element reads as NaN, which the answer writes as null like any non-finite value.
expected<std::vector<double>, pg::Error> decode_double_array(const pg::Result& result, int row, int column) {
  return decode_array<double>(result, row, column, kFloat8ArrayOid, pg::oid::Float8,
                              [](std::optional<std::string_view> bytes) -> expected<double, pg::Error> {
                                if (!bytes) return std::nan("");
                                return pg::decode_value<double>(pg::oid::Float8, pg::Format::Binary, *bytes);
                              });
}

// Turns the text of a JSON column back into a value; a parse failure becomes a decode error under
// the given column name.
expected<json::Value, pg::Error> parse_stored_json(std::string_view column, const std::string& text) {
  auto value = json::parse_lenient(text);
  if (!value) return make_unexpected(decode_error(column, value.error().to_string()));
  return std::move(*value);
}

// The indexes 0 to 14 follow kSelectStatement. The first column that fails ends the decoding, and
// the partly filled row is dropped.
expected<PredictionRow, pg::Error> decode_prediction_row(const pg::Result& result, int row) {
  PredictionRow out;
  VELLMOR_PREDICTION_TRY(out.id, result.get<std::string>(row, 0));
  VELLMOR_PREDICTION_TRY(out.serial_number, result.get_optional<std::int64_t>(row, 1));
  VELLMOR_PREDICTION_TRY(out.parameter, result.get<std::string>(row, 2));
  VELLMOR_PREDICTION_TRY(out.zone_id, result.get_optional<std::string>(row, 3));
  VELLMOR_PREDICTION_TRY(out.is_zone_average, result.get<bool>(row, 4));
  VELLMOR_PREDICTION_TRY(out.timestamps, decode_bigint_array(result, row, 5));
  VELLMOR_PREDICTION_TRY(out.mean, decode_double_array(result, row, 6));
  VELLMOR_PREDICTION_TRY(out.ci_lower, decode_double_array(result, row, 7));
  VELLMOR_PREDICTION_TRY(out.ci_upper, decode_double_array(result, row, 8));
  std::string model_text;
  VELLMOR_PREDICTION_TRY(model_text, result.get<std::string>(row, 9));
  VELLMOR_PREDICTION_TRY(out.model_params, parse_stored_json("model_params", model_text));
  VELLMOR_PREDICTION_TRY(out.dryback_rate, result.get_optional<double>(row, 10));
  std::optional<std::string> threshold_text;
  VELLMOR_PREDICTION_TRY(threshold_text, result.get_optional<std::string>(row, 11));
  // An SQL NULL leaves threshold_times as constructed. The macro's do-while form is what lets it
  // serve as the body of this if.
  if (threshold_text) VELLMOR_PREDICTION_TRY(out.threshold_times, parse_stored_json("threshold_times", *threshold_text));
  VELLMOR_PREDICTION_TRY(out.generated_at, result.get<std::int64_t>(row, 12));
  VELLMOR_PREDICTION_TRY(out.expires_at, result.get<std::int64_t>(row, 13));
  VELLMOR_PREDICTION_TRY(out.horizon_hours, result.get<std::int32_t>(row, 14));
  return out;
}

json::Value doubles_to_json(const std::vector<double>& values) {
  json::Array out;
  out.reserve(values.size());
  // A non-finite value becomes null instead of being skipped, so each entry keeps its position: 1,
  // NaN, 3 goes out as 1, null, 3.
  for (const double v : values) out.push_back(std::isfinite(v) ? json::Value::number(v) : json::Value());
  return out;
}

}  // namespace

// Members are checked in this fixed order, whatever their order in the JSON, and the first failure
// is returned. With several bad members, the order of these lines decides which message the client
// sees.
expected<PredictionParams, CoercionError> prediction_params_from_json(const json::Value& value) {
  if (!value.is_object()) return make_unexpected(failure("prediction must be an object"));
  PredictionParams out;
  VELLMOR_PREDICTION_TRY(out.serial_number, serial_number_of(value));
  VELLMOR_PREDICTION_TRY(out.zone_id, zone_id_of(value));
  VELLMOR_PREDICTION_TRY(out.is_zone_average, is_zone_average_of(value));
  // A missing or falsy value, such as null, leaves the member as constructed and is not an error;
  // thresholds below follow the same rule.
  if (const json::Value* model = value.find("model_params"); model != nullptr && js_truthy(*model)) {
    out.model_params = *model;
  }
  if (const json::Value* thresholds = value.find("threshold_times"); thresholds != nullptr && js_truthy(*thresholds)) {
    out.threshold_times = *thresholds;
  }
  VELLMOR_PREDICTION_TRY(out.id, text_member(value, "id"));
  VELLMOR_PREDICTION_TRY(out.parameter, text_member(value, "parameter"));
  VELLMOR_PREDICTION_TRY(out.timestamps, timestamps_of(value));
  VELLMOR_PREDICTION_TRY(out.mean, json_to_float_array(value.find("mean")));
  VELLMOR_PREDICTION_TRY(out.ci_lower, json_to_float_array(value.find("ci_lower")));
  VELLMOR_PREDICTION_TRY(out.ci_upper, json_to_float_array(value.find("ci_upper")));
  // Declared beforehand because the macro assigns to an existing variable. The presence rule runs
  // first, then the conversion to an optional double.
  OptionalValue dryback = nullptr;
  VELLMOR_PREDICTION_TRY(dryback, require_dryback_rate(present_member(value, "dryback_rate")));
  VELLMOR_PREDICTION_TRY(out.dryback_rate, json_to_optional_f64(dryback));
  VELLMOR_PREDICTION_TRY(out.generated_at,
               required_bigint(value, "generated_at", [](auto v) { return require_generated_at(std::move(v)); }));
  VELLMOR_PREDICTION_TRY(out.expires_at,
               required_bigint(value, "expires_at", [](auto v) { return require_expires_at(std::move(v)); }));
  VELLMOR_PREDICTION_TRY(out.horizon_hours, json_to_i32(value.find("horizon_hours"), 0));
  return out;
}

// All or nothing: the first bad item discards the items already converted, so the caller never
// gets a partial list.
expected<std::vector<PredictionParams>, CoercionError> prediction_params_from_json(const json::Array& items) {
  std::vector<PredictionParams> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto params = prediction_params_from_json(item);
    if (!params) return make_unexpected(std::move(params.error()));
    out.push_back(std::move(*params));
  }
  return out;
}

boost::asio::awaitable<expected<std::uint64_t, pg::Error>> upsert_prediction_rows(pg::Pool& pool,
                                                                                 std::vector<PredictionParams> rows) {
  // Rows are written one after another, each awaited before the next. When an id appears twice,
  // the later item therefore updates the row of the earlier one, and both are counted in the
  // result.
  for (const auto& row : rows) {
    auto written = co_await pool.execute(std::string(kUpsertStatement), upsert_params(row));
    if (!written) co_return make_unexpected(std::move(written.error()));
  }
  co_return static_cast<std::uint64_t>(rows.size());
}

// Expects the serial numbers already rendered as an array literal, such as "{12,34}", and the
// current time in the unit of expires_at.
boost::asio::awaitable<expected<std::vector<PredictionRow>, pg::Error>> query_unexpired_predictions(
    pg::Pool& pool, std::string serial_array_literal, std::int64_t now_ms) {
  pg::Params params;
  params.text(serial_array_literal).int8(now_ms);
  auto result = co_await pool.query(std::string(kSelectStatement), std::move(params));
  if (!result) co_return make_unexpected(std::move(result.error()));
  co_return prediction_rows_from_result(*result);
}

expected<std::vector<PredictionRow>, pg::Error> prediction_rows_from_result(const pg::Result& result) {
  // decode_prediction_row reads by fixed index, so the width is checked once here before any row
  // is touched.
  if (result.column_count() != 15) {
    return make_unexpected(pg::Error::make(pg::ErrorKind::Decode, "predictions result must have 15 columns"));
  }
  std::vector<PredictionRow> rows;
  rows.reserve(static_cast<std::size_t>(result.row_count()));
  for (int row = 0; row < result.row_count(); ++row) {
    auto decoded = decode_prediction_row(result, row);
    // One undecodable row fails the whole result instead of being left out unnoticed.
    if (!decoded) return make_unexpected(std::move(decoded.error()));
    rows.push_back(std::move(*decoded));
  }
  return rows;
}

json::Value prediction_row_to_json(const PredictionRow& row) {
  json::Value out = json::Value::object();
  out.set("id", row.id);
  out.set("serial_number", optional_bigint_to_json(row.serial_number));
  out.set("parameter", row.parameter);
  out.set("zone_id", row.zone_id ? json::Value(*row.zone_id) : json::Value());
  out.set("is_zone_average", row.is_zone_average);
  // Sent as strings, so 64-bit values beyond 2^53 stay exact for readers that keep numbers as
  // doubles.
  out.set("timestamps", bigints_to_strings(row.timestamps));
  out.set("mean", doubles_to_json(row.mean));
  out.set("ci_lower", doubles_to_json(row.ci_lower));
  out.set("ci_upper", doubles_to_json(row.ci_upper));
  out.set("model_params", row.model_params);
  if (row.dryback_rate) {
    put_f64_entry(out, "dryback_rate", *row.dryback_rate);
  } else {
    // A missing rate is written as an explicit null, so the key is present in this case too.
    out.set("dryback_rate", nullptr);
  }
  put_threshold_times(out, row.threshold_times);
  put_generated_at(out, row.generated_at);
  put_expires_at(out, row.expires_at);
  put_i32_entry(out, "horizon_hours", row.horizon_hours);
  return out;
}

}  // namespace vellmor::timescale_api

#undef VELLMOR_PREDICTION_TRY
