/*
 * Reads the service's configuration from an environment reader into one ApiSettings value. Numbers
 * that are missing or malformed mostly fall back to a default and are then held within limits,
 * whereas a bad bind address, a bad proxy hop count or an enforced but empty allow-list stops with
 * an error text. The reader is passed in, so from_env does not depend on the process environment;
 * process_env supplies the real one. access and scoped_key_names then derive what the access
 * checks and the start-up log need.
 */
#include "vellmor/timescale_api/spine/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "vellmor/json/utf8.hpp"

namespace vellmor::timescale_api {
namespace {

// Whole value decimal digits with at most one leading "+" (or "-" when signed); no white space.
template <class T>
std::optional<T> parse_setting_int(std::string_view text) {
  bool negative = false;
  // For unsigned types a "-" is not removed here and fails the digit test below, so "-5" is
  // rejected and does not wrap.
  if (!text.empty() && (text[0] == '+' || (std::numeric_limits<T>::is_signed && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign.
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so the signed minimum parses too.
  using Wide = std::conditional_t<std::numeric_limits<T>::is_signed, std::int64_t, std::uint64_t>;
  Wide value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const Wide digit = static_cast<Wide>(c - '0');
    if constexpr (std::numeric_limits<T>::is_signed) {
      // Tests before multiplying, since signed overflow is undefined. With -922337203685477580 so
      // far, the digit 8 is accepted and reaches the 64-bit minimum exactly, while 9 is refused.
      if (value < (std::numeric_limits<Wide>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<Wide>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  if constexpr (std::numeric_limits<T>::is_signed) {
    if (!negative) {
      // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
      // out of range.
      if (value == std::numeric_limits<Wide>::min()) return std::nullopt;
      value = -value;
    }
  }
  // Narrows to the requested type: 70000 fits the wide type but not a uint16_t, so it gives no
  // value.
  if (value < static_cast<Wide>(std::numeric_limits<T>::min()) || value > static_cast<Wide>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(value);
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Appends to out, keeping letters, digits and * - . _ and writing any other byte as % and two
// hexadecimal digits: "p@s s" becomes "p%40s%20s". Multi-byte characters are encoded one byte at a
// time.
void percent_encode(std::string& out, std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    // The cast keeps c >> 4 between 0 and 15; a negative char would index outside the digit table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

// A variable that is unset and one that is not valid UTF-8 look the same to the caller: both give
// no value. The text is copied, since a later change to the environment may invalidate getenv's
// pointer.
EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || !json::valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

// Encoding user and password keeps characters such as ":", "@" and "/" from being read as
// separators: password "x:y" travels as "x%3Ay".
std::string compose_database_url(const std::string& user, const std::string& password, const std::string& host,
                                 std::uint16_t port, const std::string& db) {
  // libpq reads "+" literally, so a space must travel as %20.
  std::string url = "postgres://";
  percent_encode(url, user);
  url.push_back(':');
  percent_encode(url, password);
  url += fmt::format("@{}:{}/{}", host, port, db);
  return url;
}

expected<ApiSettings, std::string> ApiSettings::from_env(const EnvReader& env) {
  ApiSettings s;
  auto get = [&](const char* name) { return env(name); };
  // T comes from the fallback, so the fallback's type also sets the accepted range. That is why
  // the calls spell out types: PORT=70000 does not fit std::uint16_t and gives 3000.
  auto int_or = [&]<class T>(const char* name, T fallback) {
    auto v = get(name);
    if (!v) return fallback;
    return parse_setting_int<T>(*v).value_or(fallback);
  };

  s.port = int_or("PORT", std::uint16_t{3000});
  if (auto address = get("BIND_ADDRESS"); address && !address->empty()) {
    // Sized for an IPv6 address, which leaves room for the shorter IPv4 one. inet_pton takes
    // numeric addresses only, so a host name is an error here.
    unsigned char parsed[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, address->c_str(), parsed) != 1 && ::inet_pton(AF_INET6, address->c_str(), parsed) != 1)
      return make_unexpected("invalid BIND_ADDRESS: " + *address);
    s.bind_address = *address;
  }

  // An empty DATABASE_URL counts as unset. The POSTGRES_ variables matter only in that case.
  if (auto url = get("DATABASE_URL"); url && !url->empty()) {
    s.database_url = *url;
  } else {
    const std::string host = get("POSTGRES_HOST").value_or(kDefaultPostgresHost);
    const std::uint16_t port = int_or("POSTGRES_PORT", std::uint16_t{6432});
    const std::string user = get("POSTGRES_USER").value_or("postgres");
    const std::string password = get("POSTGRES_PASSWORD").value_or("");
    const std::string db = get("POSTGRES_DB").value_or("vellmor");
    s.database_url = compose_database_url(user, password, host, port, db);
  }

  // Falling back and clamping are separate steps: "abc" gives 5000, 0 gives 1 and 250000 gives
  // 100000.
  s.query_row_limit = std::clamp<std::int64_t>(int_or("QUERY_ROW_LIMIT", std::int64_t{5000}), 1, 100000);
  s.cache_max_keys = std::clamp<std::uint64_t>(int_or("CACHE_MAX_KEYS", std::uint64_t{200}), 1, 100000);
  // Only the exact text "true" turns this on; "TRUE" and "1" leave it off.
  s.database_ssl = get("DATABASE_SSL") == std::optional<std::string>("true");
  s.pool_max = std::clamp<std::uint32_t>(int_or("DB_POOL_MAX", std::uint32_t{20}), 1, 200);
  s.pool_min = std::min<std::uint32_t>(int_or("DB_POOL_MIN", std::uint32_t{5}), 200);
  // Held to a day: a larger count of milliseconds would wrap negative or overflow a deadline.
  auto pool_duration = [&](const char* name, std::uint64_t fallback) {
    constexpr std::uint64_t kMaxMillis = 24ULL * 60 * 60 * 1000;
    return std::chrono::milliseconds(std::min(int_or(name, fallback), kMaxMillis));
  };
  s.pool_idle_timeout = pool_duration("DB_POOL_IDLE", 10000);
  s.pool_acquire_timeout = pool_duration("DB_POOL_ACQUIRE", 30000);
  s.api_key = get("API_KEY").value_or("");

  static constexpr std::pair<const char*, ApiScope> kScoped[] = {
      {"API_KEY_WEB", ApiScope::Web},         {"API_KEY_FUNCTIONS", ApiScope::Functions},
      {"API_KEY_INGEST", ApiScope::Ingest},   {"API_KEY_MODBUS", ApiScope::Modbus},
      {"API_KEY_BACNET", ApiScope::Bacnet},
  };
  for (const auto& [name, scope] : kScoped) {
    // Empty values are skipped, so no entry holds an empty key.
    if (auto key = get(name); key && !key->empty()) s.scoped_keys.push_back(ApiKeyEntry{*key, scope});
  }

  if (auto ips = get("ALLOWED_IPS")) {
    std::string_view rest = *ips;
    // Empty pieces are dropped, so "a,,b" gives two entries. The break must come before
    // remove_prefix: without a comma the position is npos, and npos + 1 wraps to 0, which would
    // repeat the same piece forever.
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) s.allowed_ips.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  s.enforce_ip_allowlist = get("ENFORCE_IP_ALLOWLIST") == std::optional<std::string>("true");

  if (auto hops = get("TRUSTED_PROXY_HOPS")) {
    const std::string_view trimmed = trim(*hops);
    // A blank value counts as unset and keeps the default. Any other text must parse in full,
    // because a wrong hop count is refused and not replaced by a default.
    if (!trimmed.empty()) {
      auto parsed = parse_setting_int<std::uint64_t>(trimmed);
      if (!parsed) return make_unexpected("invalid TRUSTED_PROXY_HOPS: " + *hops);
      s.trusted_proxy_hops = *parsed;
    }
  }

  s.redis_url = get("REDIS_URL").value_or(kDefaultRedisUrl);
  s.prediction_engine_url = get("PREDICTION_ENGINE_URL").value_or(kDefaultPredictionEngineUrl);
  if (auto url = get("CONTROLLER_DATABASE_URL"); url && !url->empty()) s.controller_database_url = *url;

  const auto http_ms = [&](const char* name, std::chrono::milliseconds fallback) {
    // At least 1 ms, at most an hour: a guard that never fires is no guard.
    return std::chrono::milliseconds(
        std::clamp<std::uint64_t>(int_or(name, static_cast<std::uint64_t>(fallback.count())), 1, 3600000));
  };
  // The defaults come from the ApiSettings members themselves, which still hold their initial
  // values when passed as fallbacks.
  s.http_header_timeout = http_ms("HTTP_HEADER_TIMEOUT_MS", s.http_header_timeout);
  s.http_body_timeout = http_ms("HTTP_BODY_TIMEOUT_MS", s.http_body_timeout);
  s.http_idle_timeout = http_ms("HTTP_IDLE_TIMEOUT_MS", s.http_idle_timeout);
  s.http_max_connections_per_ip =
      std::clamp<std::uint32_t>(int_or("HTTP_MAX_CONNECTIONS_PER_IP", s.http_max_connections_per_ip), 1, 1000000);

  // Has to follow the reading of both variables. Pieces that were all empty, as in ",", count as
  // no address.
  if (s.enforce_ip_allowlist && s.allowed_ips.empty()) {
    return make_unexpected(std::string(
        "ENFORCE_IP_ALLOWLIST is \"true\" but ALLOWED_IPS lists no address; set ALLOWED_IPS or turn the allow-list off"));
  }
  return s;
}

AccessSettings ApiSettings::access() const {
  // Filled by position, so the order here must follow the member order of AccessSettings.
  return AccessSettings{api_key, scoped_keys, allowed_ips, enforce_ip_allowlist, trusted_proxy_hops};
}

// Joins scope names with commas in the order the keys were read; without scoped keys the result is
// empty.
std::string ApiSettings::scoped_key_names() const {
  std::string out;
  for (const auto& entry : scoped_keys) {
    if (!out.empty()) out.push_back(',');
    out += scope_name(entry.scope);
  }
  return out;
}

}  // namespace vellmor::timescale_api
