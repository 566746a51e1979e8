#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/runtime/trigger.hpp"

// The bridges' container health probe: one fixed HTTP reply per connection, nothing read first.
namespace vellmor::bridge_core {

// The whole HTTP reply for a probe at `now`: 200 before the first reading, with a time-out of 0
// or while the latest reading is younger than `health_timeout_secs`; 503 otherwise.
std::string health_reply(std::uint64_t last_data_time, std::int64_t now, std::uint64_t health_timeout_secs);

struct HealthSettings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;  // 0 picks a free port
  // How long a probe's own bytes are read and dropped after the reply, so closing does not
  // reset the connection under it.
  std::chrono::milliseconds drain_timeout{500};
  // Probes finishing at the same time; beyond that a connection is closed right after its reply.
  std::size_t max_draining = 32;
  // The bridge's own target for the listener's lines.
  std::string log_target = "vellmor_bridge_core::health";
};

struct HealthState {
  std::shared_ptr<const std::atomic<std::uint64_t>> last_data_time;
  std::uint64_t health_timeout_secs = 25200;
  WallClock clock = system_unix_seconds;
};

// Binds and listens; a failure is logged as "health check server failed: {}".
expected<boost::asio::ip::tcp::acceptor, std::string> bind_health_listener(
    const boost::asio::any_io_executor& executor, const HealthSettings& settings,
    std::uint64_t health_timeout_secs);

// Answers every connection with health_reply until `shutdown` fires. Reads nothing before the
// reply is written.
boost::asio::awaitable<void> serve_health(boost::asio::ip::tcp::acceptor acceptor, HealthState state,
                                          std::shared_ptr<runtime::Trigger> shutdown, HealthSettings settings);

// bind_health_listener, then serve_health; ends at once when the bind fails.
boost::asio::awaitable<void> run_health_server(std::shared_ptr<const std::atomic<std::uint64_t>> last_data_time,
                                               std::shared_ptr<runtime::Trigger> shutdown,
                                               std::uint64_t health_timeout_secs, HealthSettings settings,
                                               WallClock clock = system_unix_seconds);

}  // namespace vellmor::bridge_core
