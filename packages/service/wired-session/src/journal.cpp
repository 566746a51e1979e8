/*
 * Keeps one unfinished controller mutation in a keychain entry, so that the same command can be
 * repeated with the same token or transfer id while a different one is refused.
 * load_pending_mutation fills the shared PendingCommandState from the stored JSON. The reserve
 * functions then either reuse that entry or draw a new number, store it, and only afterwards copy
 * it into the state. They look at the in-memory journal alone, so a successful load under the lock
 * from lock_pending_state has to come first. clear_pending_mutation removes the stored entry but
 * has no access to the state object.
 */
#include "vellmor/wired_session/journal.hpp"

#include <algorithm>
#include <limits>

#include "vellmor/core/device_kind.hpp"
#include "vellmor/crypto/random.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/wired_session/execution.hpp"

namespace vellmor::wired_session {
namespace {

using nlohmann::json;

BleError config(std::string text) { return BleError::config(std::move(text)); }
// Shared by the parse, shape and consistency checks, so the text alone does not tell which of them
// failed.
BleError journal_invalid() { return config("the controller pending-mutation journal is invalid"); }
// Returned when a pending entry does not match the new request, and by check_read_only_allowed for
// any pending entry.
BleError refusal() { return BleError::invalid_packet(std::string(unknown_outcome_refusal)); }

Result<keyring::Entry> open_entry(const SessionSettings& settings) {
  auto entry = keyring::Entry::open(std::string(pending_mutation_service), std::string(pending_mutation_account),
                                    settings.keyring);
  if (!entry) return make_unexpected(config("cannot open the controller pending-mutation keychain: " + entry.error().message));
  return std::move(*entry);
}

// Integers of either signedness, compared exactly.
bool same_integer(const json& a, const json& b) {
  // JSON integers carry a signed or an unsigned type depending on how they were made, so the same
  // number can arrive as either. Equal signedness is compared directly; the mixed case follows
  // below.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const json& u = a.is_number_unsigned() ? a : b;
  const json& s = a.is_number_unsigned() ? b : a;
  // The sign test must come before the cast: a signed -1 would otherwise turn into
  // 18446744073709551615 and equal that unsigned value. Signed 5 and unsigned 5 do match.
  return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
}

// Accepts a non-negative integer of either JSON integer type. Floats, negatives and non-numbers
// give nullopt, so 7 is accepted while 7.0 and -7 are not.
std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The stored entry's fields by their types; anything else is an invalid journal.
std::optional<PendingSemanticMutation> mutation_from(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  // Yields null for an absent key, which lets required and optional fields go through the same
  // lookup.
  auto field = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* kind = field("kind");
  const json* device_id = field("device_id");
  const json* serial = field("serial_number");
  const json* command = field("command");
  // These four fields are common to both kinds. The command is taken in whatever JSON shape it
  // has, because check_class judges its content later.
  if (!kind || !kind->is_string() || !device_id || !device_id->is_string() || !serial || !command) return std::nullopt;
  auto serial_number = unsigned_of(*serial);
  if (!serial_number) return std::nullopt;
  if (*kind == "execution") {
    const json* token = field("command_token");
    auto value = token ? unsigned_of(*token) : std::nullopt;
    // The range is tested on the 64-bit value before narrowing; 4294967296 would otherwise be cut
    // to token 0.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return PendingExecution{device_id->get<std::string>(), *serial_number, *command, static_cast<std::uint32_t>(*value)};
  }
  if (*kind != "transfer") return std::nullopt;
  const json* body = field("canonical_body");
  const json* transfer_id = field("transfer_id");
  const json* version = field("requested_version");
  if (!body || !body->is_array() || !transfer_id) return std::nullopt;
  PendingTransfer t{device_id->get<std::string>(), *serial_number, *command, {}, 0, std::nullopt};
  for (const auto& b : *body) {
    auto byte = unsigned_of(b);
    // One element outside 0 to 255 rejects the whole entry, so a body is never restored in part.
    if (!byte || *byte > 255) return std::nullopt;
    t.canonical_body.push_back(static_cast<std::uint8_t>(*byte));
  }
  auto id = unsigned_of(*transfer_id);
  if (!id || *id > 255) return std::nullopt;
  t.transfer_id = static_cast<std::uint8_t>(*id);
  // The version is optional: an absent key and an explicit null both leave it empty. journal_text
  // writes the null form.
  if (version && !version->is_null()) {
    auto v = unsigned_of(*version);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    t.requested_version = static_cast<std::uint32_t>(*v);
  }
  return t;
}

// Returns a reference into the variant, so it is valid only as long as the mutation itself lives
// and keeps its value.
const std::string& device_of(const PendingSemanticMutation& m) {
  return std::visit([](const auto& e) -> const std::string& { return e.device_id; }, m);
}
std::uint64_t serial_of(const PendingSemanticMutation& m) {
  return std::visit([](const auto& e) { return e.serial_number; }, m);
}
const json& command_of(const PendingSemanticMutation& m) {
  return std::visit([](const auto& e) -> const json& { return e.command; }, m);
}

// The stored command must still classify as the entry says.
Result<void> check_class(const PendingSemanticMutation& m) {
  // Classifies the stored command again and compares the result with the stored fields. An entry
  // whose command and derived data disagree is refused instead of being resumed.
  auto classified = classify_wired_command(command_of(m));
  if (!classified) return make_unexpected(std::move(classified.error()));
  if (const auto* e = std::get_if<PendingExecution>(&m)) {
    // Zero is not a usable token: reserve_execution_token redraws it, so a stored zero cannot have
    // come from there.
    if (classified->kind != MutationKind::Execution || e->command_token == 0) return make_unexpected(journal_invalid());
    return {};
  }
  const auto& t = std::get<PendingTransfer>(m);
  // The body and version are derived from the command, so both must come out exactly as stored. A
  // changed classification rule therefore makes an older transfer entry invalid.
  if (classified->kind != MutationKind::Transfer || classified->canonical_body != t.canonical_body ||
      classified->requested_version != t.requested_version)
    return make_unexpected(journal_invalid());
  return {};
}

// Returns null both for a command that is not an object and for one without a "type" key;
// reserve_transfer_id treats the two alike.
const json* type_of(const json& command) {
  if (!command.is_object()) return nullptr;
  auto it = command.find("type");
  return it == command.end() ? nullptr : &*it;
}

}  // namespace

// Structural equality that is stricter than the JSON library's operator== on numbers: integer 1
// and float 1.0 differ here, while signed 1 and unsigned 1 are equal. Recursion carries this rule
// into arrays and objects.
bool same_command(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    return same_integer(a, b);
  }
  // Numbers were settled above, because a signed and an unsigned integer have different type tags
  // and would fail this test even when equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array:
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_command);
    case json::value_t::object:
      // With equal sizes and every key of a found in b, b cannot hold an extra key, so one pass is
      // enough. Key order plays no part.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_command(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

