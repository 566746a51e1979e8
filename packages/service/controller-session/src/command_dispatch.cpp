/*
 * Takes a device's pending commands from the back end, carries them out on the open connection one
 * after another and reports an outcome for each one tried. Modbus turns a command into a list of
 * register writes, while BACnet looks for a configured output point and writes its present value.
 * A refusal by the controller or an unmappable command is final and reported as a nack. When the
 * result is unknown, the command is handed back and the session reconnects, leaving the rest of
 * the batch untried.
 */
#include "vellmor/controller_session/command_dispatch.hpp"

#include <fmt/format.h>

#include "vellmor/controller_link/backend.hpp"
#include "vellmor/controller_link/modbus.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::controller_session {

namespace {

using namespace controller_link;
using RegisterWrites = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

constexpr std::uint8_t kScheduleSlots = 200;

LinkError unsupported(std::string text) {
  LinkError error;
  error.kind = LinkError::Kind::UnsupportedCommand;
  error.text = std::move(text);
  return error;
}

// Each channel has sixteen registers, the first block starting at 16. Channel 3 with offset 2
// gives 16 + 48 + 2 = 66.
std::uint16_t output_register(std::uint8_t channel, std::uint16_t offset) {
  return static_cast<std::uint16_t>(16 + 16 * channel + offset);
}

struct ModbusWrites {
  RegisterWrites operator()(const OnCommand& c) const { return {{output_register(c.channel, 0), 1}}; }
  RegisterWrites operator()(const OffCommand& c) const { return {{output_register(c.channel, 0), 0}}; }
  RegisterWrites operator()(const LevelCommand& c) const { return {{output_register(c.channel, 1), c.value}}; }
  RegisterWrites operator()(const PulseCommand& c) const {
    // Bit 15 carries the close flag and the lower 15 bits the duration, so at most 32767 ms fit. A
    // 500 ms pulse is 0x81F4 with close set and 0x01F4 without.
    const auto value = static_cast<std::uint16_t>((c.close ? 0x8000 : 0) | (c.duration_ms & 0x7FFF));
    return {{output_register(c.channel, 2), value}};
  }
  RegisterWrites operator()(const ScheduleBeginCommand& c) const {
    // Clears the slots beyond the new schedule.
    RegisterWrites writes;
    // A count of 198 clears slots 198 and 199; a count of 200 or more yields no writes. Slots
    // below the count are left for their own entry commands.
    for (unsigned slot = c.count; slot < kScheduleSlots; ++slot) {
      auto pairs = schedule_register_writes(static_cast<std::uint8_t>(slot), std::nullopt);
      writes.insert(writes.end(), pairs.begin(), pairs.end());
    }
    return writes;
  }
  RegisterWrites operator()(const ScheduleEntryCommand& c) const {
    return schedule_register_writes(c.index, c.entry);
  }
  // Nothing is written for a commit over Modbus. The empty list makes the dispatch succeed at
  // once, so the command is still acknowledged.
  RegisterWrites operator()(const ScheduleCommitCommand&) const { return {}; }
};

// The output point for a BACnet command, with the value to write; or why there is none.
expected<std::pair<const KyzBacnetPoint*, BacnetValue>, LinkError> bacnet_output(const KyzLinkConfig& link,
                                                                                 const WiredCommand& command) {
  const char* object_type = nullptr;
  std::uint8_t channel = 0;
  BacnetValue value;
  if (const auto* on = std::get_if<OnCommand>(&command)) {
    object_type = "binary-output";
    channel = on->channel;
    value = BacnetValue::of_enumerated(1);
  } else if (const auto* off = std::get_if<OffCommand>(&command)) {
    object_type = "binary-output";
    channel = off->channel;
    value = BacnetValue::of_enumerated(0);
  } else if (const auto* level = std::get_if<LevelCommand>(&command)) {
    object_type = "analog-output";
    channel = level->channel;
    value = BacnetValue::of_real(static_cast<float>(level->value));
  } else if (std::holds_alternative<PulseCommand>(command)) {
    return make_unexpected(
        unsupported("output_pulse is not mappable to a BACnet point \u2014 route it over Modbus or LoRa"));
  } else {
    return make_unexpected(
        unsupported("schedule sync has no BACnet point mapping \u2014 route it over Modbus or LoRa"));
  }
  // The first point that matches both channel and object type wins, so a duplicate further down is
  // ignored. The returned pointer refers into the link's configuration, which must outlive its
  // use.
  for (const auto& point : link.bacnet_points) {
    if (point.channel == channel && point.object_type == object_type) return std::pair{&point, value};
  }
  return make_unexpected(unsupported(fmt::format("no {} point configured for channel {}", object_type, channel)));
}

}  // namespace

