/*
 * Sends sensor readings over HTTP to one of two kinds of target and reports how many were
 * accepted. post_bulk_readings picks the path: the edge path settles trust and the client, then
 * posts the readings in batches under one overall time bound, while the cloud path renders them
 * into one JSON body and posts it once. Errors travel back as text in the Result, and the first
 * failure ends the upload, so earlier batches may already be stored by then. distinct_stored_rows
 * and build_cloud_upload_rows handle duplicates for the two paths and do no I/O.
 */
#include "vellmor/sensor_sync/bulk_upload.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/cloud_function.hpp"
#include "vellmor/http/url.hpp"
#include "vellmor/json/number_text.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/with_timeout.hpp"
#include "vellmor/sensor_sync/bulk_route.hpp"
#include "vellmor/sensor_sync/origin.hpp"

namespace vellmor::sensor_sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
constexpr std::string_view target_name = "vellmor_sensor_sync::upload";

using Result = expected<std::uint64_t, std::string>;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Blank or empty input has no first character to keep; without this return, substr would throw
  // on the npos offset.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B".
std::string serial_text(std::uint32_t serial) { return fmt::format("{:08X}", serial); }

sys_time<nanoseconds> instant(const ble::ReadingTime& t) {
  return sys_time<nanoseconds>(duration_cast<nanoseconds>(t.seconds.time_since_epoch()) + nanoseconds(t.nanos));
}

// JSON has no NaN or infinity, so a missing or non-finite value is written as null and the member
// stays present.
void append_number(std::string& out, const std::optional<double>& v) {
  out += (v && std::isfinite(*v)) ? json::double_text_form(*v) : std::string("null");
}

// The client, target and readings are held by reference across suspensions and must outlive the
// coroutine; base and bearer are its own copies. batch_size must be above zero, since the loop
// advances by it.
asio::awaitable<Result> post_edge_batches(http::HttpClient& client, const UploadTarget& target, std::string base,
                                          std::string bearer, const std::vector<SensorReading>& readings,
                                          std::size_t batch_size) {
  std::uint64_t total = 0;
  std::size_t number = 0;
  for (std::size_t start = 0; start < readings.size(); start += batch_size) {
    ++number;
    // The last batch takes what is left: 250 readings with a batch size of 100 go out as 100, 100
    // and 50.
    const std::size_t count = std::min(batch_size, readings.size() - start);
    std::string url = base + "/api/v1/data/bulk";
    if (!parse_url_origin(url)) {
      co_return tl::unexpected(std::string("storage error: invalid storage URL: not an absolute http or https URL"));
    }
    // The serial query is built from this batch alone, the same span that fills the request body,
    // so the two agree.
    url += (url.find('?') == std::string::npos ? "?" : "&") + bulk_serial_query(std::span(&readings[start], count));

    auto request = bulk_batch_request(BulkBatch{std::move(url), bearer, target.api_key}, std::span(&readings[start], count));
    log::debug(target_name, "posting bulk readings", {{"batch", number}, {"readings", count}});

    auto answer = co_await client.request(std::move(request));
    if (!answer) co_return tl::unexpected("HTTP request failed: " + answer.error().to_string());
    if (answer->status < 200 || answer->status > 299) {
      log::warn(target_name, "bulk insert failed", {{"status", answer->status}, {"batch", number}});
      co_return tl::unexpected(
          fmt::format("storage error: bulk insert returned {}: {}", answer->status_text(),
                      http::cut_error_body(answer->body)));
    }
    auto read = read_bulk_confirmation(answer->body);
    if (!read) co_return tl::unexpected(read.error().to_string());
    const auto confirmed = *read;
    // The count must match exactly. For 100 readings sent, both 99 and 101 end the upload with an
    // error.
    if (confirmed != count) {
      log::warn(target_name, "bulk insert confirmed fewer readings than were sent",
                {{"batch", number}, {"confirmed", confirmed}, {"sent", count}});
      co_return tl::unexpected(
          fmt::format("storage error: bulk insert batch {} confirmed {} of {} readings", number, confirmed, count));
    }
    log::info(target_name, "bulk insert successful", {{"batch", number}, {"count", confirmed}});
    // The test subtracts from the maximum instead of adding first, because an unsigned sum would
    // wrap round unnoticed.
    if (total > std::numeric_limits<std::uint64_t>::max() - confirmed) {
      co_return tl::unexpected(std::string("storage error: bulk insert confirmed count exceeded platform limits"));
    }
    total += confirmed;
  }
  co_return total;
}

