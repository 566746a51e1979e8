/*
 * Carries one controller command from its JSON to a typed outcome and keeps the pending-mutation
 * journal in step with the answer. run_wired_execute connects, classifies, reserves a token or
 * transfer id, exchanges the frames and then settles the journal. The session lock and the pending
 * lock are taken in turn, never together, so another caller can get in between the steps. For that
 * reason settling matches the journal entry by token or transfer id again before deleting it. A
 * failed exchange comes back as an error and leaves the entry for a retry.
 */
#include "vellmor/wired_session/execution.hpp"

#include <fmt/format.h>

#include "vellmor/core/controller_result_code.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/command_catalogue.hpp"
#include "vellmor/protocol/config_body.hpp"
#include "vellmor/protocol/control_frame.hpp"
#include "vellmor/protocol/managed_command.hpp"

namespace vellmor::wired_session {
namespace {

using nlohmann::json;
using protocol::CommandEncoding;

constexpr std::string_view transport = "usb_rs485";
constexpr std::uint8_t op_command = 0x10;
constexpr std::uint8_t op_config = 0x11;
// Compared with the first byte of an encoded frame, unlike the two ops above, which name the wired
// request that carries the frame.
constexpr std::uint8_t op_set_time = 0x13;

BleError invalid(std::string text) { return BleError::invalid_packet(std::move(text)); }

// Decides both the Execution class and the use of the command-result decoder in exchange. Keeping
// the two on one test means a command that was given a token also has that token checked in its
// answer.
bool carries_token(CommandEncoding e) {
  return e == CommandEncoding::Output || e == CommandEncoding::ModeSet || e == CommandEncoding::SetTime ||
         e == CommandEncoding::Rs485RoleSet;
}

// The command's catalogue row, once classification has accepted it.
const protocol::CommandSpec* spec_of(const json& command) {
  // A non-object or a type that is not text gives null instead of a throw, so this may run on a
  // command nobody has checked yet.
  if (!command.is_object()) return nullptr;
  auto type = command.find("type");
  if (type == command.end() || !type->is_string()) return nullptr;
  return protocol::find_command_spec(type->get_ref<const std::string&>());
}

// Throws on a missing or non-text type, so call it only after the shape check in
// classify_wired_command.
std::string type_text(const json& command) { return command.at("type").get<std::string>(); }

// settle_transfer compares the stale_version text, so a change to that name must be made there
// too. Status 7 and everything above 8 fall into "apply".
std::string_view ack_status_name(std::uint8_t status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "busy";
    case 2: return "stale_version";
    case 3: return "crc";
    case 4: return "incomplete";
    case 5: return "length";
    case 6: return "opcode";
    case 8: return "transfer_id";
    default: return "apply";
  }
}

// Wipes the encoded frames on every way out of exchange, early error returns included.
struct WipedFrames {
  std::vector<std::vector<std::uint8_t>> frames;
  ~WipedFrames() {
    for (auto& f : frames) crypto::secure_wipe(f);
  }
};

// The caller holds the session lock. Frames go out one at a time, each after the reply to the one
// before, and only the last reply is decoded.
Result<WiredCommandOutcome> exchange(UsbRs485Session& session, const json& command, std::uint8_t transfer_id,
                                     std::optional<std::uint32_t> token) {
  const auto* spec = spec_of(command);
  if (spec == nullptr) return make_unexpected(invalid("Controller command has no type"));
  WipedFrames encoded;
  auto frames = protocol::encode_managed_command(command, transport, transfer_id, token);
  if (!frames) return make_unexpected(invalid(frames.error()));
  // Moving hands over the buffers themselves, so no second copy of the frames is left unwiped.
  encoded.frames = std::move(*frames);
  const std::uint8_t op = spec->encoding == CommandEncoding::Bulk ? op_config : op_command;
  std::vector<std::uint8_t> terminal;
  for (std::size_t i = 0; i < encoded.frames.size(); ++i) {
    auto reply = wired_request(session, op, encoded.frames[i]);
    if (!reply) return make_unexpected(std::move(reply.error()));
    // With three frames, the replies to the first two must be empty and the third is the terminal
    // answer. Data that comes early stops the sending at once.
    if (i + 1 < encoded.frames.size()) {
      if (!reply->empty())
        return make_unexpected(invalid(fmt::format("wired '{}' returned data before its terminal frame", spec->name)));
    } else {
      terminal = std::move(*reply);
    }
  }
  // Declared after terminal, so it is destroyed first and wipes the bytes while they still exist.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { crypto::secure_wipe(bytes); }
  } wipe_terminal{terminal};