// Accepts an id of 1 to 128 ASCII letters, digits, underscores or hyphens, and a serial of at most
// 4294967295. The explicit ranges keep the result independent of the locale.
Result<void> validate_wired_target(std::string_view device_id, std::uint64_t serial_number) {
  const bool valid_id = !device_id.empty() && device_id.size() <= 128 &&
                        std::all_of(device_id.begin(), device_id.end(), [](char c) {
                          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '_' || c == '-';
                        });
  if (!valid_id) return make_unexpected(config("Controller identity is invalid"));
  if (serial_number > std::numeric_limits<std::uint32_t>::max()) return make_unexpected(config("Controller serial is invalid"));
  return {};
}

// Reads the broken flag only after taking the lock. On success the lock moves to the caller, who
// must hold it for as long as the state is used.
Result<PendingLock> lock_pending_state(PendingCommandState& state) {
  PendingLock lock(state);
  if (state.broken) return make_unexpected(BleError::invalid_packet("USB-RS485 pending command state is unavailable"));
  return lock;
}

// Writes the form that mutation_from reads back, so key names and value types must stay in step
// between the two. The ordered document keeps the keys in the order they are set here.
std::string journal_text(const PendingSemanticMutation& mutation) {
  nlohmann::ordered_json out;
  if (const auto* e = std::get_if<PendingExecution>(&mutation)) {
    out["kind"] = "execution";
    out["device_id"] = e->device_id;
    out["serial_number"] = e->serial_number;
    out["command"] = e->command;
    out["command_token"] = e->command_token;
  } else {
    const auto& t = std::get<PendingTransfer>(mutation);
    out["kind"] = "transfer";
    out["device_id"] = t.device_id;
    out["serial_number"] = t.serial_number;
    out["command"] = t.command;
    // A byte vector becomes a JSON array of numbers, for example [1,255], which is the array form
    // mutation_from requires.
    out["canonical_body"] = t.canonical_body;
    out["transfer_id"] = t.transfer_id;
    if (t.requested_version) out["requested_version"] = *t.requested_version;
    else out["requested_version"] = nullptr;
  }
  return out.dump();
}

