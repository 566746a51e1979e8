#pragma once

// The pending-mutation journal: the one wired mutation whose outcome is unknown, kept in the
// system keyring so that it survives a restart, and the rule that only that exact mutation may
// be sent again until the controller has answered it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/wired_session/session.hpp"

namespace vellmor::wired_session {

inline constexpr std::string_view pending_mutation_service = "app.vellmor.desktop.kyz-pending-mutation";
inline constexpr std::string_view pending_mutation_account = "active";
inline constexpr std::size_t max_journal_bytes = 65'536;
inline constexpr std::string_view unknown_outcome_refusal =
    "A previous controller command has an unknown outcome. Retry that exact command before sending a different "
    "mutation.";

struct PendingExecution {
  std::string device_id;
  std::uint64_t serial_number = 0;
  nlohmann::json command;
  std::uint32_t command_token = 0;
};

struct PendingTransfer {
  std::string device_id;
  std::uint64_t serial_number = 0;
  nlohmann::json command;
  std::vector<std::uint8_t> canonical_body;
  std::uint8_t transfer_id = 0;
  std::optional<std::uint32_t> requested_version;
};

using PendingSemanticMutation = std::variant<PendingExecution, PendingTransfer>;

// The in-memory copy, changed only after the keyring agreed. Its lock is held across keyring
// calls; a holder that left by an exception marks it broken.
struct PendingCommandState {
  std::mutex mutex;
  bool broken = false;
  std::optional<PendingSemanticMutation> journal;
  bool loaded = false;
};

struct TransferReservation {
  std::optional<std::uint32_t> requested_version;
  bool reused = false;
  std::uint8_t transfer_id = 0;
};

// Commands compared as the strict reader's values: integers exactly, fractions by value, an
// integer never equal to a fraction, objects as key sets in any order. nlohmann's operator==
// takes 1 and 1.0 for equal.
bool same_command(const nlohmann::json& a, const nlohmann::json& b);

Result<void> validate_wired_target(std::string_view device_id, std::uint64_t serial_number);

using PendingLock = PoisonLock<PendingCommandState>;

Result<PendingLock> lock_pending_state(PendingCommandState& state);

// The rest take the state with its lock held.
Result<void> load_pending_mutation(PendingCommandState& locked, const SessionSettings& settings);
Result<void> persist_pending_mutation(const PendingSemanticMutation& mutation, const SessionSettings& settings);
Result<void> clear_pending_mutation(const SessionSettings& settings);
Result<std::uint32_t> reserve_execution_token(PendingCommandState& locked, std::string_view device_id,
                                              std::uint64_t serial_number, const nlohmann::json& command,
                                              const SessionSettings& settings);
Result<TransferReservation> reserve_transfer_id(PendingCommandState& locked, std::string_view device_id,
                                                std::uint64_t serial_number, const nlohmann::json& command,
                                                const std::vector<std::uint8_t>& canonical_body,
                                                std::optional<std::uint32_t> requested_version,
                                                const SessionSettings& settings);
Result<void> check_read_only_allowed(const PendingCommandState& locked);

// The stored form, keys in their order.
std::string journal_text(const PendingSemanticMutation& mutation);

}  // namespace vellmor::wired_session