  if (carries_token(spec->encoding)) {
    auto result = protocol::decode_command_result(terminal);
    if (!result) return make_unexpected(invalid("Controller command result: " + result.error().to_string()));
    const auto& first = encoded.frames.front();
    // The result must echo byte 1 of the frame as its channel, except for a set-time frame, where
    // it must give 0.
    const std::uint8_t channel = first[0] == op_set_time ? 0 : first[1];
    // A mismatch is returned as an error, not as a refusal, so settle_execution keeps the journal
    // entry. A missing token is compared as 0.
    if (result->token != token.value_or(0) || result->op != first[0] || result->channel != channel)
      return make_unexpected(invalid("wired execution result does not match token/op/channel of its request"));
    const core::ControllerResultCode code(result->code);
    // Confirmed means that the controller answered, accepted that it agreed. A refusal is
    // therefore confirmed but not accepted, and unless it is COMMAND_BUSY it settles the journal
    // just as a success does.
    ExecutionOutcome outcome{result->token, result->op, result->channel, true, code.is_success(), std::nullopt};
    if (auto name = code.name()) outcome.reason = std::string(*name);
    return WiredCommandOutcome(std::move(outcome));
  }
  if (spec->encoding == CommandEncoding::Bulk) {
    auto ack = decode_wired_config_ack(terminal, transfer_id);
    if (!ack) return make_unexpected(std::move(ack.error()));
    return WiredCommandOutcome(std::move(*ack));
  }
  return make_unexpected(invalid(fmt::format("wired '{}' has no typed terminal result decoder", spec->name)));
}

// False for an error, for an execution outcome and for an acknowledgement of another transfer; in
// these cases the journal is left alone.
bool confirmed_ack_for(const Result<WiredCommandOutcome>& outcome, std::uint8_t transfer_id) {
  if (!outcome) return false;
  const auto* t = std::get_if<TransferOutcome>(&*outcome);
  return t && t->confirmed && t->transfer_id == transfer_id;
}

}  // namespace

Result<WiredMutationClass> classify_wired_command(const json& command) {
  // The const operator[] of nlohmann must not be used on an absent key, so contains has to come
  // first.
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    return make_unexpected(invalid("Controller command has no type"));
  const auto* spec = spec_of(command);
  if (spec == nullptr) return make_unexpected(invalid(fmt::format("'{}' is not a Controller command", type_text(command))));
  WiredMutationClass cls;
  if (carries_token(spec->encoding)) {
    cls.kind = MutationKind::Execution;
  } else if (spec->encoding == CommandEncoding::Bulk) {
    cls.kind = MutationKind::Transfer;
    auto version = protocol::requested_config_version(command);
    if (!version) return make_unexpected(invalid(version.error()));
    // Version 0 leaves the field empty, and settle_transfer then never reports the transfer as
    // recovered.
    if (*version != 0) cls.requested_version = *version;
    auto body = protocol::encode_config_body(command, std::nullopt);
    if (!body) return make_unexpected(invalid(body.error()));
    cls.canonical_body = std::move(*body);
  }
  // Token 1 and transfer id 1 only fill the places of the real values. The trial makes a command
  // that can't be encoded fail before anything is journaled or sent.
  auto trial = protocol::encode_managed_command(command, transport, 1,
                                                cls.kind == MutationKind::Execution ? std::optional<std::uint32_t>(1)
                                                                                    : std::nullopt);
  if (!trial) return make_unexpected(invalid(trial.error()));
  for (auto& frame : *trial) crypto::secure_wipe(frame);
  return cls;
}

