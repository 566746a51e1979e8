/*
 * Turns the back ends' JSON replies into rows, and rows into leased commands. Each reply is first
 * parsed strictly, with a predicate that picks the objects in which a repeated key is an error;
 * then its shape is checked, as an object or as an array by position. Command payloads stay raw
 * JSON through that stage and are interpreted only when rows are leased, so a bad command is
 * refused on its own while a malformed row fails the whole reply. Nothing is kept between calls.
 */
#include "vellmor/controller_link/backend.hpp"

#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "vellmor/json/strict_reader.hpp"

namespace vellmor::controller_link {
namespace {

using nlohmann::json;

// The order is that of the array form too: row_from reads both forms by these indexes, so moving a
// name here means changing the indexes there.
constexpr std::array<const char*, 4> kRowFields = {"id", "device_id", "command", "lease_token"};

// Outside input: strict, but repeated keys are refused only where they would name a field twice
// (the rows and the reply objects); elsewhere, inside a command payload, the last one holds.
expected<json, std::string> read_reply(std::string_view body, const std::function<bool(std::string_view)>& rows_at) {
  vellmor::json::StrictOptions options;
  options.refuse_duplicates_in = rows_at;
  auto parsed = vellmor::json::parse_strict(body, options);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    // The reader names the key as 'key'; the reply names it as a field.
    if (message.rfind("duplicate key '", 0) == 0 && message.size() > 16) {
      // The prefix is 15 characters long and the closing quote one more: "duplicate key 'id'" has
      // 18, so 2 characters from position 15 give "id". An empty key has nothing to cut out and
      // takes the general message below.
      return make_unexpected(fmt::format("duplicate field `{}`", message.substr(15, message.size() - 16)));
    }
    return make_unexpected(parsed.error().to_string());
  }
  return std::move(*parsed);
}

expected<std::string, std::string> string_field(const json& value, std::string_view field) {
  if (!value.is_string()) return make_unexpected(fmt::format("invalid type: expected a string for field `{}`", field));
  return value.get<std::string>();
}

expected<CommandRow, std::string> row_from(const json& value) {
  // Points into `value`, so both forms share the checks that follow. Every entry is set by then,
  // because a wrong length or an absent key has already returned.
  std::array<const json*, 4> found{};
  if (value.is_array()) {
    if (value.size() != 4) {
      return make_unexpected(fmt::format("invalid length {}, expected struct CommandRow with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < 4; ++i) found[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto it = value.find(kRowFields[i]);
      if (it == value.end()) return make_unexpected(fmt::format("missing field `{}`", kRowFields[i]));
      found[i] = &*it;
    }
  } else {
    return make_unexpected(std::string("invalid type: expected struct CommandRow"));
  }
  CommandRow row;
  auto id = string_field(*found[0], "id");
  if (!id) return make_unexpected(id.error());
  auto device_id = string_field(*found[1], "device_id");
  if (!device_id) return make_unexpected(device_id.error());
  auto lease_token = string_field(*found[3], "lease_token");
  if (!lease_token) return make_unexpected(lease_token.error());
  row.id = std::move(*id);
  row.device_id = std::move(*device_id);
  // Copied as it stands, null included; parse_command_payload judges it later.
  row.command = *found[2];
  row.lease_token = std::move(*lease_token);
  if (value.is_object()) {
    // Optional, and of no other use: a value that is not a count is as good as none.
    const auto attempts = value.find("attempts");
    // The order of the tests matters: get on a string would throw, so the type is checked first.
    // -1 and 4294967296 both leave `attempts` empty, and the row is still accepted.
    if (attempts != value.end() && attempts->is_number_unsigned() &&
        attempts->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      row.attempts = attempts->get<std::uint32_t>();
    }
  }
  return row;
}

// "/commands/3" and "/0/3": the rows of a commands reply, in its two forms; "" and "/0" its
// outer object or array.
bool commands_reply_object(std::string_view pointer) {
  if (pointer.empty()) return true;
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (const std::string_view prefix : {std::string_view("/commands/"), std::string_view("/0/")}) {
    // The rest must be digits alone: "/commands/3" matches, "/commands/3/command" does not, which
    // leaves repeated keys inside a payload to the last one.
    if (pointer.rfind(prefix, 0) == 0 && digits(pointer.substr(prefix.size()))) return true;
  }
  return false;
}

}  // namespace

std::string_view status_word(const CommandOutcome& outcome) {
  // Follows the order of the alternatives in CommandOutcome; reordering the variant would change
  // the words reported.
  switch (outcome.index()) {
    case 0: return "ack";
    case 1: return "nack";
    default: return "pending";
  }
}

expected<CommandRow, std::string> parse_command_row(std::string_view body) {
  auto value = read_reply(body, [](std::string_view pointer) { return pointer.empty(); });
  if (!value) return make_unexpected(value.error());
  return row_from(*value);
}

expected<std::vector<CommandRow>, std::string> parse_commands_response(std::string_view body) {
  auto value = read_reply(body, commands_reply_object);
  if (!value) return make_unexpected(value.error());
  const json* list = nullptr;
  if (value->is_array()) {
    if (value->size() != 1) {
      return make_unexpected(
          fmt::format("invalid length {}, expected struct CommandsResponse with 1 element", value->size()));
    }
    list = &(*value)[0];
  } else if (value->is_object()) {
    const auto it = value->find("commands");
    // {} is an empty queue, but {"commands":null} is refused below as not a sequence.
    if (it == value->end()) return std::vector<CommandRow>{};
    list = &*it;
  } else {
    return make_unexpected(std::string("invalid type: expected struct CommandsResponse"));
  }
  if (!list->is_array()) return make_unexpected(std::string("invalid type: expected a sequence for field `commands`"));
  std::vector<CommandRow> rows;
  rows.reserve(list->size());
  for (const auto& item : *list) {
    auto row = row_from(item);
    // One malformed row discards the rows already read, since the reply is accepted whole or not
    // at all.
    if (!row) return make_unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

expected<std::string, std::string> parse_completion_row(std::string_view body) {
  auto value = read_reply(body, [](std::string_view pointer) { return pointer.empty(); });
  if (!value) return make_unexpected(value.error());
  if (value->is_array()) {
    if (value->size() != 1) {
      return make_unexpected(fmt::format("invalid length {}, expected struct CompletionRow with 1 element", value->size()));
    }
    return string_field((*value)[0], "status");
  }
  if (!value->is_object()) return make_unexpected(std::string("invalid type: expected struct CompletionRow"));
  const auto it = value->find("status");
  if (it == value->end()) return make_unexpected(std::string("missing field `status`"));
  // Any string passes; which status was expected is left to the caller.
  return string_field(*it, "status");
}

boost::asio::awaitable<expected<std::vector<LeasedCommand>, LinkError>> lease_parsed_commands(
    const ControllerLinkBackend& backend, const std::string& device_id, std::vector<CommandRow> rows) {
  // `backend` and `device_id` are references that the coroutine does not copy, so both must
  // outlive the awaited call. Rows are handled one at a time, and each refusal is completed before
  // the next row is looked at.
  std::vector<LeasedCommand> leased;
  for (auto& row : rows) {
    auto command = parse_command_payload(row.command);
    if (!command) {
      // A named local, so that the reference passed to complete_command stays valid until the
      // await is over.
      const std::optional<std::string> token = row.lease_token;
      // Named first: g++ 12 destroys temporaries of a co_await expression twice.
      CommandOutcome nack = CommandNack{command.error().to_string()};
      auto completing = backend.complete_command(device_id, row.id, token, std::move(nack));
      auto completed = co_await std::move(completing);
      // Commands already gathered are dropped with the error: if row 1 parses and the Nack for row
      // 2 fails, the caller gets neither.
      if (!completed) co_return make_unexpected(std::move(completed.error()));
      continue;
    }
    // The row's strings are moved out, so it must not be read after this. The device id is the one
    // the row carries, while a Nack goes out under the `device_id` argument.
    leased.push_back(LeasedCommand{std::move(row.id), std::move(row.device_id), std::move(row.lease_token),
                                   std::move(*command), row.attempts});
  }
  co_return leased;
}

}  // namespace vellmor::controller_link
