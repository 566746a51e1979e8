/*
 * Reads a command's arguments out of its JSON and turns a misfit into a sentence naming the
 * argument and the command. The readers go through lookup first, which settles whether the key is
 * there, then check the JSON type where one is asked for and copy the value out. The helpers in
 * the unnamed namespace word the detail, and refuse puts the common prefix before it. Reading
 * changes nothing in the call, so the arguments may be read in any order.
 */
#include "vellmor/desktop/arguments.hpp"

#include <limits>

#include <fmt/format.h>

#include "vellmor/json/utf8.hpp"

namespace vellmor::desktop {
namespace {

// The reader's words for what a value is, as in "invalid type: string \"x\", expected u32".
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    // dump supplies the quotes and escapes, and its replace handler turns invalid UTF-8 into
    // replacement characters where the default would throw.
    case nlohmann::json::value_t::string:
      // Quoted in part: the page's value may be megabytes.
      return fmt::format("string {}", nlohmann::json(json::quoted_excerpt(value.get_ref<const std::string&>()))
                                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string wrong_type(const nlohmann::json& value, std::string_view expected_kind) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected_kind);
}

// For the right kind of value outside the range: -1 read as u32 gives "invalid value: integer
// `-1`, expected u32", while text read as u32 is an "invalid type".
std::string out_of_range(const nlohmann::json& value, std::string_view expected_kind) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected_kind);
}

// The integer in [low, high], or the reader's message.
template <class T>
expected<T, std::string> integer_in(const nlohmann::json& value, std::string_view kind) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and one above
  // the int64 maximum would not survive being read as int64. For u32, 4294967296 exceeds the
  // maximum 4294967295 and is refused.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return make_unexpected(out_of_range(value, kind));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // The signed target in use is int64, which holds any n, so only unsigned ones are checked. The
    // n < 0 test matters for u64: -1 cast to it is the maximum itself, which the second test would
    // let through.
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
        return make_unexpected(out_of_range(value, kind));
      }
    }
    return static_cast<T>(n);
  }
  // Floats end here even when whole: 1.0 is refused as a floating point.
  return make_unexpected(wrong_type(value, kind));
}

}  // namespace

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected_kind) {
  return wrong_type(value, expected_kind);
}

std::string invalid_value_text(const nlohmann::json& value, std::string_view expected_kind) {
  return out_of_range(value, expected_kind);
}

std::string ArgumentReader::refuse(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, detail);
}

// Gives a pointer into call_.args, or a null pointer when an optional key is absent; the readers
// copy the value before they return. An explicit JSON null counts as found, so each reader decides
// what it means.
expected<const nlohmann::json*, std::string> ArgumentReader::lookup(std::string_view key, bool required) const {
  if (key.empty()) {
    return make_unexpected(
        refuse(key, fmt::format("command {} has an argument with no name with a non-optional value", call_.command)));
  }
  // Named keys cannot be looked up in a bytes payload, so even an optional argument is refused
  // here and not taken as absent.
  if (call_.bytes_payload) {
    return make_unexpected(refuse(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call_.command,
                         key)));
  }
  const nlohmann::json* found = nullptr;
  // Arguments that are not an object hold no keys: a required key is then reported missing, and an
  // optional one is absent.
  if (call_.args.is_object()) {
    if (auto it = call_.args.find(key); it != call_.args.end()) found = &*it;
  }
  if (found == nullptr && required) {
    return make_unexpected(refuse(key, fmt::format("command {} missing required key {}", call_.command, key)));
  }
  return found;
}

template <class T>
expected<T, std::string> ArgumentReader::number(std::string_view key, std::string_view kind) const {
  auto found = lookup(key, true);
  if (!found) return make_unexpected(found.error());
  auto n = integer_in<T>(**found, kind);
  if (!n) return make_unexpected(refuse(key, n.error()));
  return *n;
}

expected<std::int64_t, std::string> ArgumentReader::integer(std::string_view key) const {
  return number<std::int64_t>(key, "i64");
}

expected<std::uint32_t, std::string> ArgumentReader::u32(std::string_view key) const {
  return number<std::uint32_t>(key, "u32");
}

expected<std::uint64_t, std::string> ArgumentReader::u64(std::string_view key) const {
  return number<std::uint64_t>(key, "u64");
}

expected<std::string, std::string> ArgumentReader::text(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return make_unexpected(found.error());
  if (!(*found)->is_string()) return make_unexpected(refuse(key, wrong_type(**found, "a string")));
  return (*found)->get<std::string>();
}

expected<std::optional<std::string>, std::string> ArgumentReader::optional_text(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return make_unexpected(found.error());
  // An absent key and an explicit null both mean none; the pointer test comes first because the
  // second one dereferences it.
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>{};
  if (!(*found)->is_string()) return make_unexpected(refuse(key, wrong_type(**found, "a string")));
  return std::optional<std::string>((*found)->get<std::string>());
}

expected<std::optional<std::vector<std::string>>, std::string> ArgumentReader::optional_text_list(
    std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return make_unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::vector<std::string>>{};
  if (!(*found)->is_array()) return make_unexpected(refuse(key, wrong_type(**found, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **found) {
    // One item of another type refuses the whole list, while an empty array gives an empty list
    // and not none.
    if (!item.is_string()) return make_unexpected(refuse(key, wrong_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

expected<std::optional<std::uint32_t>, std::string> ArgumentReader::optional_u32(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return make_unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::uint32_t>{};
  auto n = integer_in<std::uint32_t>(**found, "u32");
  if (!n) return make_unexpected(refuse(key, n.error()));
  return std::optional<std::uint32_t>(*n);
}

// The raw JSON, copied without a type check: an explicit null passes as a value, so the caller
// must check the kind.
expected<nlohmann::json, std::string> ArgumentReader::value(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return make_unexpected(found.error());
  return **found;
}

}  // namespace vellmor::desktop
