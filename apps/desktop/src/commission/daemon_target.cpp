/*
 * Works out the base URL and bearer token for the Edge daemon. A pair of environment variables
 * wins if both hold something after trimming; otherwise the [api] table of config.toml supplies
 * the token and the bind address, which is turned into a URL a client can connect to. Both routes
 * end in check_daemon_api_url before a target is returned. Buffers that held the token or the
 * file's text are wiped along the way, and DaemonApiTarget wipes its own token when it is
 * destroyed or moved from.
 */
#include "daemon_target.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "vellmor/config/text_file.hpp"
#include "vellmor/config/toml.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/edge_trust/web_url.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::desktop {
namespace {

constexpr std::string_view default_bind = "127.0.0.1:9090";

void strip_trailing_slashes(std::string& url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void replace_first(std::string& text, std::string_view what, std::string_view with) {
  if (const auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

std::optional<std::filesystem::path> config_dir(const config::EnvReader& env) {
  // A relative XDG_CONFIG_HOME is ignored, not resolved against the working directory, and HOME is
  // tried next.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

struct ApiTable {
  std::optional<std::string> token;
  std::optional<std::string> bind;
};

// Only [api] is read: the rest of the file is the daemon's business.
config::Status read_api_table(const config::Value& root, ApiTable& out) {
  // Entries of another kind are skipped without an error, so a numeric token ends up as if it were
  // not set and is reported by the caller.
  return root.for_each_entry([&out](std::string_view key, const config::Value& api) -> config::Status {
    if (key != "api" || api.kind() != config::ValueKind::Table) return {};
    return api.for_each_entry([&out](std::string_view name, const config::Value& value) -> config::Status {
      if (value.kind() != config::ValueKind::String) return {};
      if (name == "token") out.token = std::string(value.string());
      if (name == "bind") out.bind = std::string(value.string());
      return {};
    });
  });
}

}  // namespace

// The token is copied and not moved, so that the source still holds the characters and they can be
// overwritten.
DaemonApiTarget::DaemonApiTarget(DaemonApiTarget&& other) noexcept
    : base_url(std::move(other.base_url)), token(other.token) {
  crypto::secure_wipe(other.token);
  other.token.clear();
}

DaemonApiTarget& DaemonApiTarget::operator=(DaemonApiTarget&& other) noexcept {
  if (this != &other) {
    base_url = std::move(other.base_url);
    // The old token is overwritten first, because the assignment may free its buffer or leave the
    // tail of a longer value behind.
    crypto::secure_wipe(token);
    token = other.token;
    crypto::secure_wipe(other.token);
    other.token.clear();
  }
  return *this;
}

DaemonApiTarget::~DaemonApiTarget() { crypto::secure_wipe(token); }

expected<void, std::string> check_daemon_api_url(std::string_view url) {
  const auto parsed = edge_trust::parse_web_url(url);
  if (!parsed) return make_unexpected(std::string("Invalid daemon API URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return make_unexpected(std::string("Daemon API URL must be http or https"));
  }
  if (parsed->host.empty()) return make_unexpected(std::string("Daemon API URL is missing a host"));
  // The parser serializes an IPv6 host in brackets; "::1" is listed for hosts given without.
  const std::string& host = parsed->host;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
  if (!loopback && parsed->scheme != "https") {
    return make_unexpected(std::string("Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)"));
  }
  return {};
}

expected<DaemonApiTarget, std::string> resolve_daemon_api_target(const config::EnvReader& env) {
  auto env_url = env("VELLMOR_DAEMON_API_URL");
  auto env_token = env("VELLMOR_DAEMON_API_TOKEN");
  if (env_url && env_token) {
    std::string url(json::trim_unicode_white_space(*env_url));
    // The token goes into a target at once, so that each return below, including a refused URL,
    // wipes it through the destructor.
    DaemonApiTarget target(std::string(), std::string(json::trim_unicode_white_space(*env_token)));
    crypto::secure_wipe(*env_token);
    strip_trailing_slashes(url);
    // If either value is blank after trimming, the config file is used instead. A URL that is
    // present but refused ends the lookup with an error and does not fall back.
    if (!url.empty() && !target.token.empty()) {
      if (auto checked = check_daemon_api_url(url); !checked) return make_unexpected(std::move(checked.error()));
      target.base_url = std::move(url);
      return target;
    }
  } else if (env_token) {
    crypto::secure_wipe(*env_token);
  }

  const auto dir = config_dir(env);
  if (!dir) return make_unexpected(std::string("Cannot locate Edge Server config directory"));
  const auto path = (*dir / "vellmor" / "config.toml").string();
  auto text = config::read_text_file(path);
  if (!text) {
    return make_unexpected(fmt::format(
        "Cannot read Edge daemon config at {}. Start Edge Server, or set VELLMOR_DAEMON_API_URL and "
        "VELLMOR_DAEMON_API_TOKEN.",
        path));
  }
  ApiTable api;
  auto parsed = config::read_toml_document(*text, [&api](const config::Value& root) { return read_api_table(root, api); });
  if (!parsed) {
    // The file holds the daemon's secrets: the faulty line is never shown.
    parsed.error().secret = true;
    // The text is wiped only after render has used it to describe the error.
    auto detail = parsed.error().render(*text);
    crypto::secure_wipe(*text);
    return make_unexpected(fmt::format("Cannot parse Edge daemon config at {}: {}", path, detail));
  }
  crypto::secure_wipe(*text);
  // Covers a missing [api] table, a missing token and an empty one alike.
  if (!api.token || api.token->empty()) {
    return make_unexpected(
        std::string("Edge daemon API token is empty in config.toml. Open Edge Server setup and ensure [api].token is set."));
  }
  DaemonApiTarget target(std::string(), *api.token);
  crypto::secure_wipe(*api.token);

  std::string bind = api.bind.value_or(std::string(default_bind));
  if (starts_with(bind, "0.0.0.0") || starts_with(bind, "[::]")) {
    replace_first(bind, "0.0.0.0", "127.0.0.1");
    replace_first(bind, "[::]", "127.0.0.1");
  }
  if (starts_with(bind, "http://") || starts_with(bind, "https://")) {
    strip_trailing_slashes(bind);
  } else {
    bind = "http://" + bind;
  }
  // A bare bind on another interface has been given http above and is refused here; it has to be
  // written with https in the file.
  if (auto checked = check_daemon_api_url(bind); !checked) return make_unexpected(std::move(checked.error()));
  target.base_url = std::move(bind);
  return target;
}

expected<DaemonApiTarget, std::string> resolve_daemon_api_target() {
  return resolve_daemon_api_target(config::process_env());
}

}  // namespace vellmor::desktop
