#pragma once

// The commands of a controller on a USB-RS485 adapter: the port list, the execute command and
// the status, identity, probe and disconnect reads. Every one but the port list holds the wired
// command permit (the state's spare_lock) around one blocking task on the blocking pool.

#include <span>
#include <string>
#include <vector>

#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/wired_session/execution.hpp"

namespace vellmor::desktop {

// The state's wired_session slot holds this: the session's own lock is held across the port's
// waits, which the state's plain slot mutex never is.
struct WiredSession {
  wired_session::SessionSlot slot;
};
// The state's pending_mutation entry: the journal's in-memory copy under its own lock.
struct PendingMutationEntry {
  wired_session::PendingCommandState state;
};

std::span<const CommandEntry> wired_commands();

// udev lists no pseudo-terminals: test builds (VELLMOR_SHELL_AUTOMATION) take the ports named
// in VELLMOR_TEST_SERIAL_PORTS, separated by ':'. Empty in every other build.
std::vector<std::string> test_serial_ports();

}  // namespace vellmor::desktop
