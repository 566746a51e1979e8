#include "vellmor/edge_daemon/lifecycle_tasks.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/edge_daemon/systemd_notify.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {

namespace asio = boost::asio;

namespace {

std::string serial_text(std::int64_t serial) { return fmt::format("{:08X}", serial); }

}  // namespace

asio::awaitable<void> shutdown_signal_task(std::unique_ptr<asio::signal_set> sigterm, ShutdownFlag shutdown,
                                           std::shared_ptr<runtime::Trigger> ending) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set sigint(executor);
  boost::system::error_code ignored;
  // Should SIGINT fail to register, SIGTERM (the signal systemd sends) still works.
  sigint.add(SIGINT, ignored);
  bool handled = false;
  for (;;) {
    auto [order, term_ec, term_signal, int_ec, int_signal, end_ec] =
        co_await make_parallel_group(sigterm->async_wait(asio::deferred), sigint.async_wait(asio::deferred),
                                     ending->async_wait(asio::bind_executor(executor, asio::deferred)))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)term_signal;
    (void)int_signal;
    (void)end_ec;
    if (order[0] == 2) co_return;
    const bool from_term = order[0] == 0;
    if (from_term ? term_ec : int_ec) {
      // The registrations must stay until the end, or a later signal would end the process.
      co_await ending->wait();
      co_return;
    }
    if (handled) continue;  // the shutdown under way goes on
    handled = true;
    log::info(daemon_log_target,
              from_term ? "received shutdown signal (SIGTERM)" : "received shutdown signal (SIGINT)");
    shutdown->fire();
  }
}

asio::awaitable<void> watchdog_task(std::chrono::microseconds interval, std::shared_ptr<runtime::Trigger> stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->fired()) {
    if (auto sent = notify_systemd("WATCHDOG=1\n"); !sent) {
      log::warn(daemon_log_target, "failed to ping the systemd watchdog", {{"error", sent.error()}});
    }
    timer.expires_after(interval);
    auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop->wait();
    try {
      co_await (std::move(sleep) || std::move(stopped));
    } catch (const boost::system::system_error&) {
      co_return;
    }
  }
}

ProgressLine progress_line(std::uint32_t received, std::uint32_t total) {
  const std::uint64_t r = std::min(received, total);
  const std::uint64_t percent = total == 0 ? 0 : r * 100 / total;
  bool milestone = received >= total;
  if (!milestone && r >= 1) milestone = (r - 1) * 100 / total / 10 != percent / 10;
  ProgressLine line;
  line.milestone = milestone;
  line.received = static_cast<std::uint32_t>(r);
  line.total = total;
  if (milestone) line.progress = fmt::format("{}/{} ({}%)", r, total, percent);
  return line;
}

void log_service_event(const ServiceEvent& event) {
  constexpr auto target = daemon_log_target;
  std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::ScanStarted>) {
          log::info(target, "BLE scan started");
        } else if constexpr (std::is_same_v<E, event::DeviceDiscovered>) {
          log::info(target, "device discovered",
                    {{"serial", e.device.advertising.serial_number},
                     {"hex", e.device.advertising.hex_serial_number},
                     {"fw", e.device.advertising.derived_fw_version},
                     {"points", e.device.advertising.point_count},
                     {"battery", e.device.advertising.battery_level}});
        } else if constexpr (std::is_same_v<E, event::ScanCompleted>) {
          log::info(target, "BLE scan completed", {{"device_count", e.device_count}});
        } else if constexpr (std::is_same_v<E, event::SyncStarted>) {
          log::info(target, "sync started", {{"serial", serial_text(e.serial_number)}});
        } else if constexpr (std::is_same_v<E, event::SyncProgress>) {
          const auto line = progress_line(e.received, e.total);
          if (line.milestone) {
            log::info(target, "sync progress", {{"serial", serial_text(e.serial_number)}, {"progress", line.progress}});
          } else if (log::enabled(log::Level::Debug, target)) {
            log::debug(target, "sync progress",
                       {{"serial", serial_text(e.serial_number)}, {"received", line.received}, {"total", line.total}});
          }
        } else if constexpr (std::is_same_v<E, event::SyncCompleted>) {
          log::info(target, "sync completed", {{"serial", serial_text(e.serial_number)}, {"points", e.points}});
        } else if constexpr (std::is_same_v<E, event::SyncFailed>) {
          log::error(target, "sync failed", {{"serial", serial_text(e.serial_number)}, {"error", e.error}});
        } else if constexpr (std::is_same_v<E, event::StorageWriteCompleted>) {
          log::info(target, "storage write completed", {{"serial", serial_text(e.serial_number)}, {"count", e.count}});
        } else {
          log::info(target, "service status changed", {{"status", to_display(e.status)}});
        }
      },
      event);
}

asio::awaitable<void> service_event_logger(ServiceEventReceiver receiver) {
  for (;;) {
    auto received = co_await receiver.receive();
    if (std::holds_alternative<ChannelClosed>(received)) co_return;
    if (const auto* lagged = std::get_if<Lagged>(&received)) {
      log::warn(daemon_log_target, fmt::format("event logger lagged, skipped {} events", lagged->skipped));
      continue;
    }
    log_service_event(std::get<ServiceEvent>(received));
  }
}

}  // namespace vellmor::edge
