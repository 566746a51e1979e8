/*
 * Asks a remote service, before maintenance of a sensor or a controller, whether the holder of the
 * access token may do it. The two authorize coroutines first check token, identity and settings
 * locally, then choose the target: a storage configuration with a non-blank project id goes to a
 * cloud function, any other to the Edge Server at the configured origin, through a pinned client
 * when the cache supplies one. Both routes build URL, client and request, and turn the answer into
 * success or a refusal text. Separate helpers test for a running history sync, under that
 * registry's mutex, and parse firmware versions.
 */
#include "vellmor/device_authorization/maintenance.hpp"

#include <charconv>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/cloud_function.hpp"
#include "vellmor/core/device_kind.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/pinned_client.hpp"
#include "vellmor/edge_trust/web_url.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/sensor_sync/sync_command.hpp"

#ifndef VELLMOR_CLOUD_FUNCTIONS_BASE
// A build may define its own base; the two placeholders are filled by fill_cloud_functions_base.
#define VELLMOR_CLOUD_FUNCTIONS_BASE "https://{region}-{project}.cloudfunctions.net"
#endif

namespace vellmor::device_authorization {
namespace {

namespace asio = boost::asio;
using Result = expected<void, std::string>;

Result refuse(std::string_view text) { return make_unexpected(std::string(text)); }

// A text holding a secret: zeroed when it goes.
struct Secret {
  std::string text;
  Secret() = default;
  explicit Secret(std::string t) : text(std::move(t)) {}
  // One owner per secret: a copy would be a second buffer to zero. With the copy operations
  // deleted there is no implicit move either, so a Secret is handed on by reference.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(text); }
  static void wipe(std::string& s) {
    // Zeroing must come before clear(), which only sets the length to zero and leaves the old
    // characters in the buffer.
    crypto::secure_wipe(s);
    s.clear();
  }
};

// The request's buffers hold the token: wiped once the exchange is over, whatever it gave.
struct WipedRequest {
  http::ClientRequest request;
  ~WipedRequest() {
    for (const auto& field : request.headers) Secret::wipe(const_cast<std::string&>(field.value));
    Secret::wipe(request.body);
  }
};

// White space at either end makes the token invalid instead of being trimmed off, since the exact
// text is sent after "Bearer ". White space alone also fails, because its trimmed form differs.
bool token_is_valid(std::string_view token) {
  return !token.empty() && token.size() <= max_access_token_bytes && json::trim_unicode_white_space(token) == token;
}

bool blank(const std::optional<std::string>& value) {
  return !value || json::trim_unicode_white_space(*value).empty();
}

// "403 Forbidden", or the code and "<unknown status code>".
std::string status_text(unsigned status) {
  const auto phrase = http::standard_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

struct CloudTarget {
  std::string project;  // trimmed
  std::string region;   // trimmed; blank: the default
};

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty: find would match at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The cloud when the storage target names a project; none: the Edge Server of the target.
std::optional<CloudTarget> cloud_target(const edge::StorageConfig& storage) {
  if (blank(storage.firebase_project_id)) return std::nullopt;
  // A missing region becomes an empty string here; cloud_function_endpoint later puts the default
  // in its place.
  return CloudTarget{std::string(json::trim_unicode_white_space(*storage.firebase_project_id)),
                     storage.firebase_region ? std::string(json::trim_unicode_white_space(*storage.firebase_region))
                                             : std::string()};
}

// None when the project or the region fails its pattern: such a request cannot be built.
std::optional<std::string> cloud_url(const CloudTarget& target, const MaintenanceSettings& settings,
                                     std::string_view function_name) {
  auto url = cloud_function_endpoint(settings.cloud_functions_base, target.project, target.region, function_name);
  // The detailed error is dropped, as the callers answer with their own fixed text.
  if (!url) return std::nullopt;
  return std::move(*url);
}

// The function's URL under the REST origin: every trailing "/" dropped, one appended, and the
// path resolved against that as a relative reference (so a path in the origin stays).
std::optional<std::string> edge_function_url(std::string_view origin, std::string_view function_path,
                                             bool& origin_invalid) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  auto url = edge_trust::parse_web_url(base);
  // The flag tells the caller which of the two failures happened: an unusable origin, or a final
  // URL that does not parse. The file scheme needs its own test because the URL standard counts it
  // among the special ones.
  origin_invalid = !url || !url->special || url->scheme == "file";
  if (origin_invalid) return std::nullopt;
  // Keeps the path up to its last slash. An origin path "/base//" has become "/base/" and stays
  // whole. With "/base?x=1" the appended slash lands in the query, so the path is "/base" and only
  // "/" is kept, as relative resolution requires.
  const auto slash = url->path.rfind('/');
  url->path = (slash == std::string::npos ? std::string("/") : url->path.substr(0, slash + 1)) + std::string(function_path);
  url->query.reset();
  url->fragment.reset();
  auto href = url->serialize();
  // The path was put together as plain text, so the result is parsed once more before it is handed
  // out.
  if (!edge_trust::parse_web_url(href)) return std::nullopt;
  return href;
}

expected<std::shared_ptr<http::HttpClient>, std::string> ordinary_client(const MaintenanceSettings& settings,
                                                                       bool edge) {
  http::ClientOptions options;
  // The Edge options are the starting point and must be set first, since the assignments below
  // override single fields of them. The cast cuts a fraction of a second from the timeout; the
  // next assignment restores the full value.
  if (edge) options = edge_trust::edge_client_options(std::chrono::duration_cast<std::chrono::seconds>(settings.request_timeout),
                                                      64 * 1024);
  options.request_timeout = settings.request_timeout;
  // A redirect comes back as the answer itself, and its 3xx status then counts as a denial on both
  // routes.
  options.follow_redirects = false;
  options.max_response_bytes = 64 * 1024;
  options.ca_file = settings.ca_file;
  auto client = http::HttpClient::create(std::move(options));
  // The error is empty because each caller words its own refusal.
  if (!client) return make_unexpected(std::string());
  return std::make_shared<http::HttpClient>(std::move(*client));
}

// Applied to a header received from the Edge Server. Stricter than sendable_field_value: bytes
// above 0x7E are refused too.
bool visible_ascii_or_tab(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// What HTTP allows in a field value: visible characters, obs-text, and blanks between them. The
// client would pass some others (DEL) on; a request carrying them is never sent.
bool sendable_field_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Carriage return and line feed fall under this test; inside a value they would end the header
    // line and start another. token_is_valid looks only at the ends of the token, so control
    // characters in its middle are caught here. Bytes from 0x80 up pass as obs-text.
    if (u == 0x7F || (u < 0x20 && u != '\t')) return false;
  }
  return true;
}

bool sendable(const http::ClientRequest& request) {
  for (const auto& field : request.headers) {
    if (!sendable_field_value(field.value)) return false;
  }
  return true;
}

// The texts of the Edge target's checks, which differ by device.
struct EdgeTargetTexts {
  std::string_view no_origin;
  std::string_view bad_url;
};

// The function's URL at the target's REST origin, or the refusal of the failing check.
expected<std::string, std::string> edge_target_url(const edge::StorageConfig& storage, std::string_view function_path,
                                                   const EdgeTargetTexts& texts) {
  // Only presence is tested here, not content. The order decides which text the user sees when
  // both settings are missing: the one about the origin.
  if (!storage.supabase_url) return make_unexpected(std::string(texts.no_origin));
  if (!storage.supabase_anon_key) return make_unexpected(std::string("authenticated Edge credentials are not configured"));
  bool origin_invalid = false;
  auto url = edge_function_url(*storage.supabase_url, function_path, origin_invalid);
  if (origin_invalid) return make_unexpected(std::string("authenticated Edge target is invalid"));
  if (!url) return make_unexpected(std::string(texts.bad_url));
  return std::move(*url);
}

// The reference parameters must outlive the whole exchange. The caller awaits this coroutine at
// once, so they stay alive in its frame.
asio::awaitable<Result> sensor_via_cloud(const CloudTarget& target, const Secret& token, std::int64_t serial,
                                         const MaintenanceSettings& settings) {
  auto client = ordinary_client(settings, false);
  if (!client) co_return refuse("cannot initialize Vellmor Cloud authorization client");
  auto url = cloud_url(target, settings, sensor_function_name);
  if (!url) co_return refuse("could not verify sensor access with Vellmor Cloud");
  WipedRequest wiped;
  auto& request = wiped.request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.add("Authorization", "Bearer " + token.text);
  request.headers.add("Content-Type", "application/json");
  // For serial 42 this gives {"data":{"vellmors":[{"serialNumber":42}]}}.
  request.body = nlohmann::json{{"data", {{"vellmors", nlohmann::json::array({{{"serialNumber", serial}}})}}}}.dump();
  if (!sendable(request)) co_return refuse("could not verify sensor access with Vellmor Cloud");
  auto answer = co_await (*client)->request(std::move(request));
  if (!answer) co_return refuse("could not verify sensor access with Vellmor Cloud");
  // With exceptions turned off, a body that is not JSON gives a discarded value, which the next
  // line turns into a refusal.
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  const bool object = !body.is_discarded() && body.is_object();
  // A 2xx status alone is not enough: the body must also have "result" and must not have "error".
  // Only the keys count, so {"result":null} passes while {"result":1,"error":null} is refused.
  if (answer->status >= 200 && answer->status <= 299 && object && !body.contains("error") && body.contains("result")) {
    co_return Result{};
  }
  // The status shown can be a successful one, for example 200 when the body carried an error.
  co_return make_unexpected(fmt::format("Vellmor Cloud did not authorize this sensor ({})", status_text(answer->status)));
}

asio::awaitable<Result> sensor_via_edge(std::string url, const Secret& public_key, const Secret& token,
                                        std::int64_t serial, const MaintenanceSettings& settings) {
  // The client must be made before the URL is moved into the request, because its origin selects
  // the pinned client.
  auto client = edge_authorization_client(url, settings);
  if (!client) co_return make_unexpected(std::move(client.error()));
  WipedRequest wiped;
  auto& request = wiped.request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("apikey", public_key.text);
  request.headers.add("Authorization", "Bearer " + token.text);
  request.headers.add("x-vellmor-scope", "timescale:ingest");
  // Together with the next header this describes a bulk data POST for this one serial, not the
  // request being sent.
  request.headers.add("x-original-method", "POST");
  request.headers.add("x-original-uri", "/api/v1/data/bulk?serialNumbers=" + format_i64_decimal(serial));
  if (!sendable(request)) co_return refuse("could not verify sensor access with Edge Server");
  auto answer = co_await (*client)->request(std::move(request));
  if (!answer) co_return refuse("could not verify sensor access with Edge Server");
  // Exactly 204 is accepted; even a 200 is a denial here.
  if (answer->status != 204) {
    co_return make_unexpected(fmt::format("Edge Server denied sensor maintenance ({})", status_text(answer->status)));
  }
  const auto listed = answer->headers.get("x-vellmor-authorized-serials");
  // The 204 must be backed by a header that lists the serial; a missing header is refused. The
  // character test comes first because the list parser trims Unicode white space and could
  // otherwise match an item padded with non-ASCII blanks.
  if (listed && visible_ascii_or_tab(*listed) && serial_in_authorized_list(*listed, serial)) co_return Result{};
  co_return refuse("Edge Server did not authorize this sensor");
}

}  // namespace

