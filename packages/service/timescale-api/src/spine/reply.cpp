/*
 * Builds the service's HTTP replies and the JSON values inside them. JSON bodies pass through
 * json_response, which sets a bare content type; finalize_response later completes that type, tags
 * the body and records its length, so it has to run after the last change to the body.
 * transport_error_response does both finishing steps itself, while the other builders leave them
 * to their caller. The put_ helpers write into an object the caller owns and share the converters
 * for 64-bit integers, time stamps and string lists. The only state kept between calls is a digest
 * context per thread, used for the entity tags.
 */
#include "vellmor/timescale_api/spine/reply.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "spine/header_text.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/stringify.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr std::string_view kJson = "application/json";

json::Value envelope(bool success) {
  json::Value body = json::Value::object();
  body.set("success", success);
  return body;
}

// Touches only the bytes A to Z and ignores the locale, so multi-byte UTF-8 sequences come through
// unchanged.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Works byte by byte, which cannot split a UTF-8 character because none of its multi-byte units
// equals one of these five ASCII characters. Both kinds of quote are replaced, so the result also
// fits inside an attribute value.
void append_html_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm), valid over the
// whole range of a microsecond time stamp.
struct CivilDate {
  // Year 0 exists and comes before year 1, so this can be zero or negative.
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Day 0 becomes 719468, which lies in era 4 with doe 135080; that gives yoe 369, doy 306 and mp
// 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
CivilDate civil_from_days(std::int64_t z) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so it
  // never shifts the months before it.
  z += 719468;
  // Division truncates toward zero, so negative days are first lowered by 146096 to get a floor.
  // That keeps doe within 0 to 146096, which the unsigned arithmetic below depends on.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives a year of the era from 0
  // to 399.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0, so January is 10 and February is 11.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a March-based year and therefore belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

// An absent code leaves the "errorCode" key out altogether instead of writing a null.
json::Value ErrorBody::to_json() const {
  json::Value body = envelope(false);
  body.set("error", error);
  if (error_code) body.set("errorCode", *error_code);
  return body;
}

http::Response json_response(unsigned status, const json::Value& body) {
  // A json::Value always has a text form, so the writer cannot fail here.
  return http::Response(status, std::string(kJson), json::json_stringify(body));
}

http::Response error_response(unsigned status, std::string_view text) {
  json::Value body = envelope(false);
  body.set("error", text);
  return json_response(status, body);
}

// The fallback replaces only an empty text; a text of blanks is kept.
http::Response error_response_or_default(unsigned status, std::string_view text, std::string_view fallback) {
  return error_response(status, text.empty() ? fallback : text);
}

http::Response internal_error_response(const ErrorBody& body) { return json_response(500, body.to_json()); }

// Used as the server's own error reply, so it adds the fixed headers and finalizes before
// returning. A status without a standard phrase is reported as "Error".
http::Response transport_error_response(unsigned status) {
  const std::string_view phrase = http::standard_reason_phrase(status);
  http::Response reply = error_response(status, phrase.empty() ? std::string_view("Error") : phrase);
  add_server_headers(reply);
  finalize_response(reply);
  return reply;
}

// The body holds "error" alone, without the "success" field that error_response writes.
http::Response auth_error_response(unsigned status, std::string_view text) {
  json::Value body = json::Value::object();
  body.set("error", text);
  return json_response(status, body);
}

// The success flag is the caller's and is not derived from the status, so the two must be chosen
// together.
http::Response data_response(unsigned status, bool success, json::Value data) {
  json::Value body = envelope(success);
  body.set("data", std::move(data));
  return json_response(status, body);
}

http::Response count_response(std::uint64_t count) {
  json::Value body = envelope(true);
  body.set("count", json::Value::number(count));
  return json_response(201, body);
}

// Classifies by searching the lowercased text, so the words in the table must be lower case
// themselves. "connect ETIMEDOUT" matches "etimedout" in the second rule and yields TIMEOUT; a
// text that matches no word yields BULK_INSERT_FAILED.
std::string_view db_error_code(std::string_view message) {
  struct Rule {
    std::array<std::string_view, 4> words;
    std::string_view code;
  };
  // The first rule with a matching word wins: a duplicate key is also a constraint violation,
  // and a pool time-out mentions a connection.
  static constexpr std::array<Rule, 4> kRules{{
      {{"duplicate key", "23505"}, "DUPLICATE_KEY"},
      {{"timeout", "timed out", "etimedout"}, "TIMEOUT"},
      {{"connection", "econnrefused"}, "CONNECTION_ERROR"},
      {{"constraint", "23514", "23503", "23502"}, "CONSTRAINT_VIOLATION"},
  }};
  const std::string lower = ascii_lowercase(message);
  for (const auto& rule : kRules) {
    for (const auto word : rule.words) {
      // Rules with fewer than four words leave empty slots, and find reports an empty word at
      // position 0 of any text. Without the first test the duplicate key rule would match every
      // message.
      if (!word.empty() && lower.find(word) != std::string::npos) return rule.code;
    }
  }
  return "BULK_INSERT_FAILED";
}

http::Response classify_db_error(std::string_view message) {
  return internal_error_response(ErrorBody{std::string(message), std::string(db_error_code(message))});
}

// An error reported by the database server gives its bare message; anything else, such as a
// failure that carries no pg::Error, gives the full text of the AppError.
std::string db_error_text(const AppError& error) {
  if (const pg::Error* db = error.database_error(); db != nullptr && db->is_server_error()) return db->message;
  return error.to_string();
}

http::Response not_found_page(const http::Request& request) {
  std::string method;
  std::string path;
  // Prefers the method and path saved in the extensions to those the request carries now. Only the
  // second branch turns an empty path into "/".
  if (const auto* original = request.extensions.get<OriginalRequest>()) {
    method = original->method;
    path = original->path;
  } else {
    method = request.method;
    path = std::string(request.path());
    if (path.empty()) path = "/";
  }
  std::string body =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>Error</title>\n"
      "</head>\n"
      "<body>\n"
      "<pre>Cannot ";
  // The method is echoed from the client just like the path, so it is escaped too.
  append_html_escaped(body, method);
  body.push_back(' ');
  append_html_escaped(body, path);
  body +=
      "</pre>\n"
      "</body>\n"
      "</html>\n";
  http::Response reply(404, "text/html; charset=utf-8", std::move(body));
  reply.headers.add("content-security-policy", "default-src 'none'");
  reply.headers.add("x-content-type-options", "nosniff");
  return reply;
}

void add_server_headers(http::Response& reply) {
  reply.headers.set("x-powered-by", "Express");
  reply.headers.set("vary", "Accept-Encoding");
}

// A 204 has no body, so it leaves before any length or tag is set. Other replies get a content
// length, and only JSON ones also get a charset and an entity tag.
void finalize_response(http::Response& reply) {
  if (reply.status == 204) return;
  // The body is already whole in memory; from here on its length is known.
  reply.body_size_unknown = false;
  const auto content_type = reply.headers.get("content-type");
  // kJson is 16 characters long and is compared as a prefix, so a JSON type that already carries
  // parameters is rewritten to the same final form.
  if (content_type && content_type->size() >= 16 && content_type->substr(0, kJson.size()) == kJson &&
      is_visible_header_text(*content_type)) {
    reply.headers.set("content-type", "application/json; charset=utf-8");
    // The tag is computed from the body as it stands here; changing the body afterwards would
    // leave both the tag and the length wrong.
    reply.headers.set("etag", weak_etag(reply.body));
  }
  reply.headers.set("content-length", std::to_string(reply.body.size()));
}

namespace {

// SHA-1 fetched once, and a digest context per thread: looking the algorithm up and allocating
// a context on every reply costs more than hashing a short body.
class Sha1 {
 public:
  // Either call can return null; the constructor lets that pass and digest tests for it. Both free
  // functions accept null.
  Sha1() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), context_(EVP_MD_CTX_new()) {}
  ~Sha1() {
    EVP_MD_CTX_free(context_);
    EVP_MD_free(md_);
  }
  // A copy would free the same two handles a second time.
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // False only when the library cannot allocate.
  bool digest(std::string_view bytes, unsigned char* out, unsigned int* size) {
    // The chain stops at the first failure. Initialising again on each call resets the context,
    // which is what allows one context to serve many bodies.
    return md_ != nullptr && context_ != nullptr && EVP_DigestInit_ex2(context_, md_, nullptr) == 1 &&
           EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(context_, out, size) == 1;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* context_;
};

}  // namespace

// The form is W/"length-digest", with the length in hexadecimal and the digest in base64 without
// padding. A 26-byte body starts with W/"1a-, and its 20 digest bytes encode to 28 characters, of
// which the final "=" is dropped.
std::string weak_etag(std::string_view bytes) {
  // One context per thread means no lock is needed around the digest.
  thread_local Sha1 sha1;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // The digest then stays zero, which still makes a well-formed (if useless) tag.
  if (!sha1.digest(bytes, digest.data(), &digest_size)) digest_size = 20;
  // Base64 needs four characters for every three bytes begun; the extra byte takes the terminating
  // NUL that EVP_EncodeBlock writes but does not count.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int encoded_size = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
  std::string_view base64(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(encoded_size));
  while (!base64.empty() && base64.back() == '=') base64.remove_suffix(1);
  // Sixteen hexadecimal digits hold any 64-bit size, so to_chars cannot run out of room.
  std::array<char, 16> length{};
  const auto length_end = std::to_chars(length.data(), length.data() + length.size(), bytes.size(), 16).ptr;
  std::string tag;
  tag.reserve(6 + static_cast<std::size_t>(length_end - length.data()) + base64.size());
  tag += "W/\"";
  tag.append(length.data(), length_end);
  tag += '-';
  tag += base64;
  tag += '"';
  return tag;
}

// Written as a string because readers that hold JSON numbers as doubles lose exact integers above
// 2^53. An absent value becomes null.
json::Value optional_bigint_to_json(std::optional<std::int64_t> value) {
  if (!value) return nullptr;
  return json::Value(std::to_string(*value));
}

json::Value bigints_to_strings(std::span<const std::int64_t> values) {
  json::Array out;
  out.reserve(values.size());
  for (const auto v : values) out.emplace_back(std::to_string(v));
  return out;
}

json::Value strings_to_json_array(std::span<const std::string> values) {
  json::Array out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

namespace {

// `value` in exactly `width` decimal digits (it has no more).
void put_digits(char*& out, std::uint64_t value, int width) {
  // Fills from the right and then moves the caller's pointer past the field: 7 in width 3 gives
  // "007". A value with more digits would lose its leading ones.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += width;
}

}  // namespace

// One microsecond before 1970 floors to -1 ms, which becomes day -1 with 86,399,999 ms in it and
// prints as 1969-12-31T23:59:59.999Z.
std::string format_instant_millis(pg::Timestamp instant) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(instant.time_since_epoch()).count();
  // Floor division keeps instants before 1970 on the right day and millisecond.
  std::int64_t days = ms / 86'400'000;
  std::int64_t in_day = ms % 86'400'000;
  // The remainder takes the sign of the dividend, so a negative one is moved into the previous
  // day.
  if (in_day < 0) {
    in_day += 86'400'000;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  const auto in_day_ms = static_cast<std::uint64_t>(in_day);
  // The longest text is a sign, six year digits and twenty more characters, which fits in 32.
  std::array<char, 32> text{};
  char* out = text.data();
  // Years of four digits print plainly. Others need a sign and at least six digits, so year 10000
  // prints as +010000.
  if (date.year >= 0 && date.year <= 9999) {
    put_digits(out, static_cast<std::uint64_t>(date.year), 4);
  } else {
    *out++ = date.year < 0 ? '-' : '+';
    const auto magnitude = static_cast<std::uint64_t>(std::llabs(date.year));
    // At least six digits, more when the year has them.
    std::array<char, 20> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude).ptr;
    const auto count = static_cast<int>(end - digits.data());
    for (int pad = count; pad < 6; ++pad) *out++ = '0';
    for (const char* d = digits.data(); d != end; ++d) *out++ = *d;
  }
  *out++ = '-';
  put_digits(out, date.month, 2);
  *out++ = '-';
  put_digits(out, date.day, 2);
  *out++ = 'T';
  put_digits(out, in_day_ms / 3'600'000, 2);
  *out++ = ':';
  // Dividing and then taking the remainder isolates one unit: 3,723,004 ms into the day prints as
  // 01:02:03.004.
  put_digits(out, in_day_ms / 60'000 % 60, 2);
  *out++ = ':';
  put_digits(out, in_day_ms / 1000 % 60, 2);
  *out++ = '.';
  put_digits(out, in_day_ms % 1000, 3);
  *out++ = 'Z';
  return std::string(text.data(), out);
}

json::Value optional_time_to_json(std::optional<pg::Timestamp> instant) {
  if (!instant) return nullptr;
  return json::Value(format_instant_millis(*instant));
}

void put_generated_at(json::Value& object, std::int64_t value) { object.set("generated_at", std::to_string(value)); }

void put_expires_at(json::Value& object, std::int64_t value) { object.set("expires_at", std::to_string(value)); }

void put_uptime_secs(json::Value& object, std::optional<std::int64_t> value) {
  object.set("uptime_secs", optional_bigint_to_json(value));
}

void put_i32_entry(json::Value& object, std::string key, std::int32_t value) {
  object.set(std::move(key), json::Value::number(static_cast<std::int64_t>(value)));
}

// The key is written even when there is no value, so readers can rely on its presence.
void put_optional_i32_entry(json::Value& object, std::string key, std::optional<std::int32_t> value) {
  object.set(std::move(key), value ? json::Value::number(static_cast<std::int64_t>(*value)) : json::Value());
}

void put_u64_entry(json::Value& object, std::string key, std::uint64_t value) {
  object.set(std::move(key), json::Value::number(value));
}

void put_count_entry(json::Value& object, std::string key, std::uint64_t value) {
  object.set(std::move(key), json::Value::number(value));
}

// JSON has no notation for NaN or infinity, so those are replaced by a default json::Value.
void put_f64_entry(json::Value& object, std::string key, double value) {
  object.set(std::move(key), std::isfinite(value) ? json::Value::number(value) : json::Value());
}

void put_updated_at(json::Value& object, std::optional<pg::Timestamp> value) {
  object.set("updated_at", optional_time_to_json(value));
}

void put_last_heartbeat(json::Value& object, std::optional<pg::Timestamp> value) {
  object.set("last_heartbeat", optional_time_to_json(value));
}

// Keeps "no list" apart from "an empty list": the first gives a default json::Value, the second an
// empty array.
void put_stale_devices(json::Value& object, const std::optional<std::vector<std::string>>& devices) {
  object.set("stale_devices", devices ? strings_to_json_array(*devices) : json::Value());
}

// Has no absent case: an empty span still writes an empty array.
void put_optional_stale_devices(json::Value& object, std::span<const std::string> devices) {
  object.set("stale_devices", strings_to_json_array(devices));
}

void put_json_array_entry(json::Value& object, std::string key, std::vector<json::Value> values) {
  object.set(std::move(key), json::Value(std::move(values)));
}

void put_threshold_times(json::Value& object, std::optional<json::Value> value) {
  object.set("threshold_times", value ? std::move(*value) : json::Value());
}

}  // namespace vellmor::timescale_api