Result<TransferOutcome> decode_wired_config_ack(std::span<const std::uint8_t> reply, std::uint8_t transfer_id) {
  auto ack = protocol::decode_transfer_ack(reply);
  if (!ack) return make_unexpected(invalid("invalid wired config ACK: " + ack.error().to_string()));
  if (ack->transfer_id != transfer_id)
    return make_unexpected(
        invalid(fmt::format("wired ACK transfer {} does not match request {}", ack->transfer_id, transfer_id)));
  // The acknowledgement's value becomes the applied version, and only status 0 is accepted.
  // Recovered starts false because only settle_transfer knows whether this was a retry.
  return TransferOutcome{ack->transfer_id, ack->detail, std::string(ack_status_name(ack->status)), ack->value, true,
                         ack->status == 0, false};
}

Result<WiredCommandOutcome> execute_wired_command(SessionSlot& slot, const UsbRs485Target& target, const json& command,
                                                  std::uint8_t transfer_id, std::optional<std::uint32_t> token,
                                                  const SessionSettings& settings) {
  // Held until return: the session pointer below refers to the session in the slot, and no other
  // exchange may come between this command's frames.
  auto lock = lock_session_slot(slot);
  if (!lock) return make_unexpected(std::move(lock.error()));
  auto session = acquire_usb_rs485_session(slot, target, settings);
  if (!session) return make_unexpected(std::move(session.error()));
  auto outcome = exchange(**session, command, transfer_id, token);
  // Runs while the lock is still held, so the next caller can't pick up a session that this error
  // made invalid.
  if (!outcome) drop_invalid_session(slot, outcome.error());
  return outcome;
}

Result<WiredCommandOutcome> settle_execution(PendingCommandState& locked, std::uint32_t token,
                                             Result<WiredCommandOutcome> outcome, const SessionSettings& settings) {
  if (!outcome) return outcome;
  const auto* e = std::get_if<ExecutionOutcome>(&*outcome);
  // An empty reason is not equal to the text, so an answer whose code has no name goes on to clear
  // the entry.
  if (!e || !e->confirmed || e->reason == "COMMAND_BUSY") return outcome;
  // The pending lock was free during the exchange, so the journal may by now be empty or hold
  // another mutation; only the entry with this token may go.
  const auto* pending = locked.journal ? std::get_if<PendingExecution>(&*locked.journal) : nullptr;
  if (!pending || pending->command_token != token) return outcome;
  // The keyring goes first. If its delete fails, the copy in memory stays and both still hold the
  // mutation.
  if (auto cleared = clear_pending_mutation(settings); !cleared) return make_unexpected(std::move(cleared.error()));
  locked.journal.reset();
  return outcome;
}

Result<WiredCommandOutcome> settle_transfer(PendingCommandState& locked, const TransferReservation& reservation,
                                            Result<WiredCommandOutcome> outcome, const SessionSettings& settings) {
  if (!confirmed_ack_for(outcome, reservation.transfer_id)) return outcome;
  // A reference into outcome, so the changes below reach the caller.
  auto& ack = std::get<TransferOutcome>(*outcome);
  // An earlier attempt had been applied when the retry finds the requested version in place.
  if (reservation.reused && reservation.requested_version && ack.status == "stale_version" &&
      ack.applied_version == *reservation.requested_version) {
    // Example: version 7 was applied but its answer was lost. The retry gets stale_version with
    // applied version 7 and counts as accepted. On a first attempt the same answer stays a
    // refusal.
    ack.accepted = true;
    ack.recovered = true;
  }
  const auto* pending = locked.journal ? std::get_if<PendingTransfer>(&*locked.journal) : nullptr;
  if (!pending || pending->transfer_id != reservation.transfer_id) return outcome;
  if (auto cleared = clear_pending_mutation(settings); !cleared) return make_unexpected(std::move(cleared.error()));
  locked.journal.reset();
  return outcome;
}

