#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bacnet_stack/config.hpp"
#include "vellmor/bacnet_stack/server.hpp"
#include "vellmor/config/env.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/runtime/task_tracker.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// The vellmor-bacnet process: settles the configuration, starts the bridge's tasks, and stops
// them in order on SIGTERM or SIGINT with a final write of the state file.
namespace vellmor::bacnet {

inline constexpr std::string_view kProgramName = "vellmor-bacnet";
inline constexpr std::string_view kProgramVersion = "5.5.2";
inline constexpr std::chrono::seconds kStalePassPeriod{60};
inline constexpr std::chrono::seconds kStateFlushPeriod{30};
inline constexpr std::chrono::seconds kStopLimit{5};

// What the configuration file does not set. The metrics port keeps its fixed default unless
// BACNET_METRICS_PORT says otherwise, so that both bridges (or a test and a running stack) can
// share one host.
struct BridgeOptions {
  std::uint16_t metrics_port = 9090;
  // The address of the health and metrics listeners.
  std::string bind_address = "0.0.0.0";
  std::chrono::steady_clock::duration stop_limit = kStopLimit;
  std::chrono::steady_clock::duration stale_period = kStalePassPeriod;
  std::chrono::steady_clock::duration flush_period = kStateFlushPeriod;
};

// BACNET_METRICS_PORT: decimal 1..=65535 with an optional "+"; BACNET_BIND_ADDRESS: an IP
// address. Anything else keeps the default with a warning.
BridgeOptions bridge_options_from_env(const config::EnvReader& env = config::process_env());

// bacnet.ip as the server binds it: empty and IP addresses stay as they are; a host name becomes
// its first IPv4 address (the server binds IPv4 for names). The error names the setting.
expected<std::string, std::string> resolve_bacnet_ip(const std::string& ip);

// The shared objects and the long-running tasks of one bridge.
class Bridge {
 public:
  // Restores the state file, builds the registry and starts the tasks on `io` (which should be
  // run by several threads). A BACnet/IP port that cannot be bound is logged; the rest runs on.
  static std::unique_ptr<Bridge> start(boost::asio::io_context& io, const Config& config, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Cancels the tasks, waits for them at most the stop limit, then writes the state. True when
  // every task had ended in time. Call once.
  boost::asio::awaitable<bool> stop();

  const std::shared_ptr<SharedRegistry>& registry() const { return registry_; }
  // The bound UDP port, or 0 when the BACnet/IP endpoint could not be opened.
  std::uint16_t bacnet_port() const;

 private:
  Bridge(boost::asio::io_context& io, BridgeOptions options);

  BridgeOptions options_;
  std::shared_ptr<runtime::Trigger> shutdown_;
  std::shared_ptr<SharedRegistry> registry_;
  std::shared_ptr<BacnetServer> server_;
  runtime::TaskTracker tasks_;
};

// The whole process from the command line to the exit status: 1 when the configuration cannot
// be loaded, 0 after the orderly stop.
int bridge_main(int argc, const char* const* argv);

}  // namespace vellmor::bacnet
