/*
 * Obtains an admin API key from a ChirpStack server by signing in with the administrator's login,
 * retrying a set number of times. The login comes from the environment, with fallbacks. Each
 * attempt is blocking work, so it is handed to a separate executor while the calling coroutine
 * waits for its result. A failure is not raised to the caller: the last reason is printed as a
 * notice and an empty string is returned.
 */
#include "vellmor/edge_install/chirpstack_bootstrap.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/edge_lorawan/chirpstack_client.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"

namespace vellmor::edge_install {

namespace {

constexpr std::string_view kChirpStackTarget = "vellmor_core::chirpstack";

std::string trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For " a b " the first kept index is 1 and the last 3, so 3 - 1 + 1 = 3 characters remain: "a
  // b". Inner blanks stay.
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// A variable holding only blanks counts as unset, so it cannot replace the fallback with an empty
// login.
std::string env_or(const config::EnvReader& env, std::string_view name, std::string fallback) {
  std::string value;
  if (config::override_text(env, name, value) == config::Override::Taken) {
    value = trim_blanks(value);
    if (!value.empty()) return value;
  }
  return fallback;
}

struct AttemptTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds call;
};

// One attempt on a fresh channel: sign in, then create the key. Blocks for up to the time-outs.
expected<std::string, std::string> make_admin_key(const std::string& endpoint, const ChirpStackAdminLogin& admin,
                                                  AttemptTimeouts timeouts) {
  edge::ChannelOptions options;
  options.connect_timeout = timeouts.connect;
  options.call_timeout = timeouts.call;
  // Both installers reach the new server over plain HTTP/2, the remote one on its own host.
  options.plaintext_any_host = true;
  auto client = edge::ChirpStackClient::connect(endpoint, "", options);
  // The connect errors read "invalid ChirpStack URL {}: {}" and "cannot reach ChirpStack at {}: {}".
  if (!client) return make_unexpected(client.error().message);
  auto jwt = client->login(admin.email, admin.password);
  // Each step gives its own prefix to the error, since the caller keeps just one string and prints
  // it as the reason.
  if (!jwt) return make_unexpected(fmt::format("ChirpStack login failed: {}", edge::to_string(jwt.error())));
  // The endpoint may carry a user and password in its URL, which must not reach the log.
  log::info(kChirpStackTarget, fmt::format("authenticated to ChirpStack at {}", log::redact_url_userinfo(endpoint)));
  auto key = client->create_api_key(edge::ApiKeySpec{std::string(kChirpStackKeyName), true, "", false}, *jwt);
  if (!key) return make_unexpected(fmt::format("create API key failed: {}", edge::to_string(key.error())));
  // An empty token is refused here because the caller uses an empty string to report failure; a
  // success therefore always carries text.
  if (key->token.empty()) return make_unexpected(std::string("ChirpStack create_api_key returned an empty token"));
  log::info(kChirpStackTarget, "created ChirpStack admin API key", {{"name", kChirpStackKeyName}});
  return std::move(key->token);
}

}  // namespace

ChirpStackAdminLogin chirpstack_admin_login(const config::EnvReader& env, std::string fallback_password) {
  return ChirpStackAdminLogin{env_or(env, "VELLMOR_CHIRPSTACK_ADMIN_EMAIL", "admin"),
                              env_or(env, "VELLMOR_CHIRPSTACK_ADMIN_PASSWORD", std::move(fallback_password))};
}

boost::asio::awaitable<std::string> bootstrap_chirpstack_admin_key(std::string endpoint, std::string fallback_password,
                                                                   boost::asio::any_io_executor blocking,
                                                                   ChirpStackBootstrapSettings settings) {
  const auto admin = chirpstack_admin_login(settings.env, std::move(fallback_password));
  const AttemptTimeouts timeouts{settings.connect_timeout, settings.call_timeout};
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  // Stays as the reason when max_attempts is 0 and the loop never runs.
  std::string last_error = "no attempt was made";
  for (std::uint32_t attempt = 0; attempt < settings.max_attempts; ++attempt) {
    // The wait comes before a retry, not after a failure: three attempts have two waits, and the
    // last failure is reported at once.
    if (attempt > 0) {
      pause.expires_after(settings.retry_wait);
      // Outside the try block, so a cancelled wait leaves this coroutine as an exception instead
      // of counting as a failed attempt.
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // A placeholder, as the result must exist before the try block; either the attempt or the
    // handler overwrites it.
    expected<std::string, std::string> made = make_unexpected(std::string());
    try {
      // The copies keep the attempt valid on the pool even if this task is dropped meanwhile.
      made = co_await boost::asio::co_spawn(
          blocking,
          [endpoint, admin, timeouts]() -> boost::asio::awaitable<expected<std::string, std::string>> {
            // Runs wholly on the blocking executor, so the caller's own executor stays free for
            // other work during the time-outs.
            co_return make_admin_key(endpoint, admin, timeouts);
          },
          boost::asio::use_awaitable);
    } catch (const std::exception& failure) {
      // co_spawn passes on an exception thrown by the attempt; turned into an ordinary error here,
      // it is retried like the others.
      made = make_unexpected(fmt::format("ChirpStack bootstrap attempt failed: {}", failure.what()));
    }
    if (made) {
      std::fputs("ChirpStack API key created and saved for Vellmor.\n", settings.notices);
      co_return std::move(*made);
    }
    last_error = std::move(made.error());
  }
  std::fputs(fmt::format("ChirpStack API key bootstrap skipped: {}. Set VELLMOR_CHIRPSTACK_ADMIN_EMAIL / "
                         "VELLMOR_CHIRPSTACK_ADMIN_PASSWORD or use Setup → ChirpStack → Create API key from "
                         "admin login.\n",
                         last_error)
                 .c_str(),
             settings.notices);
  // The empty string tells the caller that there is no key.
  co_return std::string();
}

}  // namespace vellmor::edge_install
