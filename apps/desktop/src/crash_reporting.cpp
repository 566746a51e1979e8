/*
 * Turns the environment's DSN into crash-report settings, starts the reporter with them and gives
 * start-up failures a way out that is still reported. An unset or blank DSN and a malformed one
 * both leave reporting off, the first with an info line and the second with a warning, so neither
 * stops the program.
 */
#include "vellmor/desktop/crash_reporting.hpp"

#include <cstdlib>
#include <string>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {
namespace {

constexpr std::string_view target = "vellmor_desktop_lib";

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

}  // namespace

// Three results are possible: an error for a DSN that does not parse, an empty optional when
// reporting is not wanted, and full settings otherwise.
expected<std::optional<crash_report::Settings>, crash_report::DsnError> crash_report_settings(
    const config::EnvReader& env, std::string_view release, const std::filesystem::path& data_dir) {
  const auto text = env(crash_report_dsn_env);
  if (!text || !json::valid_utf8(*text) || blank(*text)) return std::optional<crash_report::Settings>();
  auto dsn = crash_report::parse_dsn(*text);
  if (!dsn) return make_unexpected(dsn.error());
  crash_report::Settings settings;
  settings.dsn = std::move(*dsn);
  settings.release = std::string(release);
  settings.environment = std::string(crash_report_environment);
  // With no data directory, crash_dir keeps its default instead of becoming a path relative to the
  // working directory.
  if (!data_dir.empty()) settings.crash_dir = data_dir / "crash-reports";
  settings.env = env;
  return std::optional(std::move(settings));
}

crash_report::Guard start_crash_reporting(const config::EnvReader& env, std::string_view release,
                                          const std::filesystem::path& data_dir) {
  auto settings = crash_report_settings(env, release, data_dir);
  if (!settings) {
    // Never the value: its key is a credential.
    log::warn(target, "VELLMOR_SENTRY_DSN is not a valid DSN; Sentry reporting is disabled",
              {{"error", crash_report::to_string(settings.error())}});
    return {};
  }
  if (!*settings) {
    log::info(target, "VELLMOR_SENTRY_DSN not set; Sentry reporting is disabled");
    return {};
  }
  auto guard = crash_report::init(std::move(**settings));
  log::info(target, "Sentry reporting enabled", {{"environment", crash_report_environment}});
  return guard;
}

crash_report::Guard start_crash_reporting(std::string_view release) {
  const auto data_dir = ble::app_data_dir();
  return start_crash_reporting(config::process_env(), release, data_dir ? *data_dir : std::filesystem::path());
}

void fail_start_up(std::string_view text) {
  log::error(target, text);
  if (crash_report::active()) {
    // std::exit does not unwind the stack, so no local object's destructor can be relied on to
    // send this; the message is flushed here, for up to three seconds.
    crash_report::capture_message(crash_report::Level::Fatal, text);
    (void)crash_report::flush(std::chrono::seconds(3));
  }
  std::exit(1);
}

}  // namespace vellmor::desktop