// Loads the stored entry at most once per state object. The loaded flag is set only for an
// accepted entry or a missing one; after any other outcome the next call reads the keychain again,
// so an invalid journal keeps failing instead of passing as empty.
Result<void> load_pending_mutation(PendingCommandState& locked, const SessionSettings& settings) {
  if (locked.loaded) return {};
  auto entry = open_entry(settings);
  if (!entry) return make_unexpected(std::move(entry.error()));
  auto secret = entry->read_secret();
  if (!secret) {
    // No stored entry is the normal idle state: nothing is pending, and remembering that avoids
    // another keychain read.
    if (secret.error().kind == keyring::KeyringError::Kind::NoEntry) {
      locked.journal.reset();
      locked.loaded = true;
      return {};
    }
    return make_unexpected(config("cannot load the controller pending-mutation journal: " + secret.error().message));
  }
  // The size is bounded before the text is copied and parsed, with the same limit that
  // persist_pending_mutation applies when writing.
  if (secret->empty() || secret->size() > max_journal_bytes) return make_unexpected(journal_invalid());
  std::string text(reinterpret_cast<const char*>(secret->bytes().data()), secret->size());
  // The bytes now live in text, so the keychain buffer is wiped at once. The text is wiped right
  // after parsing and before the result is checked, which covers a failed parse too.
  secret->wipe();
  auto parsed = vellmor::json::parse_strict(text);
  crypto::secure_wipe(text);
  if (!parsed) return make_unexpected(journal_invalid());
  auto mutation = mutation_from(*parsed);
  if (!mutation) return make_unexpected(journal_invalid());
  // This check has to precede the name comparison, because it proves that the serial fits the
  // 32-bit cast made there.
  if (auto valid = validate_wired_target(device_of(*mutation), serial_of(*mutation)); !valid) return valid;
  if (device_of(*mutation) != core::controller_advertised_name(static_cast<std::uint32_t>(serial_of(*mutation))))
    return make_unexpected(journal_invalid());
  if (auto fits = check_class(*mutation); !fits) return fits;
  // State changes only here, after the checks have passed; an error above leaves both the journal
  // and the loaded flag as they were.
  locked.journal = std::move(*mutation);
  locked.loaded = true;
  return {};
}

