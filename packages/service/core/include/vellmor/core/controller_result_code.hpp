#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellmor::core {

// The signed 8-bit code of a controller's command result: 0 is success, 1..=31 name a
// refusal, anything else is "UNKNOWN".
class ControllerResultCode {
 public:
  static constexpr std::int8_t kSuccess = 0;
  static constexpr std::int8_t kCommandBusy = 19;

  constexpr explicit ControllerResultCode(std::int8_t code) : code_(code) {}

  constexpr std::int8_t code() const { return code_; }

  // None for success, else the upper-case name; a borrowed text with static lifetime.
  std::optional<std::string_view> name() const { return name(code_); }
  static std::optional<std::string_view> name(std::int8_t code);

  constexpr bool is_success() const { return is_success(code_); }
  static constexpr bool is_success(std::int8_t code) { return code == kSuccess; }

  friend constexpr bool operator==(ControllerResultCode, ControllerResultCode) = default;

 private:
  std::int8_t code_;
};

// What the wired command path reports: "accepted" is true for success only, and "reason"
// is null for success and the code's name otherwise.
struct CommandResultRendering {
  bool accepted = false;
  std::optional<std::string_view> reason;

  // {"accepted": bool, "reason": name or null}
  nlohmann::json to_json() const;
};

CommandResultRendering render_command_result(ControllerResultCode code);

// A refusal is still a confirmed answer and settles the pending mutation, except
// COMMAND_BUSY, after which the outcome stays unknown.
constexpr bool settles_pending_mutation(ControllerResultCode code) {
  return code.code() != ControllerResultCode::kCommandBusy;
}

}  // namespace vellmor::core
