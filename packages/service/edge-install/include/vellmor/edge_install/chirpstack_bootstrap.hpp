#pragma once

// The network server's API key for the Edge daemon, made by signing in as the freshly started
// network server's administrator. The installers go on without a key when none can be made.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/config/env.hpp"

namespace vellmor::edge_install {

inline constexpr std::string_view kChirpStackKeyName = "vellmor-edge";

struct ChirpStackBootstrapSettings {
  std::uint32_t max_attempts = 12;
  std::chrono::milliseconds retry_wait = std::chrono::seconds(5);  // before every attempt but the first
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(8);
  std::chrono::milliseconds call_timeout = std::chrono::seconds(15);
  config::EnvReader env = config::process_env();
  std::FILE* notices = stderr;  // the outcome line the person installing reads
};

struct ChirpStackAdminLogin {
  std::string email;
  std::string password;
};

// VELLMOR_CHIRPSTACK_ADMIN_EMAIL / _PASSWORD, trimmed, each when set, valid UTF-8 and not blank;
// else "admin" and `fallback_password`.
ChirpStackAdminLogin chirpstack_admin_login(const config::EnvReader& env, std::string fallback_password);

// Signs in at `endpoint` (http://host:port) and creates an administrator API key, retrying while
// the server starts; the key's token, or "" after the notice when every attempt failed. Never
// fails. The gRPC calls block, so each attempt runs on `blocking`; the waits do not hold it.
boost::asio::awaitable<std::string> bootstrap_chirpstack_admin_key(std::string endpoint, std::string fallback_password,
                                                                   boost::asio::any_io_executor blocking,
                                                                   ChirpStackBootstrapSettings settings = {});

}  // namespace vellmor::edge_install