asio::awaitable<Result> post_edge(const UploadTarget& target, const std::vector<SensorReading>& readings,
                                  const UploadLimits& limits) {
  const std::string base = bulk_base_url(target.url);
  // Trimming only decides whether the token is blank. A token with any visible character is passed
  // on unchanged, spaces included.
  const std::string bearer = trimmed(target.access_token).empty() ? std::string() : target.access_token;

  std::shared_ptr<http::HttpClient> client;
  // An unparsable URL gives no origin and skips the trust checks below; post_edge_batches tests
  // the full URL again before it sends anything.
  const auto origin = parse_url_origin(target.url);
  // The provider may return a null client without an error. An https target is then refused below,
  // while an http one goes on with a plain client.
  if (origin && target.pinned_client) {
    auto pinned = target.pinned_client(edge_origin_string(*origin));
    if (!pinned) co_return tl::unexpected(pinned.error());
    client = std::move(*pinned);
  }
  // An Edge Server's certificate is trusted through its pin alone, never the system's roots.
  if (origin && origin->scheme == "https" && !client) {
    co_return tl::unexpected(std::string("This Edge has no trusted certificate"));
  }
  // A pinned client does not lift this rule: plain http with a token passes only for a loopback
  // host. Without a token, plain http is allowed to other hosts as well.
  if (origin && !bearer.empty() && origin->scheme != "https" && !http::is_loopback_host(origin->host)) {
    co_return tl::unexpected(
        std::string("storage error: the access token is sent only over HTTPS or to a loopback host"));
  }
  if (!client) {
    http::ClientOptions options;
    // The bound ends the upload with its own text; the client's time-out is only a backstop past
    // it (equal to it, the two raced and the transfer's text could win).
    options.request_timeout = limits.edge_bound + std::chrono::seconds(10);
    // Redirects stay off so that the request goes only to the origin checked above.
    options.follow_redirects = false;
    // The Edge Server is on the site's network or this computer: a proxy would only see the token.
    options.use_proxy = false;
    options.workers = 1;
    auto made = http::HttpClient::create(options);
    if (!made) co_return tl::unexpected("HTTP request failed: " + made.error().to_string());
    client = std::make_shared<http::HttpClient>(std::move(*made));
  }
  // This comes after the trust checks, so an untrusted Edge reports its error even when there is
  // nothing to send.
  if (readings.empty()) co_return std::uint64_t{0};

  // The bound covers all batches together, not each one. The outer expected tells whether time ran
  // out, the inner one holds the upload's own result.
  auto done = co_await runtime::with_timeout(post_edge_batches(*client, target, base, bearer, readings, limits.batch),
                                             limits.edge_bound);
  if (!done) co_return tl::unexpected(fmt::format("storage error: bulk insert timed out after {} seconds",
                                                  duration_cast<seconds>(limits.edge_bound).count()));
  if (!*done) co_return std::move(*done);
  // Rows sharing a serial number and time replace each other in the store: report what it kept.
  co_return std::min<std::uint64_t>(**done, distinct_stored_rows(readings));
}

asio::awaitable<Result> post_cloud(const UploadTarget& target, const std::vector<SensorReading>& readings,
                                   std::uint32_t serial, const UploadLimits& limits) {
  // With no readings the URL is not checked and no request is made.
  if (readings.empty()) co_return std::uint64_t{0};
  // The user's token goes to no other place than a function address.
  if (auto checked = ble::check_function_url(target.url); !checked) co_return tl::unexpected(checked.error());
  // The reference is the later of now and the newest reading, so a sensor clock running ahead
  // cannot give a negative age. A reading 5 s in the future moves the reference there and gets age
  // 0.
  auto reference = time_point_cast<nanoseconds>(system_clock::now());
  for (const auto& r : readings) reference = std::max(reference, instant(r.time));
  // The set starts empty for each upload, so ages are compared only within this call.
  std::set<std::int64_t> used;
  std::size_t dropped = 0;
  const auto points = build_cloud_upload_rows(readings, reference, used, dropped);
  if (dropped > 0) {
    log::warn(target_name, fmt::format("cloud upload: dropped {} reading(s) sharing a one-second bucket for {}", dropped,
                                       serial_text(serial)));
  }
  std::string body = R"({"data":{"location":"desktop-ble-sync","points":[)";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) body += ',';
    body += points[i];
  }
  // This is a format string, so each doubled brace prints one: the four at the end close the data
  // object and the outer object.
  body += fmt::format(R"(],"serialNumber":"{}","upTime":0}}}})", serial_text(serial));

  http::ClientOptions options;
  options.request_timeout = limits.cloud_timeout;
  options.follow_redirects = false;
  options.max_response_bytes = ble::cloud_answer_cap;
  options.workers = 1;
  auto client = http::HttpClient::create(options);
  if (!client) co_return tl::unexpected("cloud upload client failed: " + client.error().to_string());
  http::ClientRequest request;
  request.method = "POST";
  request.url = target.url;
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Authorization", "Bearer " + target.access_token);
  request.body = std::move(body);
  auto answer = co_await client->request(std::move(request));
  if (!answer) co_return tl::unexpected("cloud upload request failed: " + answer.error().to_string());
  // The body is read before the status, so an error message from the function wins over the bare
  // HTTP code. It also means that a non-JSON error page is reported as an unreadable response.
  auto parsed = json::parse_strict(answer->body);
  if (!parsed) co_return tl::unexpected("cloud upload returned an unreadable response: " + parsed.error().to_string());
  if (parsed->is_object() && parsed->contains("error")) {
    const auto& error = (*parsed)["error"];
    std::string message = "unknown error";
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      // The remote text is cut to the echo cap before it enters the error string.
      message = http::cut_error_body(error["message"].get_ref<const std::string&>(), ble::cloud_echo_cap);
    }
    co_return tl::unexpected("cloud upload rejected the batch: " + message);
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return tl::unexpected(fmt::format("cloud upload failed with HTTP {}", answer->status));
  }
  // The count is that of the readings handed in, so those sharing a one-second bucket are
  // included.
  co_return static_cast<std::uint64_t>(readings.size());
}

}  // namespace

