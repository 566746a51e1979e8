#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/timescale_api/spine/access.hpp"

namespace vellmor::timescale_api {

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// Deployment defaults of the Edge stack's services.
inline constexpr const char* kDefaultPostgresHost = "pgbouncer";
inline constexpr const char* kDefaultRedisUrl = "redis://redis:6379";
inline constexpr const char* kDefaultPredictionEngineUrl = "http://prediction-engine:8000";

struct ApiSettings {
  std::uint16_t port = 3000;  // listens on bind_address:port
  std::string bind_address = "0.0.0.0";  // BIND_ADDRESS: an IPv4 or IPv6 address
  std::string database_url;
  std::string api_key;
  std::vector<ApiKeyEntry> scoped_keys;
  std::vector<std::string> allowed_ips;
  bool enforce_ip_allowlist = false;
  std::optional<std::uint64_t> trusted_proxy_hops;
  std::int64_t query_row_limit = 5000;
  std::uint64_t cache_max_keys = 200;
  std::uint32_t pool_max = 20;
  std::uint32_t pool_min = 5;
  std::chrono::milliseconds pool_idle_timeout{10000};
  std::chrono::milliseconds pool_acquire_timeout{30000};
  bool database_ssl = false;
  std::string redis_url = kDefaultRedisUrl;
  std::string prediction_engine_url = kDefaultPredictionEngineUrl;
  std::optional<std::string> controller_database_url;
  // The HTTP server's guards against slow and crowding clients.
  std::chrono::milliseconds http_header_timeout{30000};
  std::chrono::milliseconds http_body_timeout{60000};
  std::chrono::milliseconds http_idle_timeout{60000};
  std::uint32_t http_max_connections_per_ip = 256;

  // The only failures: a malformed TRUSTED_PROXY_HOPS, and an enforced allow-list without
  // entries (which would otherwise let every address in).
  static expected<ApiSettings, std::string> from_env(const EnvReader& env);

  AccessSettings access() const;
  // "web,ingest": the scopes that have a key, in scope order.
  std::string scoped_key_names() const;
};

// "postgres://user:password@host:port/db" with user and password percent-encoded.
std::string compose_database_url(const std::string& user, const std::string& password, const std::string& host,
                                 std::uint16_t port, const std::string& db);

}  // namespace vellmor::timescale_api
