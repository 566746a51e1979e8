#pragma once

// The invoke handler: the page's named commands, found by exact name in the desktop's command
// registry, run in place on the thread that delivered the call or as a task of the runtime. It
// never logs a call's arguments (they carry access tokens and keys).

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// Every command this build handles, from each command module's entries.
const CommandRegistry& desktop_commands();

// True ("handled") when the name has an entry: an in-place command has answered when this
// returns, a task command's task exists. False ("not handled"): the call was released
// unanswered, for the shell's "unknown command". A handler's exception is logged with the
// command's name and answered "command failed". `registry` outlives the tasks it starts.
bool dispatch_command(const CommandRegistry& registry, const DesktopApp& app, CommandCall call);
inline bool dispatch_command(const DesktopApp& app, CommandCall call) {
  return dispatch_command(desktop_commands(), app, std::move(call));
}

}  // namespace vellmor::desktop
