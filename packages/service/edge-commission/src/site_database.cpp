/*
 * Prepares access to the site database: settings from the storage configuration, the URLs and
 * headers of its REST and auth endpoints, and an HTTP client. The URL builders append paths that
 * begin with a slash, so they rely on the settings step having removed trailing slashes from the
 * base.
 */
#include "vellmor/edge_commission/site_database.hpp"

#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::edge {

namespace {

// Blank text is treated like a missing value, and surrounding white space is dropped from the
// rest.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = json::trim_unicode_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<SiteDatabaseSettings> site_database_settings(const StorageConfig& storage) {
  auto url = present(storage.supabase_url);
  auto key = present(storage.supabase_service_role_key);
  if (!url || !key) return std::nullopt;
  while (!url->empty() && url->back() == '/') url->pop_back();
  // A value made only of slashes passes the blank check but is empty after the loop.
  if (url->empty()) return std::nullopt;
  SiteDatabaseSettings settings;
  settings.url = std::move(*url);
  settings.service_role_key = std::move(*key);
  return settings;
}

expected<std::string, std::string> rest_table_url(std::string_view base, std::string_view table,
                                                  const std::vector<QueryPair>& pairs) {
  // The name goes into the path without encoding, so it must be a plain identifier. Query names
  // and values are percent-encoded instead.
  if (!is_rest_identifier(table)) return make_unexpected("invalid table name '" + std::string(table) + "'");
  std::string url = std::string(base) + "/rest/v1/" + std::string(table);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    url += (i == 0 ? '?' : '&');
    url += percent_encode(pairs[i].name) + "=" + percent_encode(pairs[i].value);
  }
  return url;
}

expected<std::string, std::string> rest_rpc_url(std::string_view base, std::string_view function) {
  if (!is_rest_identifier(function)) return make_unexpected("invalid function name '" + std::string(function) + "'");
  return std::string(base) + "/rest/v1/rpc/" + std::string(function);
}

std::string auth_user_url(std::string_view base) { return std::string(base) + "/auth/v1/user"; }

http::Headers gateway_headers(std::string_view key, std::string_view bearer) {
  http::Headers headers;
  headers.add("apikey", std::string(key));
  headers.add("Authorization", "Bearer " + std::string(bearer));
  return headers;
}

expected<http::HttpClient, http::ClientError> build_site_database_client(const SiteDatabaseSettings& settings) {
  http::ClientOptions options;
  options.request_timeout = settings.request_timeout;
  // The connect phase may not outlast the whole request: a request timeout of 2 s cuts a longer
  // default connect timeout to 2 s.
  options.connect_timeout = std::min(options.connect_timeout, settings.request_timeout);
  // A redirect comes back as an ordinary non-success answer, and the key headers are not sent on
  // to its target.
  options.follow_redirects = false;
  options.workers = 1;
  return http::HttpClient::create(std::move(options));
}

}  // namespace vellmor::edge
