/*
 * Parses TOML text, sets keys in one top-level table and returns the whole document as new text.
 * Nothing touches the disk here, and a failure at any stage returns an error with no partial text.
 */
#include "config_document.hpp"

#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vellmor/config/toml.hpp"

namespace vellmor::edge_install {

expected<std::string, ConfigEditError> edit_config_table(std::string_view text, std::string_view table,
                                                         std::span<const std::pair<std::string, ConfigScalar>> pairs) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    const auto& begin = failure.source().begin;
    std::optional<config::Position> position;
    // A line of 0 means the parser gave no position, so the message goes out without one.
    if (begin.line != 0) position = config::Position{begin.line, begin.column};
    return make_unexpected(ConfigEditError{ConfigEditError::Kind::Parse,
                                           config::TomlError{std::string(failure.description()), position}.to_string()});
  }
  // Writing the rest back unchanged would report success with the edit not made.
  toml::node* node = document.get(table);
  if (node == nullptr) node = &document.insert_or_assign(table, toml::table{}).first->second;
  // Null when the name is already taken by something else, as in cloud = 3, which must not be
  // overwritten.
  toml::table* target = node->as_table();
  if (target == nullptr) {
    return make_unexpected(ConfigEditError{ConfigEditError::Kind::NotTable, fmt::format("[{}] must be a TOML table", table)});
  }
  for (const auto& [key, value] : pairs) {
    // Visiting stores the string or bool as its own TOML type. An existing key is replaced, and a
    // key repeated in pairs keeps its last value.
    std::visit([&, &key = key](const auto& scalar) { target->insert_or_assign(key, scalar); }, value);
  }
  try {
    std::ostringstream out;
    out << toml::toml_formatter(document) << '\n';
    return std::move(out).str();
  } catch (const std::exception& failure) {
    return make_unexpected(ConfigEditError{ConfigEditError::Kind::Serialize, failure.what()});
  }
}

}  // namespace vellmor::edge_install
