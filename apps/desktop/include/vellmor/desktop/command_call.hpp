#pragma once

// One call of a named command from the page. The shell's bridge (a bound native callback whose
// request carries an id) builds it; `resolve` ends in the shell's return(id, status, result):
// a value resolves the page's promise with that JSON text, an error text rejects it with the
// text as a JSON string.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vellmor/desktop/shell.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// JSON text of the result, or the error sentence.
using CommandAnswer = expected<std::string, std::string>;

// An error answer whose rejection carries a JSON value instead of a sentence: the mark, then the
// value's JSON text. No sentence starts with the mark (an ASCII record separator).
inline constexpr char structured_error_mark = '\x1e';
std::string structured_error(const std::string& json_text);
// The value of a structured error answer; nothing for a sentence.
std::optional<nlohmann::json> structured_error_value(const std::string& error);

struct CommandCall {
  // Positional, as a call was built before it carried channels.
  CommandCall(std::string name = {}, nlohmann::json arguments = nlohmann::json::object(), bool bytes = false,
              std::function<void(CommandAnswer)> answer = {})
      : command(std::move(name)), args(std::move(arguments)), bytes_payload(bytes), resolve(std::move(answer)) {}

  std::string command;
  // The argument object as read by the strict JSON reader (integers stay integers).
  nlohmann::json args = nlohmann::json::object();
  // The call carried raw bytes instead of a JSON object; `args` is then unused.
  bool bytes_payload = false;
  // Called once, from any thread.
  std::function<void(CommandAnswer)> resolve;
  // The channels the page passed, by the key of their argument.
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels;
};

}  // namespace vellmor::desktop
