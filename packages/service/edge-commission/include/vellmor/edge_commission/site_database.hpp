#pragma once

// How the daemon reaches the site database: through its REST and auth gateway at
// "{base}/rest/v1/{table}", "{base}/rest/v1/rpc/{function}" and "{base}/auth/v1/user", with the
// key in `apikey` and as the bearer token. Names that go into a path are checked; query values
// are percent-encoded.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_config/validation.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/http/url.hpp"

namespace vellmor::edge {

// `[storage] supabase_url` and `supabase_service_role_key` as the commissioning uses them.
struct SiteDatabaseSettings {
  std::string url;  // trimmed, without trailing '/'
  std::string service_role_key;  // trimmed
  // Each request's whole time-out.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
};

// The pair, when both are set and not blank.
std::optional<SiteDatabaseSettings> site_database_settings(const StorageConfig& storage);

// A table or function name the gateway path may carry: a letter or '_', then letters, digits
// and '_', at most 63 bytes (the rule `telemetry_table` is checked by at configuration time).
inline bool is_rest_identifier(std::string_view name) { return is_plain_identifier(name); }

using http::percent_encode;

struct QueryPair {
  std::string name;
  std::string value;
};

// "{base}/rest/v1/{table}?{pairs}". Error "invalid table name '{}'".
expected<std::string, std::string> rest_table_url(std::string_view base, std::string_view table,
                                                  const std::vector<QueryPair>& pairs = {});
// "{base}/rest/v1/rpc/{function}". Error "invalid function name '{}'".
expected<std::string, std::string> rest_rpc_url(std::string_view base, std::string_view function);
std::string auth_user_url(std::string_view base);

// `apikey` = key and `Authorization` = "Bearer " + bearer.
http::Headers gateway_headers(std::string_view key, std::string_view bearer);

// At most the first 512 bytes of an answer body, never ending inside a UTF-8 sequence.
inline std::string body_excerpt(std::string_view body) { return http::cut_error_body(body, 512); }

// A client for one commissioning step: the settings' whole-request time-out, no redirects.
expected<http::HttpClient, http::ClientError> build_site_database_client(const SiteDatabaseSettings& settings);

inline bool is_success_status(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace vellmor::edge
