#pragma once

// Edits of one table of the daemon configuration's text, shared by the table writer and the
// cloud revocation so that both re-serialise the file the same way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

using ConfigScalar = std::variant<std::string, bool>;

struct ConfigEditError {
  enum class Kind : std::uint8_t { Parse, NotTable, Serialize };
  Kind kind = Kind::Parse;
  // Parse: the parser's message with its position; NotTable: "[{table}] must be a TOML table";
  // Serialize: the serialiser's reason.
  std::string detail;
};

// `text` with `pairs` set in `table` (made when missing), every other table and key kept;
// comments and layout are not kept and keys come out sorted within each table.
expected<std::string, ConfigEditError> edit_config_table(std::string_view text, std::string_view table,
                                                         std::span<const std::pair<std::string, ConfigScalar>> pairs);

}  // namespace vellmor::edge_install