boost::asio::awaitable<expected<void, LinkError>> dispatch_command(const KyzLinkConfig& link,
                                                                   LinkConnection& connection,
                                                                   const WiredCommand& command) {
  if (auto* modbus = std::get_if<ModbusConnection>(&connection)) {
    // Writes go out in list order and stop at the first failure. Those already made stay in place,
    // so a command of several writes can end half applied.
    for (const auto& [address, value] : std::visit(ModbusWrites{}, command)) {
      if (auto written = co_await write_single_register(*modbus, address, value); !written) co_return written;
    }
    co_return expected<void, LinkError>{};
  }
  const auto output = bacnet_output(link, command);
  if (!output) co_return make_unexpected(output.error());
  const auto type = parse_bacnet_object_type(output->first->object_type);
  if (!type) co_return make_unexpected(type.error());
  co_return co_await write_present_value(std::get<BacnetConnection>(connection), *type, output->first->instance,
                                         output->second);
}

boost::asio::awaitable<StepResult> process_commands(const KyzLinkConfig& link, LinkConnection& connection,
                                                    const controller_link::ControllerLinkBackend& backend) {
  auto fetching = backend.fetch_commands(link.device_id);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    log::warn(kPollerTarget, "command fetch failed", {{"device", link.device_id}, {"error", fetched.error().to_string()}});
    co_return StepResult::Continue;
  }
  for (const auto& leased : *fetched) {
    const std::optional<std::string> token = leased.lease_token;
    auto done = co_await dispatch_command(link, connection, leased.command);
    // Stays empty when the error is neither a device refusal nor an unsupported command, such as a
    // time-out. The controller may then have acted or not, so neither ack nor nack would be true.
    std::optional<CommandOutcome> outcome;
    if (done) {
      log::info(kPollerTarget, "command dispatched", {{"device", link.device_id}, {"command", debug_string(leased.command)}});
      outcome = CommandAck{nlohmann::json{{"transport", edge::to_string(link.transport)}}};
    } else if (const auto& error = done.error(); error.kind == LinkError::Kind::ModbusException) {
      outcome = CommandNack{fmt::format("modbus exception 0x{:02X} (function 0x{:02X})", error.code, error.function)};
    } else if (error.kind == LinkError::Kind::BacnetError) {
      outcome = CommandNack{fmt::format("bacnet error class {} code {}", error.error_class, error.code)};
    } else if (error.kind == LinkError::Kind::UnsupportedCommand) {
      outcome = CommandNack{error.text};
    }
    if (!outcome) {
      // The controller's answer is unknown: the command goes back as pending, never acknowledged,
      // until it has been tried often enough; then it ends, or it would be claimed for ever.
      log::warn(kPollerTarget, "command dispatch transport error",
                {{"device", link.device_id}, {"error", done.error().to_string()}});
      CommandOutcome unknown = CommandPending{done.error().to_string()};
      // Without an attempt count from the back end the command stays pending, however often it has
      // been tried. The nack needs a count that has reached the limit.
      if (leased.attempts && *leased.attempts >= kMaxCommandAttempts) {
        unknown = CommandNack{fmt::format("outcome unknown after {} attempts", kMaxCommandAttempts)};
      }
      auto completing = backend.complete_command(leased.device_id, leased.id, token, std::move(unknown));
      auto completed = co_await std::move(completing);
      if (!completed) {
        log::warn(kPollerTarget, "failed to record transient command error",
                  {{"device", link.device_id}, {"error", completed.error().to_string()}});
      }
      // Reconnects even if recording the outcome failed, since the connection itself is in doubt.
      // Later commands of the batch are not sent over it.
      co_return StepResult::Reconnect;
    }
    auto completing = backend.complete_command(leased.device_id, leased.id, token, std::move(*outcome));
    auto completed = co_await std::move(completing);
    // Stops the batch, so no further command is carried out while outcomes cannot be recorded. The
    // connection is not at fault, hence no reconnect.
    if (!completed) {
      log::warn(kPollerTarget, "failed to record command outcome",
                {{"device", link.device_id}, {"error", completed.error().to_string()}});
      co_return StepResult::Continue;
    }
  }
  co_return StepResult::Continue;
}

}  // namespace vellmor::controller_session
