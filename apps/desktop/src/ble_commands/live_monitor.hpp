#pragma once

// The live monitor's commands: the start connects to one sensor and hands the radio lease and
// the link to a background task that reads the sensor's live environment until it is asked to
// stop, five reads in a row fail or the application ends; the stop asks it to end and waits.

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The live monitor's start and stop entries.
std::span<const CommandEntry> live_monitor_commands();

}  // namespace vellmor::desktop
