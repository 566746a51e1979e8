#include "vellmor/desktop/edge_config_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/http/url.hpp"
#include "vellmor/sensor_sync/origin.hpp"

namespace vellmor::desktop {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Unicode white space at either end, as far as UTF-8 text can carry it here.
bool surrounded_by_space(std::string_view s) {
  static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                              "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                              "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                              "\u3000"};
  if (blank(s.front()) || blank(s.back())) return true;
  for (auto w : wide) {
    if (s.starts_with(w) || s.ends_with(w)) return true;
  }
  return false;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::map<std::string, std::string> parse_env_file(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

std::string env_value_or(const std::map<std::string, std::string>& env, const std::string& key,
                         std::string_view fallback) {
  const auto it = env.find(key);
  return it != env.end() ? it->second : std::string(fallback);
}

expected<std::string, std::string> validate_edge_endpoint(std::string_view text) {
  if (text.empty() || text.size() > 2048 || surrounded_by_space(text)) {
    return make_unexpected(std::string("Edge endpoint has an invalid length or surrounding whitespace"));
  }
  const auto origin = sensor_sync::parse_url_origin(text);
  if (!origin) return make_unexpected(std::string("Edge endpoint must be a valid HTTP(S) origin"));
  // What follows the host and port: nothing or "/"; a bare "?" or "#" counts as a query or a
  // fragment too, so the text itself is read.
  const auto authority = text.find("://");
  const auto rest = authority == std::string_view::npos ? text : text.substr(authority + 3);
  const auto slash = rest.find('/');
  const bool origin_only = (origin->scheme == "http" || origin->scheme == "https") && origin->port != 0 &&
                           rest.find_first_of("@?#") == std::string_view::npos &&
                           (slash == std::string_view::npos || slash + 1 == rest.size());
  if (!origin_only) {
    return make_unexpected(std::string("Edge endpoint must be an origin without credentials, a path, or query"));
  }
  const std::string& scheme = origin->scheme;
  const std::string& host = origin->host;
  if (scheme == "http" && !http::is_loopback_host(host)) {
    return make_unexpected(std::string("Remote Edge connections require HTTPS"));
  }
  return sensor_sync::edge_origin_string(*origin);
}

expected<void, std::string> validate_anon_key(std::string_view key) {
  bool valid = !key.empty() && key.size() <= 4096;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    valid = valid && ok;
  }
  if (!valid) return make_unexpected(std::string("Edge returned an invalid public authentication key"));
  return {};
}

std::filesystem::path edge_env_path(const std::filesystem::path& data_dir) { return data_dir / "compose" / ".env"; }

expected<std::string, std::string> read_edge_config() {
  auto dir = ble::app_data_dir();
  if (!dir) return make_unexpected(dir.error());
  return read_edge_config_in(*dir);
}

expected<std::string, std::string> read_edge_config_in(const std::filesystem::path& data_dir) {
  const auto path = edge_env_path(data_dir);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return make_unexpected(fmt::format("Failed to read edge config at {}: {}", path.string(), std::strerror(errno)));
  }
  const auto env = parse_env_file(text.str());
  const std::string anon_key = env_value_or(env, "ANON_KEY", "");
  const std::string kong_port = env_value_or(env, "KONG_HTTP_PORT", "8000");
  const std::string api_port = env_value_or(env, "TIMESCALE_API_PORT", "3001");
  const std::string endpoint = env_value_or(env, "EDGE_ENDPOINT", "");
  const std::string host = env_value_or(env, "EDGE_HOST", "localhost");

  if (anon_key.empty()) return make_unexpected(std::string("ANON_KEY not found in edge .env file"));
  if (auto key = validate_anon_key(anon_key); !key) return make_unexpected(key.error());

  std::string supabase_url;
  std::string timescale_url;
  if (!endpoint.empty()) {
    auto origin = validate_edge_endpoint(endpoint);
    if (!origin) return make_unexpected(origin.error());
    supabase_url = timescale_url = without_trailing_slashes(*origin);
  } else {
    auto supabase = validate_edge_endpoint(fmt::format("http://{}:{}", host, kong_port));
    if (!supabase) return make_unexpected(supabase.error());
    auto timescale = validate_edge_endpoint(fmt::format("http://{}:{}", host, api_port));
    if (!timescale) return make_unexpected(timescale.error());
    supabase_url = without_trailing_slashes(*supabase);
    timescale_url = without_trailing_slashes(*timescale);
  }
  nlohmann::ordered_json info = {{"supabaseUrl", supabase_url}, {"anonKey", anon_key}, {"timescaleApiUrl", timescale_url}};
  return info.dump();
}

}  // namespace vellmor::desktop
