#pragma once

// Reading a command's arguments by key. The first argument that fails rejects the call with
// "invalid args `{key}` for command `{command}`: {detail}" before the command does anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// The JSON reader's messages: "invalid type: string \"x\", expected u8", "invalid value: integer
// `256`, expected u8".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected_kind);
std::string invalid_value_text(const nlohmann::json& value, std::string_view expected_kind);

class ArgumentReader {
 public:
  explicit ArgumentReader(const CommandCall& call) : call_(call) {}

  // A JSON integer from -2^63 to 2^63-1.
  expected<std::int64_t, std::string> integer(std::string_view key) const;
  // A JSON integer from 0 to 2^32-1.
  expected<std::uint32_t, std::string> u32(std::string_view key) const;
  // A JSON integer from 0 to 2^64-1.
  expected<std::uint64_t, std::string> u64(std::string_view key) const;
  expected<std::string, std::string> text(std::string_view key) const;
  // Missing or null: nothing.
  expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  expected<std::optional<std::vector<std::string>>, std::string> optional_text_list(std::string_view key) const;
  expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  // Any JSON value, null included, kept unchanged; only a missing key is refused.
  expected<nlohmann::json, std::string> value(std::string_view key) const;

  // The rejection sentence for `key`, for commands that read a value of their own kind.
  std::string refusal(std::string_view key, std::string_view detail) const { return refuse(key, detail); }

 private:
  // The value under `key`: nullptr when absent (or when the arguments are not an object), or
  // the error sentence for a bytes payload or an unnamed argument.
  expected<const nlohmann::json*, std::string> lookup(std::string_view key, bool required) const;
  std::string refuse(std::string_view key, std::string_view detail) const;
  template <class T>
  expected<T, std::string> number(std::string_view key, std::string_view kind) const;

  const CommandCall& call_;
};

}  // namespace vellmor::desktop
