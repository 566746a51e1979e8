/*
 * Compares the controller's wall clock with the host's and sets it when needed. A sync reads the
 * controller's epoch and valid mark, then writes the host's epoch back only if the mark is unset
 * or the difference exceeds the link's limit. Over either transport the 32-bit epoch travels as
 * two 16-bit halves, so reading and writing must agree on which half is which. Nothing is kept
 * between calls.
 */
#include "vellmor/controller_session/clock_sync.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "vellmor/controller_link/modbus.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::controller_session {

namespace {

constexpr std::uint16_t kClockLowRegister = 227;
constexpr std::uint16_t kClockHighRegister = 228;
constexpr std::uint32_t kBinaryInput = 3;
constexpr std::uint32_t kAnalogValue = 2;
constexpr std::uint32_t kClockValidObject = 22;
constexpr std::uint32_t kClockHighObject = 33;
constexpr std::uint32_t kClockLowObject = 34;

// Limits a present value to one 16-bit half, so it cannot spill into the other when the two are
// joined: -5 becomes 0, 70000 becomes 65535, and a fraction is cut off.
std::uint32_t clock_half(double value) { return static_cast<std::uint32_t>(std::clamp(value, 0.0, 65535.0)); }

LinkError no_numeric_clock() {
  LinkError error;
  error.kind = LinkError::Kind::BacnetProtocol;
  error.text = "clock objects did not return a numeric present value";
  return error;
}

std::uint64_t host_epoch(const WallClock& clock) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock()).time_since_epoch().count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

boost::asio::awaitable<expected<ControllerClock, LinkError>> read_controller_clock(LinkConnection& connection) {
  if (auto* modbus = std::get_if<ModbusConnection>(&connection)) {
    // One call fetches the low half, the high half and the valid mark in register 229. Values of
    // 0x5678, 0x1234 and 1 give the epoch 0x12345678, valid.
    auto registers = co_await controller_link::read_input_registers(*modbus, kClockLowRegister, 3);
    if (!registers) co_return make_unexpected(registers.error());
    const auto& r = *registers;
    co_return ControllerClock{static_cast<std::uint32_t>(r[0]) | (static_cast<std::uint32_t>(r[1]) << 16), r[2] != 0};
  }
  auto& bacnet = std::get<BacnetConnection>(connection);
  auto valid = co_await controller_link::read_present_value(bacnet, kBinaryInput, kClockValidObject);
  if (!valid) co_return make_unexpected(valid.error());
  auto high = co_await controller_link::read_present_value(bacnet, kAnalogValue, kClockHighObject);
  if (!high) co_return make_unexpected(high.error());
  auto low = co_await controller_link::read_present_value(bacnet, kAnalogValue, kClockLowObject);
  if (!low) co_return make_unexpected(low.error());
  const auto high_number = point_number(*high);
  const auto low_number = point_number(*low);
  if (!high_number || !low_number) co_return make_unexpected(no_numeric_clock());
  // A non-numeric valid mark merely counts as not valid, which leads to the clock being set. A
  // non-numeric half is an error instead, because it leaves no epoch to compare.
  const auto valid_number = point_number(*valid);
  co_return ControllerClock{(clock_half(*high_number) << 16) | clock_half(*low_number),
                            valid_number.has_value() && *valid_number != 0};
}

boost::asio::awaitable<expected<void, LinkError>> write_controller_clock(LinkConnection& connection,
                                                                         std::uint32_t epoch) {
  const auto high = static_cast<std::uint16_t>(epoch >> 16);
  const auto low = static_cast<std::uint16_t>(epoch & 0xFFFF);
  if (auto* modbus = std::get_if<ModbusConnection>(&connection)) {
    // The high half goes first, and the low half is not sent if that write fails. If only the
    // second write fails, the new high half stands beside the old low one.
    auto first = co_await controller_link::write_single_register(*modbus, kClockHighRegister, high);
    if (!first) co_return first;
    co_return co_await controller_link::write_single_register(*modbus, kClockLowRegister, low);
  }
  auto& bacnet = std::get<BacnetConnection>(connection);
  auto first = co_await controller_link::write_present_value(bacnet, kAnalogValue, kClockHighObject,
                                                             BacnetValue::of_real(static_cast<float>(high)));
  if (!first) co_return first;
  co_return co_await controller_link::write_present_value(bacnet, kAnalogValue, kClockLowObject,
                                                          BacnetValue::of_real(static_cast<float>(low)));
}

boost::asio::awaitable<StepResult> sync_controller_clock(const KyzLinkConfig& link, LinkConnection& connection,
                                                         const WallClock& host_clock) {
  const auto controller = co_await read_controller_clock(connection);
  if (!controller) {
    // Only a firmware without the clock ends the step for the session. Other failures, transport
    // errors included, leave it on; this step never asks for a reconnect.
    if (lacks_surface(controller.error())) {
      log::warn(kPollerTarget, "firmware does not expose the clock registers; disabling clock sync for this session",
                {{"device", link.device_id}});
      co_return StepResult::Disable;
    }
    log::warn(kPollerTarget, "clock sync failed",
              {{"device", link.device_id}, {"error", controller.error().to_string()}});
    co_return StepResult::Continue;
  }

  const std::uint64_t host = host_epoch(host_clock);
  // A host whose own time is implausibly early must not set the controller's clock, even one
  // marked invalid. The read comes first, so a missing clock is still noticed.
  if (host < kTrustedHostEpoch) co_return StepResult::Continue;
  // Signed, because the controller may be ahead: host 1000 and controller 1300 give -300, which
  // exceeds a limit of 299 but not one of 300. A limit of 0 turns the drift check off.
  const auto skew = static_cast<std::int64_t>(host) - static_cast<std::int64_t>(controller->epoch);
  const bool drifted = link.clock_max_skew_secs != 0 &&
                       static_cast<std::uint64_t>(skew < 0 ? -skew : skew) > link.clock_max_skew_secs;
  if (controller->valid && !drifted) co_return StepResult::Continue;

  const auto epoch = static_cast<std::uint32_t>(host);
  if (auto written = co_await write_controller_clock(connection, epoch); !written) {
    log::warn(kPollerTarget, "clock sync failed", {{"device", link.device_id}, {"error", written.error().to_string()}});
    co_return StepResult::Continue;
  }
  if (!controller->valid) {
    log::info(kPollerTarget, "controller had no clock; set it from the host. Wall-clock schedules can now fire",
              {{"device", link.device_id}, {"epoch", epoch}});
  } else {
    log::info(kPollerTarget, "corrected controller clock drift",
              {{"device", link.device_id}, {"epoch", epoch}, {"skew_secs", skew}});
  }
  co_return StepResult::Continue;
}

}  // namespace vellmor::controller_session
