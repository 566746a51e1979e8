#include "vellmor/edge_daemon/device_service.hpp"

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"

namespace vellmor::edge {

std::string to_display(const ServiceStatus& status) {
  switch (status.state) {
    case ServiceStatus::State::Starting:
      return "Starting";
    case ServiceStatus::State::Scanning:
      return "Scanning";
    case ServiceStatus::State::Idle:
      return "Idle";
    case ServiceStatus::State::Syncing:
      return fmt::format("Syncing {{ serial_number: {} }}", status.serial_number);
    case ServiceStatus::State::Stopped:
      return "Stopped";
  }
  return "Stopped";
}

boost::asio::awaitable<expected<void, std::string>> IdleDeviceService::run() {
  if (ran_) co_return make_unexpected(std::string("VellmorService::run may only be called once"));
  ran_ = true;
  if (!inputs_.config.ble) log::info("vellmor_core::service", "BLE is disabled in config, service will idle");
  co_await inputs_.shutdown->wait();
  co_return expected<void, std::string>();
}

}  // namespace vellmor::edge
