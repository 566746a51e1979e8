#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "vellmor/expected.hpp"

namespace vellmor::edge {

// Sends one notification ("READY=1\n", "WATCHDOG=1\n", ...) to the socket NOTIFY_SOCKET names.
// Without that variable nothing is sent and it succeeds. Error: the cause's text.
expected<void, std::string> notify_systemd(std::string_view message);

// The watchdog ping interval, half of WATCHDOG_USEC, when the watchdog is meant for this
// process: WATCHDOG_USEC an unsigned decimal (optional "+") above 0 and WATCHDOG_PID set to
// `own_pid`. Values are the variables' texts, none when unset.
std::optional<std::chrono::microseconds> watchdog_interval(std::optional<std::string_view> watchdog_usec,
                                                          std::optional<std::string_view> watchdog_pid,
                                                          pid_t own_pid);

}  // namespace vellmor::edge
