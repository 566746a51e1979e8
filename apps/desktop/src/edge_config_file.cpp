/*
 * Turns the .env file of an Edge Server stack into the JSON the page connects with: two service
 * URLs and the anonymous key. The public readers differ only in how they find the file, and both
 * end in read_edge_env_file. That function reads the text, picks out the values with their
 * defaults, checks the key and then builds the URLs, stopping at the first failure.
 */
#include "vellmor/desktop/edge_config_file.hpp"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/env_file.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/files/read_file.hpp"

namespace vellmor::desktop {
namespace {

// The size limit given to read_file: 16 * 1024 * 1024 = 16777216 bytes.
constexpr std::size_t env_file_limit = 16 * 1024 * 1024;

// The fallback stands in only for a key that is absent; a key present with an empty value gives
// the empty string. The result is a copy, so it does not depend on the views in the map.
std::string env_value_or(const std::map<std::string_view, std::string_view>& env, std::string_view key,
                         std::string_view fallback) {
  const auto it = env.find(key);
  return std::string(it != env.end() ? it->second : fallback);
}

// An endpoint's origin with every trailing "/" removed.
expected<std::string, std::string> endpoint_origin(const std::string& text) {
  auto url = edge_trust::validate_edge_endpoint(text);
  if (!url) return make_unexpected(std::move(url.error()));
  // Only the origin is kept, and the loop below strips its trailing slashes so that the page can
  // append a path without doubling the slash.
  std::string origin = edge_trust::edge_origin_string(*url);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

std::filesystem::path edge_env_path(const std::filesystem::path& data_dir) { return data_dir / "compose" / ".env"; }

expected<std::string, std::string> read_edge_config() {
  // The folder the install recorded, so that after an install the page reads the new stack's keys.
  auto dir = edge_install::local_compose_dir();
  if (!dir) return make_unexpected(dir.error());
  return read_edge_env_file(*dir / ".env");
}

// Uses the fixed compose/.env below the given folder and does not consult the folder recorded by
// the install.
expected<std::string, std::string> read_edge_config_in(const std::filesystem::path& data_dir) {
  return read_edge_env_file(edge_env_path(data_dir));
}

expected<std::string, std::string> read_edge_env_file(const std::filesystem::path& path) {
  // A folder or a file that cannot be read is a read failure, not a file without the key.
  auto text = files::read_file(path, env_file_limit, files::Links::Follow);
  if (!text) {
    return make_unexpected(fmt::format("Failed to read edge config at {}: {}", path.string(), std::strerror(text.error().code)));
  }
  const std::string& content = *text;
  // The map holds string views, so `text` must stay alive and unchanged until the values have been
  // copied out below.
  const auto env = edge_install::parse_env_file(content);
  const std::string anon_key = env_value_or(env, "ANON_KEY", "");
  const std::string kong_port = env_value_or(env, "KONG_HTTP_PORT", "8000");
  const std::string api_port = env_value_or(env, "TIMESCALE_API_PORT", "3001");
  const std::string endpoint = env_value_or(env, "EDGE_ENDPOINT", "");
  const std::string host = env_value_or(env, "EDGE_HOST", "localhost");

  // Catches a missing key and an empty one alike, since both arrive here as the empty string.
  if (anon_key.empty()) return make_unexpected(std::string("ANON_KEY not found in edge .env file"));
  if (auto key = edge_trust::validate_anon_key(anon_key); !key) return make_unexpected(key.error());

  std::string supabase_url;
  std::string timescale_url;
  // A configured endpoint serves both APIs from one origin, and the host and port values are then
  // ignored.
  if (!endpoint.empty()) {
    auto origin = endpoint_origin(endpoint);
    if (!origin) return make_unexpected(origin.error());
    supabase_url = timescale_url = *origin;
  } else {
    auto supabase = endpoint_origin(fmt::format("http://{}:{}", host, kong_port));
    if (!supabase) return make_unexpected(supabase.error());
    auto timescale = endpoint_origin(fmt::format("http://{}:{}", host, api_port));
    if (!timescale) return make_unexpected(timescale.error());
    supabase_url = std::move(*supabase);
    timescale_url = std::move(*timescale);
  }
  nlohmann::ordered_json info = {{"supabaseUrl", supabase_url}, {"anonKey", anon_key}, {"timescaleApiUrl", timescale_url}};
  return info.dump();
}

}  // namespace vellmor::desktop
