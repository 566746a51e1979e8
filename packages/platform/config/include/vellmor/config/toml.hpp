#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/config/record.hpp"
#include "vellmor/config/value.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::config {

// A failure to read a TOML document: its syntax, or a record rule.
struct TomlError {
  std::string message;
  std::optional<Position> position;

  // "TOML parse error at line {}, column {}" and the message on the next line when the
  // position is known; the message alone otherwise.
  std::string to_string() const;

  friend bool operator==(const TomlError&, const TomlError&) = default;
};

// Parses `text` and hands the root table to `read`.
expected<void, TomlError> read_toml_document(std::string_view text, const std::function<Status(const Value&)>& read);

template <class T>
expected<T, TomlError> read_toml(std::string_view text) {
  T out{};
  auto done = read_toml_document(text, [&](const Value& root) { return Reader<T>::read(root, out); });
  if (!done) return make_unexpected(std::move(done.error()));
  return out;
}

}  // namespace vellmor::config
