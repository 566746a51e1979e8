#pragma once

// One managed command over the cached USB-RS485 session: its class (journaled mutation or not),
// its frames, the controller's terminal answer, and the journal around it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/wired_session/journal.hpp"
#include "vellmor/wired_session/session.hpp"

namespace vellmor::wired_session {

enum class MutationKind : std::uint8_t { Execution, Transfer, ReadOnly };

struct WiredMutationClass {
  MutationKind kind = MutationKind::ReadOnly;
  // Transfer only: the configuration body as the wired encoder sends it, and the version the
  // command asks for (none for 0).
  std::vector<std::uint8_t> canonical_body;
  std::optional<std::uint32_t> requested_version;
};

struct ExecutionOutcome {
  std::uint32_t command_token = 0;
  std::uint8_t op = 0;
  std::uint8_t channel = 0;
  bool confirmed = true;
  bool accepted = false;
  std::optional<std::string> reason;
};

struct TransferOutcome {
  std::uint8_t transfer_id = 0;
  std::uint8_t detail = 0;
  std::string status;
  std::uint32_t applied_version = 0;
  bool confirmed = true;
  bool accepted = false;
  bool recovered = false;
};

using WiredCommandOutcome = std::variant<ExecutionOutcome, TransferOutcome>;

// Pure: encodes the command as a trial and drops the frames.
Result<WiredMutationClass> classify_wired_command(const nlohmann::json& command);
Result<TransferOutcome> decode_wired_config_ack(std::span<const std::uint8_t> reply, std::uint8_t transfer_id);
// `token` is given exactly for the Execution class.
Result<WiredCommandOutcome> execute_wired_command(SessionSlot& slot, const UsbRs485Target& target,
                                                  const nlohmann::json& command, std::uint8_t transfer_id,
                                                  std::optional<std::uint32_t> token, const SessionSettings& settings);
// The blocking work of the execute command.
Result<WiredCommandOutcome> run_wired_execute(const UsbRs485Target& target, const nlohmann::json& command,
                                              SessionSlot& slot, PendingCommandState& pending,
                                              const SessionSettings& settings);

nlohmann::ordered_json outcome_json(const WiredCommandOutcome& outcome);

}  // namespace vellmor::wired_session

namespace vellmor::wired_session {

// After the exchange, with the pending state locked: a confirmed answer to the journaled
// mutation deletes the entry; an error, COMMAND_BUSY or an unmatched answer keeps it. A failed
// delete replaces the outcome.
Result<WiredCommandOutcome> settle_execution(PendingCommandState& locked, std::uint32_t token,
                                             Result<WiredCommandOutcome> outcome, const SessionSettings& settings);
Result<WiredCommandOutcome> settle_transfer(PendingCommandState& locked, const TransferReservation& reservation,
                                            Result<WiredCommandOutcome> outcome, const SessionSettings& settings);

}  // namespace vellmor::wired_session