std::string_view default_cloud_functions_base() { return VELLMOR_CLOUD_FUNCTIONS_BASE; }

// An empty base selects the built-in one. With region "us-central1" and project "demo",
// "{region}-{project}" becomes "us-central1-demo"; a base without placeholders comes back
// unchanged.
std::string fill_cloud_functions_base(std::string_view functions_base, std::string_view region,
                                      std::string_view project) {
  std::string base(functions_base.empty() ? default_cloud_functions_base() : functions_base);
  return replace_all(replace_all(std::move(base), "{region}", region), "{project}", project);
}

expected<std::string, std::string> cloud_function_endpoint(std::string_view functions_base, std::string_view project,
                                                           std::string_view region, std::string_view function_name) {
  // Called for its validation only: the URL it builds is discarded, and the real one is made from
  // the configured base below.
  if (auto checked = ble::cloud_function_url(project, region, function_name); !checked) {
    return make_unexpected(std::move(checked.error()));
  }
  const auto trimmed = json::trim_unicode_white_space(region);
  // The default applies when the region is empty or only white space.
  const auto used_region = trimmed.empty() ? std::string_view("us-central1") : trimmed;
  auto url = fill_cloud_functions_base(functions_base, used_region, project);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes were removed from the base, so exactly one separates it from the function
  // name.
  return url + "/" + std::string(function_name);
}

