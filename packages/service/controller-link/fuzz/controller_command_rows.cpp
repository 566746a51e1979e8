// A back end's commands reply: rows, and the command payload of each, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vellmor/controller_link/backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto rows = vellmor::controller_link::parse_commands_response(body);
  if (rows) {
    for (const auto& row : *rows) {
      // The row reader hands `command` on uninterpreted, so arbitrary JSON reaches this parser; a
      // refusal of any kind but UnsupportedCommand aborts the run.
      auto command = vellmor::controller_link::parse_command_payload(row.command);
      if (!command && command.error().kind != vellmor::edge::LinkError::Kind::UnsupportedCommand) std::abort();
      // The text is thrown away: the call is made so that formatting runs on every accepted
      // command.
      if (command) (void)vellmor::controller_link::debug_string(*command);
    }
  }
  (void)vellmor::controller_link::parse_completion_row(body);
  return 0;
}