Result<WiredCommandOutcome> run_wired_execute(const UsbRs485Target& target, const json& command, SessionSlot& slot,
                                              PendingCommandState& pending, const SessionSettings& settings) {
  {
    // Connecting comes first so that an unreachable controller fails before a journal entry is
    // made. The session stays cached for the exchange below, which takes the lock again.
    auto lock = lock_session_slot(slot);
    if (!lock) return make_unexpected(std::move(lock.error()));
    auto session = acquire_usb_rs485_session(slot, target, settings);
    if (!session) return make_unexpected(std::move(session.error()));
  }
  auto cls = classify_wired_command(command);
  if (!cls) return make_unexpected(std::move(cls.error()));

  std::optional<std::uint32_t> token;
  TransferReservation reservation;
  {
    auto lock = lock_pending_state(pending);
    if (!lock) return make_unexpected(std::move(lock.error()));
    // After a restart the copy in memory is empty, so the stored mutation must be loaded before
    // the reservations and the read-only check consult it.
    if (auto loaded = load_pending_mutation(pending, settings); !loaded) return make_unexpected(std::move(loaded.error()));
    if (cls->kind == MutationKind::Execution) {
      // Reserved before sending, so that a lost answer still has a journal entry to be matched and
      // retried.
      auto reserved = reserve_execution_token(pending, target.device_id, target.serial_number, command, settings);
      if (!reserved) return make_unexpected(std::move(reserved.error()));
      token = *reserved;
    } else if (cls->kind == MutationKind::Transfer) {
      auto reserved = reserve_transfer_id(pending, target.device_id, target.serial_number, command,
                                          cls->canonical_body, cls->requested_version, settings);
      if (!reserved) return make_unexpected(std::move(reserved.error()));
      reservation = *reserved;
    } else if (auto allowed = check_read_only_allowed(pending); !allowed) {
      return make_unexpected(std::move(allowed.error()));
    }
  }

  // Runs without the pending lock, as the exchange can block for long. A read-only command goes
  // out with transfer id 0 and no token.
  auto outcome = execute_wired_command(slot, target, command, reservation.transfer_id, token, settings);
  if (cls->kind == MutationKind::ReadOnly) return outcome;
  auto lock = lock_pending_state(pending);
  // If this lock fails the caller loses the answer, but the journal entry stays and the same
  // command can be retried.
  if (!lock) return make_unexpected(std::move(lock.error()));
  // The token is set whenever the class is Execution, so it can be read without a check.
  if (cls->kind == MutationKind::Execution) return settle_execution(pending, *token, std::move(outcome), settings);
  return settle_transfer(pending, reservation, std::move(outcome), settings);
}

nlohmann::ordered_json outcome_json(const WiredCommandOutcome& outcome) {
  nlohmann::ordered_json out;
  if (const auto* e = std::get_if<ExecutionOutcome>(&outcome)) {
    out["kind"] = "execution";
    out["confirmed"] = e->confirmed;
    out["accepted"] = e->accepted;
    out["commandToken"] = e->command_token;
    out["commandOp"] = e->op;
    out["channel"] = e->channel;
    // The key is written in both cases, as null when the result code has no name.
    if (e->reason) out["reason"] = *e->reason;
    else out["reason"] = nullptr;
    return out;
  }
  const auto& t = std::get<TransferOutcome>(outcome);
  out["kind"] = "transfer";
  out["confirmed"] = t.confirmed;
  out["accepted"] = t.accepted;
  out["recovered"] = t.recovered;
  out["transferId"] = t.transfer_id;
  out["status"] = t.status;
  out["detail"] = t.detail;
  out["appliedVersion"] = t.applied_version;
  return out;
}

}  // namespace vellmor::wired_session