// Stores the entry without changing any in-memory state. The branches fall through to one exit, so
// the serialized text is wiped on failure as well as on success.
Result<void> persist_pending_mutation(const PendingSemanticMutation& mutation, const SessionSettings& settings) {
  std::string text = journal_text(mutation);
  // A default result means success; it survives only if none of the failure branches below is
  // taken.
  Result<void> result;
  if (text.size() > max_journal_bytes) {
    result = make_unexpected(config("the controller pending-mutation journal is too large"));
  } else if (auto entry = open_entry(settings); !entry) {
    result = make_unexpected(std::move(entry.error()));
  } else if (auto stored = entry->store_secret(
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
             !stored) {
    result = make_unexpected(config("cannot persist the controller pending-mutation journal: " + stored.error().message));
  }
  crypto::secure_wipe(text);
  return result;
}

// Deleting an entry that does not exist counts as success, so the call can be repeated. A caller
// holding a PendingCommandState must reset its journal as well, or the reserve functions will go
// on seeing the old entry.
Result<void> clear_pending_mutation(const SessionSettings& settings) {
  auto entry = open_entry(settings);
  if (!entry) return make_unexpected(std::move(entry.error()));
  auto deleted = entry->delete_secret();
  if (!deleted && deleted.error().kind != keyring::KeyringError::Kind::NoEntry)
    return make_unexpected(config("cannot clear the controller pending-mutation journal: " + deleted.error().message));
  return {};
}

Result<std::uint32_t> reserve_execution_token(PendingCommandState& locked, std::string_view device_id,
                                              std::uint64_t serial_number, const json& command,
                                              const SessionSettings& settings) {
  if (locked.journal) {
    const auto* e = std::get_if<PendingExecution>(&*locked.journal);
    // A repeat must match in device, serial and full command to get its old token back. Any other
    // request is refused while the entry is pending, including one that follows a pending
    // transfer.
    if (e && e->device_id == device_id && e->serial_number == serial_number && same_command(e->command, command))
      return e->command_token;
    return make_unexpected(refusal());
  }
  std::uint32_t token = 0;
  do {
    auto drawn = crypto::random_u32();
    if (!drawn) return make_unexpected(config("cannot draw a command token: " + std::string(crypto::to_string(drawn.error()))));
    token = *drawn;
  } while (token == 0 || token >= 0xFFFFFFFEu);
  PendingSemanticMutation entry = PendingExecution{std::string(device_id), serial_number, command, token};
  // Storing comes before the token is handed out, so a token the caller receives is already in the
  // keychain. If storing fails, the in-memory journal stays empty.
  if (auto persisted = persist_pending_mutation(entry, settings); !persisted) return make_unexpected(std::move(persisted.error()));
  locked.journal = std::move(entry);
  return token;
}

// Works like reserve_execution_token, but a match is decided by the command type, canonical body
// and requested version. Other differences between the two commands do not matter as long as those
// three agree.
Result<TransferReservation> reserve_transfer_id(PendingCommandState& locked, std::string_view device_id,
                                                std::uint64_t serial_number, const json& command,
                                                const std::vector<std::uint8_t>& canonical_body,
                                                std::optional<std::uint32_t> requested_version,
                                                const SessionSettings& settings) {
  if (locked.journal) {
    const auto* t = std::get_if<PendingTransfer>(&*locked.journal);
    if (t && t->device_id == device_id && t->serial_number == serial_number) {
      const json* stored_type = type_of(t->command);
      const json* new_type = type_of(command);
      // Two commands that both lack a type count as the same type; one with and one without do
      // not.
      const bool same_type = (!stored_type && !new_type) ||
                             (stored_type && new_type && same_command(*stored_type, *new_type));
      if (same_type && t->canonical_body == canonical_body && t->requested_version == requested_version)
        return TransferReservation{requested_version, true, t->transfer_id};
    }
    return make_unexpected(refusal());
  }
  // Four bytes are drawn and the first becomes the id. Unlike an execution token, any value from 0
  // to 255 is allowed.
  std::array<std::uint8_t, 4> drawn{};
  if (auto filled = crypto::fill_random(drawn); !filled)
    return make_unexpected(config("cannot draw a transfer id: " + std::string(crypto::to_string(filled.error()))));
  PendingSemanticMutation entry =
      PendingTransfer{std::string(device_id), serial_number, command, canonical_body, drawn[0], requested_version};
  if (auto persisted = persist_pending_mutation(entry, settings); !persisted) return make_unexpected(std::move(persisted.error()));
  locked.journal = std::move(entry);
  return TransferReservation{requested_version, false, drawn[0]};
}

Result<void> check_read_only_allowed(const PendingCommandState& locked) {
  if (locked.journal) return make_unexpected(refusal());
  return {};
}

}  // namespace vellmor::wired_session
