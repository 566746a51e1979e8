#pragma once

// Pushes to a Kyz controller over BLE: one managed command (a bulk configuration transfer with
// progress events, or frames on the command channel) and a whole schedule as a command-channel
// burst.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/controller_config_push.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/protocol/control_frame.hpp"

namespace vellmor::desktop {

// --- the command channel

// The result that answers a tokenless frame of this opcode (token 0xFFFFFFFF), or none when
// nothing matching came within `timeout` or the stream ended. Other notifications are passed over.
boost::asio::awaitable<std::optional<protocol::CommandResult>> wait_command_result(ble::NotificationStream& stream,
                                                                                   std::uint8_t opcode,
                                                                                   std::chrono::nanoseconds timeout);

// One tokenless frame and, when the controller notifies it in time, its result: "confirmed",
// the result code's name (not accepted), or "delivered" without one. A failed write is the
// sentence "'{command}' write failed: {error}".
boost::asio::awaitable<expected<ble::DeliveryReport, std::string>> deliver_single_exchange(
    const ble::PeripheralHandle& peripheral, ble::Bytes frame, std::string command,
    std::chrono::nanoseconds result_wait);

// The frames one by one, `gap` after each; the first failed write ends the burst, what was
// written stays written. The count written, or the write's error.
boost::asio::awaitable<expected<std::uint64_t, ble::BleError>> write_command_burst(
    const ble::PeripheralHandle& peripheral, const std::vector<ble::Bytes>& frames, std::chrono::milliseconds gap);

// write_command_burst as a delivery: "delivered", or "'{command}' write failed: {error}".
boost::asio::awaitable<expected<ble::DeliveryReport, std::string>> deliver_burst(
    const ble::PeripheralHandle& peripheral, const std::vector<ble::Bytes>& frames, std::string command,
    std::chrono::milliseconds gap);

// --- the schedule

// begin (version, count), one entry frame per entry in order, commit (version, CRC-16/XMODEM of
// the encoded entries); an InvalidPacket error "schedule sync CRC failed: ..." when an entry does
// not encode, "schedule sync encode failed: ..." when a frame does not.
expected<std::vector<ble::Bytes>, ble::BleError> build_schedule_sync_frames(std::uint16_t version,
                                                                            const nlohmann::json& entries);

// `ble_kyz_config_push` and `ble_kyz_push_schedule_sync`. The access token among the arguments is wiped once read.
std::span<const CommandEntry> controller_push_commands();

}  // namespace vellmor::desktop