std::string format_i64_decimal(std::int64_t value) { return std::to_string(value); }

// Items are compared as text after trimming, not as numbers. Serial 12 matches "7, 12" but not
// "123" or "012". An empty list is a single empty item and matches nothing.
bool serial_in_authorized_list(std::string_view value, std::int64_t serial) {
  const auto wanted = format_i64_decimal(serial);
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (json::trim_unicode_white_space(item) == wanted) return true;
    // No further comma means the item just compared was the last one.
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

expected<std::shared_ptr<http::HttpClient>, std::string> edge_authorization_client(std::string_view url,
                                                                                 const MaintenanceSettings& settings) {
  if (auto parsed = edge_trust::parse_web_url(url)) {
    auto pinned = edge_trust::cached_pinned_edge_client(parsed->origin());
    // A failed lookup ends here with its own error and does not fall back to the ordinary client.
    // Only an empty pointer, or a URL that does not parse, leads on to that one.
    if (!pinned) return make_unexpected(std::move(pinned.error()));
    if (*pinned) return std::move(*pinned);
  }
  auto client = ordinary_client(settings, true);
  if (!client) return make_unexpected(std::string("cannot initialize Edge authorization client"));
  return client;
}

// The token view must stay valid until the started coroutine has copied it; storage and settings
// are taken by value and live in the coroutine frame.
asio::awaitable<expected<void, std::string>> authorize_sensor_maintenance(std::string_view access_token,
                                                                          std::int64_t serial,
                                                                          std::optional<edge::StorageConfig> storage,
                                                                          MaintenanceSettings settings) {
  if (!token_is_valid(access_token)) co_return refuse("a valid signed-in session is required for device maintenance");
  if (!storage) co_return refuse("service is not initialized");
  const Secret token{std::string(access_token)};
  // Moving the key out leaves the optional engaged, with a moved-from string in it, so the
  // presence test in edge_target_url still gives the right answer afterwards.
  const Secret public_key{storage->supabase_anon_key ? std::move(*storage->supabase_anon_key) : std::string()};
  // A cloud project takes precedence: when Edge settings are present as well, they are not used.
  if (const auto cloud = cloud_target(*storage)) {
    co_return co_await sensor_via_cloud(*cloud, token, serial, settings);
  }
  auto url = edge_target_url(*storage, "functions/v1/timescale-authorize",
                             {"authenticated Edge target is not configured", "cannot build Edge authorization URL"});
  if (!url) co_return make_unexpected(std::move(url.error()));
  co_return co_await sensor_via_edge(std::move(*url), public_key, token, serial, settings);
}

asio::awaitable<expected<void, std::string>> authorize_controller_maintenance(std::string_view device_id,
                                                                              std::string_view access_token,
                                                                              std::int64_t serial,
                                                                              std::optional<edge::StorageConfig> storage,
                                                                              MaintenanceSettings settings) {
  if (!token_is_valid(access_token)) co_return refuse("a valid signed-in session is required for controller maintenance");
  // The range is checked before the narrowing cast; otherwise 4294967297 would turn into serial 1
  // and pass as another device.
  if (serial < 0 || serial > 0xFFFFFFFFLL) co_return refuse("Controller serial number is invalid");
  const auto serial32 = static_cast<std::uint32_t>(serial);
  // The id must equal the name derived from the serial, so the two cannot point at different
  // controllers. The cloud request below carries only the id, the Edge request both.
  if (!core::is_controller_serial(serial32) || device_id != core::controller_advertised_name(serial32)) {
    co_return refuse("Controller identity is invalid");
  }
  if (!storage) co_return refuse("service is not initialized");
  const Secret token{std::string(access_token)};
  const Secret public_key{storage->supabase_anon_key ? std::move(*storage->supabase_anon_key) : std::string()};
  if (const auto cloud = cloud_target(*storage)) {
    auto client = ordinary_client(settings, false);
    if (!client) co_return refuse("cannot initialize controller authorization client");
    auto url = cloud_url(*cloud, settings, controller_function_name);
    if (!url) co_return refuse("could not verify controller access with Vellmor Cloud");
    WipedRequest wiped;
    // The endpoint ends with the function name and has no trailing slash, so the path can be
    // appended directly.
    wiped.request.url = std::move(*url) + "/device-status?device_id=" + std::string(device_id);
    wiped.request.headers.add("Authorization", "Bearer " + token.text);
    if (!sendable(wiped.request)) co_return refuse("could not verify controller access with Vellmor Cloud");
    auto answer = co_await (*client)->request(std::move(wiped.request));
    if (!answer) co_return refuse("could not verify controller access with Vellmor Cloud");
    // Unlike the sensor check, any 2xx status is enough here and the body is not read.
    if (answer->status >= 200 && answer->status <= 299) co_return Result{};
    co_return make_unexpected(fmt::format("Vellmor Cloud denied controller maintenance ({})", status_text(answer->status)));
  }
  auto url = edge_target_url(*storage, "functions/v1/kyz-native-authorize",
                             {"no cloud target configured: sign in to Vellmor Cloud, or connect an Edge server",
                              "cannot build controller authorization URL"});
  if (!url) co_return make_unexpected(std::move(url.error()));
  // As for sensors, the client is chosen while the URL is still intact; it is moved into the
  // request further down.
  auto client = edge_authorization_client(*url, settings);
  if (!client) co_return make_unexpected(std::move(client.error()));
  WipedRequest wiped;
  wiped.request.method = "POST";
  wiped.request.url = std::move(*url);
  wiped.request.headers.add("apikey", public_key.text);
  wiped.request.headers.add("Authorization", "Bearer " + token.text);
  wiped.request.headers.add("Content-Type", "application/json");
  // The serial travels as text of eight upper-case hex digits, so 26 is sent as "0000001A".
  wiped.request.body =
      nlohmann::json{{"deviceId", device_id}, {"serial", fmt::format("{:08X}", serial32)}}.dump();
  if (!sendable(wiped.request)) co_return refuse("could not verify controller access with Edge Server");
  auto answer = co_await (*client)->request(std::move(wiped.request));
  if (!answer) co_return refuse("could not verify controller access with Edge Server");
  // The status alone decides; no list of authorized serials is expected, as it is for sensors.
  if (answer->status == 204) co_return Result{};
  co_return make_unexpected(fmt::format("Edge Server denied controller maintenance ({})", status_text(answer->status)));
}

// Refuses while a sync for this serial is registered as running; a null registry means there is
// nothing to wait for.
expected<void, std::string> require_history_persisted(const sensor_sync::RunningSyncs* running, std::int64_t serial) {
  if (running == nullptr) return {};
  // Locking changes the mutex, hence the cast on a registry that is otherwise only read. The lock
  // ends on return, so the answer describes that moment only.
  std::lock_guard lock(const_cast<sensor_sync::RunningSyncs*>(running)->mutex);
  // The set holds 32-bit serials. Without the range test a larger value would be cut down by the
  // cast and could match another device.
  if (serial >= 0 && serial <= 0xFFFFFFFFLL && running->serials.contains(static_cast<std::uint32_t>(serial))) {
    return refuse(history_busy_text);
  }
  return {};
}

// Accepts exactly three decimal numbers separated by dots, with white space around them and any
// number of lower-case "v" in front: " v1.20.3 " gives 1, 20, 3.
std::optional<FirmwareVersion> parse_firmware_version(std::string_view text) {
  text = json::trim_unicode_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto part = text.substr(0, dot);
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
    // One plus sign per part is tolerated, as from_chars does not take one itself. A second one
    // fails the digit test below.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // The digits are already checked, so what fails here is overflow: 4294967296 does not fit 32
    // bits and the whole version is rejected.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  return FirmwareVersion{parts[0], parts[1], parts[2]};
}

}  // namespace vellmor::device_authorization
