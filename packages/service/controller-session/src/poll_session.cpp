/*
 * Runs the work of one open connection: status polls, commands, clock sync and sensor sweeps, each
 * on its own timer. One coroutine awaits the steps in turn, so two of them never use the
 * connection at once. Each round picks one ready step from a random starting point, or sleeps
 * until the next due time or shutdown. The session ends with true on shutdown and with false when
 * a step needs a new connection.
 */
#include "vellmor/controller_session/poll_session.hpp"

#include <array>
#include <chrono>
#include <random>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/controller_link/backend.hpp"
#include "vellmor/controller_session/clock_sync.hpp"
#include "vellmor/controller_session/command_dispatch.hpp"
#include "vellmor/controller_session/sensor_central.hpp"
#include "vellmor/controller_session/status_poll.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::controller_session {

namespace {

using Clock = std::chrono::steady_clock;

// The order matters: the four timed steps come before `Shutdown`, whose value is therefore also
// the size of the timer array. `StepCount` doubles as "nothing chosen".
enum Step : std::size_t { Status, Command, ClockSync, Sensor, Shutdown, StepCount };

// A timer whose first tick is due at once; a tick taken late is taken once, and the next one is
// due a full period after it was taken.
struct StepTimer {
  bool enabled = false;
  std::chrono::seconds period{1};
  Clock::time_point due{};
};

// Zero becomes one second, since a step with no period would be due again as soon as it was taken.
std::chrono::seconds period_of(std::uint64_t secs) { return std::chrono::seconds(secs == 0 ? 1 : secs); }

// Decided once per session, so the warning below appears once per connection and not at each
// sweep.
bool sweep_enabled(const KyzLinkConfig& link) {
  if (!link.sensor_central) return false;
  if (link.transport == edge::KyzLinkTransport::BacnetIp && link.sensor_central->bacnet_points.empty()) {
    log::warn(kPollerTarget, "sensor_central on a bacnet-ip link requires [kyz_links.sensor_central] bacnet_points; ignoring",
              {{"device", link.device_id}});
    return false;
  }
  return true;
}

// Gives 0 to 4, both ends included. The engine is thread-local, so sessions on different threads
// share no generator state.
std::size_t random_start() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, StepCount - 1)(engine);
}

}  // namespace

boost::asio::awaitable<expected<void, LinkError>> poll_status(const KyzLinkConfig& link, LinkConnection& connection,
                                                              const controller_link::ControllerLinkBackend& backend,
                                                              const controller_link::WallClock& clock) {
  // Only a failed read is returned as an error. A failed publish says nothing about the device
  // connection, so it is logged below and the poll still counts as done; that snapshot is not kept
  // for a retry.
  auto snapshot = co_await read_status(link, connection, clock);
  if (!snapshot) co_return make_unexpected(snapshot.error());
  auto publishing = backend.publish_telemetry(*snapshot);
  auto published = co_await std::move(publishing);
  if (!published) {
    log::warn(kPollerTarget, "telemetry publish failed",
              {{"device", link.device_id}, {"error", published.error().to_string()}});
  }
  co_return expected<void, LinkError>{};
}

boost::asio::awaitable<bool> poll_session(const KyzLinkConfig& link, LinkConnection& connection,
                                          const controller_link::ControllerLinkBackend& backend,
                                          const ShutdownFlag& shutdown, const controller_link::WallClock& clock) {
  const auto start = Clock::now();
  // All timers start due now, so each enabled step runs soon after connecting. For commands and
  // clock sync, zero seconds in the settings turns the step off.
  std::array<StepTimer, Shutdown> timers;
  timers[Status] = {true, period_of(link.poll_interval_secs), start};
  timers[Command] = {link.command_poll_secs != 0, period_of(link.command_poll_secs), start};
  const bool sweep = sweep_enabled(link);
  // The setting is read only when the sweep is enabled, because `sensor_central` may be empty
  // otherwise.
  timers[Sensor] = {sweep, period_of(sweep ? link.sensor_central->poll_interval_secs : 1), start};
  timers[ClockSync] = {link.clock_sync_secs != 0, period_of(link.clock_sync_secs), start};

  boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Whatever is ready is tried from a random starting point, so no step starves the others.
    std::size_t chosen = StepCount;
    const auto now = Clock::now();
    const std::size_t first = random_start();
    for (std::size_t i = 0; i < StepCount && chosen == StepCount; ++i) {
      // Starting from 3, the order is Sensor, Shutdown, Status, Command, ClockSync. The first
      // ready one wins and ends the search.
      const std::size_t step = (first + i) % StepCount;
      if (step == Shutdown) {
        // Shutdown has no timer and takes its turn among the due steps, so one of them may still
        // run after the flag is set.
        if (shutdown->fired()) chosen = step;
      } else if (timers[step].enabled && timers[step].due <= now) {
        chosen = step;
      }
    }
    if (chosen == StepCount) {
      // The maximum never remains in practice, since the status timer is enabled and no step turns
      // it off.
      Clock::time_point next = Clock::time_point::max();
      for (const auto& t : timers) {
        if (t.enabled && t.due < next) next = t.due;
      }
      wait.expires_at(next);
      // The two waits as plain operations: the loser completes with an error code rather than
      // an exception, and no coroutine is started for either. Either way, look again at what
      // is ready.
      co_await boost::asio::experimental::make_parallel_group(
          wait.async_wait(boost::asio::deferred),
          shutdown->async_wait(boost::asio::bind_executor(wait.get_executor(), boost::asio::deferred)))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
      continue;
    }
    if (chosen == Shutdown) co_return true;

    // Set before the step runs, so the step's own time counts towards the period: with 5 s and a
    // step lasting 2 s, the next is due 3 s after it ends. A step longer than its period is due
    // again at once, but missed ticks do not pile up.
    timers[chosen].due = Clock::now() + timers[chosen].period;
    switch (chosen) {
      case Status:
        if (auto polled = co_await poll_status(link, connection, backend, clock); !polled) {
          log::error(kPollerTarget, "poll failed, reconnecting",
                     {{"device", link.device_id}, {"error", polled.error().to_string()}});
          co_return false;
        }
        break;
      case Command:
        if (co_await process_commands(link, connection, backend) == StepResult::Reconnect) co_return false;
        break;
      case ClockSync:
        // A clock sync can switch itself off for this session but never ends it; the next session
        // enables it again from the settings.
        if (co_await sync_controller_clock(link, connection, clock) == StepResult::Disable) {
          timers[ClockSync].enabled = false;
        }
        break;
      case Sensor:
        switch (co_await sweep_sensor_central(link, connection, backend, clock)) {
          case StepResult::Reconnect:
            co_return false;
          case StepResult::Disable:
            // Lasts until this session ends, so a device that gains the sensor data is tried again
            // after a reconnect.
            timers[Sensor].enabled = false;
            break;
          case StepResult::Continue:
            break;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace vellmor::controller_session
