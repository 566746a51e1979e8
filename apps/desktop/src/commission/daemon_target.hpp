#pragma once

// Where the desktop reaches the Edge daemon's HTTP API: the environment first, then the [api]
// table of the daemon's config.toml in the user's configuration folder. Plain HTTP only on
// loopback. Reads the environment and one file; never the network.

#include <string>
#include <string_view>

#include "vellmor/config/env.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

struct DaemonApiTarget {
  // Origin and optional path prefix, never ending in "/".
  std::string base_url;
  // The bearer token; wiped when the target goes.
  std::string token;

  DaemonApiTarget() = default;
  DaemonApiTarget(std::string base, std::string bearer) : base_url(std::move(base)), token(std::move(bearer)) {}
  DaemonApiTarget(const DaemonApiTarget&) = default;
  DaemonApiTarget& operator=(const DaemonApiTarget&) = default;
  // A moved-from short token would keep its characters in the string's own buffer.
  DaemonApiTarget(DaemonApiTarget&& other) noexcept;
  DaemonApiTarget& operator=(DaemonApiTarget&& other) noexcept;
  ~DaemonApiTarget();
};

// Nothing when `url` may be used, else the sentence saying why not.
expected<void, std::string> check_daemon_api_url(std::string_view url);

expected<DaemonApiTarget, std::string> resolve_daemon_api_target(const config::EnvReader& env);
expected<DaemonApiTarget, std::string> resolve_daemon_api_target();

}  // namespace vellmor::desktop
