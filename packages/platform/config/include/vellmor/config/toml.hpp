#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/config/record.hpp"
#include "vellmor/config/value.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::config {

// A failure to read a TOML document: its syntax, or a record rule.
struct TomlError {
  std::string message;
  std::optional<Position> position;
  // The keys from the document root down to the faulty one, when known.
  std::vector<std::string> path = {};
  // A record's secret key: neither its value nor its line may be shown.
  bool secret = false;
  // A fault of the TOML grammar rather than of a record rule.
  bool syntax = false;

  // "TOML parse error at line {}, column {}" and the message on the next line when the
  // position is known; the message alone otherwise.
  std::string to_string() const;

  // The message as a person fixing `text` needs it: "TOML parse error at line {}, column {}",
  // the offending line with a marker under the column, then the message; without a position, the
  // message followed by the key path. For a secret (a record's secret key, or a grammar fault on
  // a line that assigns one of `secret_keys`) neither the line nor the grammar's words are shown,
  // only the place and the key path.
  std::string render(std::string_view text, std::span<const std::string_view> secret_keys = {}) const;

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
