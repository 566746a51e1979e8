#pragma once

// Start-up's crash-report step: VELLMOR_SENTRY_DSN alone switches it on; the release and the
// environment are always ours, whatever the crash-report service's own variables say.

#include <filesystem>
#include <optional>
#include <string_view>

#include "vellmor/config/env.hpp"
#include "vellmor/crash_report/client.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

inline constexpr const char* crash_report_dsn_env = "VELLMOR_SENTRY_DSN";
inline constexpr std::string_view crash_report_environment = "production";

// Nothing when the variable is unset, not valid UTF-8 or blank after trimming; else the settings
// with the DSN parsed from the untrimmed text and the pending crash records under
// `data_dir`/crash-reports (none when `data_dir` is empty), or the DSN's error.
expected<std::optional<crash_report::Settings>, crash_report::DsnError> crash_report_settings(
    const config::EnvReader& env, std::string_view release, const std::filesystem::path& data_dir);

// Decides, logs the outcome and, when on, makes the client the process-wide one; the guard is
// kept for the life of the process (empty when reporting is off). An invalid DSN leaves
// reporting off and start-up goes on.
crash_report::Guard start_crash_reporting(const config::EnvReader& env, std::string_view release,
                                          const std::filesystem::path& data_dir);
// With the process environment and the desktop's data folder.
crash_report::Guard start_crash_reporting(std::string_view release);

// A start-up failure that ends the process: logged, reported as fatal while reporting is on
// (waiting a few seconds for its delivery), then exit status 1.
[[noreturn]] void fail_start_up(std::string_view text);

}  // namespace vellmor::desktop