// Counts the distinct pairs of serial number and millisecond. Readings at 1.0011 s and 1.0019 s
// from one sensor both fall on millisecond 1001 and count once; post_edge uses this as the upper
// limit of what it reports.
std::size_t distinct_stored_rows(const std::vector<SensorReading>& readings) {
  struct Key {
    std::int64_t serial;
    std::int64_t millis;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const {
      // Multiplication binds before the xor. Collisions cost only time, since equality compares
      // both fields.
      return std::hash<std::int64_t>{}(k.serial) * 31 ^ std::hash<std::int64_t>{}(k.millis);
    }
  };
  std::unordered_set<Key, Hash> seen;
  seen.reserve(readings.size());
  for (const auto& r : readings) {
    // floor rounds towards the past for times before 1970 too, where duration_cast would round
    // towards zero and merge the milliseconds either side of the epoch.
    seen.insert(Key{r.serial_number, floor<milliseconds>(instant(r.time).time_since_epoch()).count()});
  }
  return seen.size();
}

// Renders one JSON object per reading that is kept, in input order. The used ages and the dropped
// count belong to the caller and are added to, never reset, so several calls sharing them also
// drop duplicates across calls.
std::vector<std::string> build_cloud_upload_rows(const std::vector<SensorReading>& readings,
                                                 sys_time<nanoseconds> reference, std::set<std::int64_t>& used,
                                                 std::size_t& dropped) {
  std::vector<std::string> out;
  for (const auto& r : readings) {
    // The age is cut to whole seconds: readings 10.2 s and 10.9 s old both give 10, and the one
    // that comes first in the input is kept.
    const auto age = duration_cast<seconds>(reference - instant(r.time)).count();
    if (!used.insert(age).second) {
      ++dropped;
      continue;
    }
    // The keys come out in alphabetical order. That is why soil_temp and vpd are written after the
    // loop: the integer seconds_in_past sorts before them and does not fit this table of doubles.
    const std::pair<const char*, const std::optional<double>*> fields[] = {
        {"air_temp", &r.air_temp}, {"battery_level", &r.battery_level}, {"bulk_ec", &r.bulk_ec},
        {"cal_ec", &r.cal_ec},     {"cal_vwc", &r.cal_vwc},             {"co2", &r.co2},
        {"device_vwc", &r.soil_vwc}, {"humidity", &r.humidity},         {"pore_ec", &r.pore_ec},
        {"raw_ec", &r.raw_ec},     {"raw_vwc", &r.raw_vwc}};
    std::string point = "{";
    for (const auto& [key, value] : fields) {
      point += fmt::format("\"{}\":", key);
      append_number(point, *value);
      point += ',';
    }
    point += fmt::format("\"seconds_in_past\":{},\"soil_temp\":", age);
    append_number(point, r.soil_temp);
    point += ",\"vpd\":";
    append_number(point, r.vpd);
    point += '}';
    out.push_back(std::move(point));
  }
  return out;
}

// The target and readings are taken by reference, so the caller must keep both alive until the
// awaitable finishes. Only the cloud path uses serial_number.
asio::awaitable<Result> post_bulk_readings(const UploadTarget& target, const std::vector<SensorReading>& readings,
                                           std::uint32_t serial_number, UploadLimits limits) {
  if (target.kind == UploadTarget::Kind::Cloud) co_return co_await post_cloud(target, readings, serial_number, limits);
  co_return co_await post_edge(target, readings, limits);
}

}  // namespace vellmor::sensor_sync
