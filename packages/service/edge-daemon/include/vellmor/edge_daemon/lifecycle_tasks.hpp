#pragma once

// The unsupervised helpers of the daemon: the signal task, the systemd watchdog and the logger of
// the service's events.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "vellmor/edge_daemon/channels.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::edge {

inline constexpr const char* daemon_log_target = "vellmor_edge_daemon";

// Waits for the first SIGTERM (on `sigterm`, registered by the caller) or SIGINT (registered
// here), logs which and sets the shutdown flag. It keeps both registrations until `ending` fires,
// so a second signal changes nothing and does not end the process.
boost::asio::awaitable<void> shutdown_signal_task(std::unique_ptr<boost::asio::signal_set> sigterm,
                                                  ShutdownFlag shutdown, std::shared_ptr<runtime::Trigger> ending);

// Sends "WATCHDOG=1" at once and then every `interval` until `stop` fires; a failed send is
// logged as WARN "failed to ping the systemd watchdog" and retried at the next interval.
boost::asio::awaitable<void> watchdog_task(std::chrono::microseconds interval, std::shared_ptr<runtime::Trigger> stop);

// One log line per service event, until the channel closes.
boost::asio::awaitable<void> service_event_logger(ServiceEventReceiver receiver);

// Logs one event as the event logger does.
void log_service_event(const ServiceEvent& event);

// How a progress report is logged: the INFO milestone (each ten per cent step and the end) with
// its "r/total (p%)" text, or the DEBUG line with the received count capped at the total.
struct ProgressLine {
  bool milestone = false;
  std::string progress;  // milestone only
  std::uint32_t received = 0;
  std::uint32_t total = 0;

  friend bool operator==(const ProgressLine&, const ProgressLine&) = default;
};
ProgressLine progress_line(std::uint32_t received, std::uint32_t total);

}  // namespace vellmor::edge
