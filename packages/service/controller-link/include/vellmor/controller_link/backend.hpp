#pragma once

// What a wired-controller session asks of the outside world: publish telemetry and relayed
// readings, lease queued commands and report how they ended. The back ends the start-up builds
// implement it; the rows in which queued commands arrive are read here.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vellmor/controller_link/telemetry.hpp"
#include "vellmor/controller_link/wired_command.hpp"
#include "vellmor/edge_config/backend.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::protocol {
struct SensorReading;
}
namespace vellmor::ble {
using SensorReading = protocol::SensorReading;
}

namespace vellmor::controller_link {

struct LeasedCommand {
  std::string id;
  std::string device_id;
  std::string lease_token;
  WiredCommand command;
  // How many times the back end has handed the command out, this time included, when it says.
  std::optional<std::uint32_t> attempts = std::nullopt;

  friend bool operator==(const LeasedCommand&, const LeasedCommand&) = default;
};

struct CommandAck {
  nlohmann::json result;
  friend bool operator==(const CommandAck&, const CommandAck&) = default;
};
struct CommandNack {
  std::string reason;
  friend bool operator==(const CommandNack&, const CommandNack&) = default;
};
struct CommandPending {
  std::string reason;
  friend bool operator==(const CommandPending&, const CommandPending&) = default;
};
using CommandOutcome = std::variant<CommandAck, CommandNack, CommandPending>;

// "ack", "nack", "pending".
std::string_view status_word(const CommandOutcome& outcome);

// Shared by every link session; all operations leave the object unchanged, so sessions may call
// them at once. `name` comes from the start-up's view of the back end.
class ControllerLinkBackend : public edge::ControllerLinkBackend {
 public:
  template <class T>
  using Task = boost::asio::awaitable<expected<T, LinkError>>;

  virtual Task<void> publish_telemetry(const TelemetrySnapshot& snapshot) const = 0;
  virtual Task<void> publish_sensor_readings(const std::string& device_id,
                                             const std::vector<ble::SensorReading>& readings) const = 0;
  // Only commands that parse; see `lease_parsed_commands`.
  virtual Task<std::vector<LeasedCommand>> fetch_commands(const std::string& device_id) const = 0;
  virtual Task<void> complete_command(const std::string& device_id, const std::string& command_id,
                                      const std::optional<std::string>& lease_token,
                                      CommandOutcome outcome) const = 0;
};

// A queued command as a back end returns it.
struct CommandRow {
  std::string id;
  std::string device_id;
  nlohmann::json command;
  std::string lease_token;
  std::optional<std::uint32_t> attempts = std::nullopt;  // an object's `attempts`, when a count

  friend bool operator==(const CommandRow&, const CommandRow&) = default;
};

// The readers of the back ends' replies. A row is an object with the four keys (any order, other
// keys ignored, none twice; `attempts` is read when it is a count) or an array of the four values
// in that order. Errors are texts for
// the back end to report.
expected<CommandRow, std::string> parse_command_row(std::string_view body);
// {"commands": [rows]} (no key: no rows), or [[rows]].
expected<std::vector<CommandRow>, std::string> parse_commands_response(std::string_view body);
// {"status": text}, or [text]. The status.
expected<std::string, std::string> parse_completion_row(std::string_view body);

// The rule of every `fetch_commands`: rows that parse become leased commands in their order; a
// row that does not is completed at once as Nack with the parse error's display text and left
// out. A failed completion fails the whole fetch.
boost::asio::awaitable<expected<std::vector<LeasedCommand>, LinkError>> lease_parsed_commands(
    const ControllerLinkBackend& backend, const std::string& device_id, std::vector<CommandRow> rows);

}  // namespace vellmor::controller_link
