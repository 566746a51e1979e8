#pragma once

// The daemon's process entry and its asynchronous main body.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_config/backend.hpp"
#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_daemon/api_server.hpp"
#include "vellmor/edge_daemon/cli.hpp"
#include "vellmor/edge_daemon/device_service.hpp"
#include "vellmor/edge_daemon/state_paths.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

// An invalid configuration (also an [api] table the API server would refuse before binding) ends
// a normal start-up with EX_CONFIG, so that systemd (the unit has RestartPreventExitStatus=78)
// leaves the service stopped and monitoring still sees a failure.
inline constexpr int exit_config_invalid = 78;

// An error with its causes, outermost first.
struct DaemonError {
  std::vector<std::string> chain;
  // Tasks did not stop within the limit: the process must end without waiting for them.
  bool abandon_tasks = false;
};

// "Error: {outer}", then an empty line, "Caused by:" and one indented line per cause.
std::string format_error_report(const DaemonError& error);

// Runs the wired controller links until the shutdown flag is set.
using LinkSupervisor = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<ControllerLinkBackend> backend, std::vector<KyzLinkConfig> links, ShutdownFlag shutdown)>;

// What the daemon is made of; tests replace parts with their own.
struct DaemonParts {
  DeviceServiceFactory device_service;
  ApiServerTask api_server;
  LinkSupervisor link_supervisor;
  ApiHandlers api_handlers = default_api_handlers();
  EnvReader env = process_env;
  // Off in tests that capture the log themselves.
  bool install_logging = true;
  // From the shutdown flag to the end of the last join.
  std::chrono::steady_clock::duration stop_limit = std::chrono::seconds(10);
  std::function<void(std::string_view)> write_out;  // standard output when empty
  std::function<void(std::string_view)> write_err;  // standard error when empty
};

// The parts of the program as built today (see the report on what still waits for its package).
DaemonParts default_daemon_parts();

// Everything after the command line: configuration, start-up, supervision and shutdown. The
// value is the exit status of a run that ended without error (0, or exit_config_invalid);
// `workers` runs the tasks while the caller's executor drives this body.
boost::asio::awaitable<expected<int, DaemonError>> daemon_main(Cli cli, DaemonParts parts,
                                                               boost::asio::any_io_executor workers);

// The process entry: ignores SIGPIPE, parses the command line, builds the runtime (one worker for
// the tasks), runs daemon_main from the calling thread and gives the exit status.
int daemon_process_main(int argc, char** argv, DaemonParts parts);

}  // namespace vellmor::edge
