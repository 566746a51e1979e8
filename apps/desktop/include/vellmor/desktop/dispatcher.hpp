#pragma once

// The invoke handler: the page's 74 named commands, found by exact name, run in place on the
// thread that delivered the call or as a task of the runtime. It never logs a call's arguments
// (they carry access tokens and keys).

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

enum class CommandRuns : std::uint8_t { InPlace, Task };

struct CommandEntry {
  std::string_view name;
  CommandRuns runs;
  // Whether this build carries the command's handler; a name without one is not handled, so
  // the shell rejects the call with its own not-found error.
  bool landed;
};

std::span<const CommandEntry> command_table();

// True ("handled") when the name has a handler here: an in-place command has answered when
// this returns, a task command's task exists. False ("not handled"): the call was released
// unanswered.
bool dispatch_command(const DesktopApp& app, CommandCall call);

// ble_sync_device with its arguments read; exposed for the shell-less tests of the sync.
boost::asio::awaitable<CommandAnswer> ble_sync_device_command(DesktopApp app, CommandCall call);

}  // namespace vellmor::desktop
