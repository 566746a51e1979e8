#pragma once

// The record readers over JSON documents, and "any JSON value" as a record member.

#include <concepts>
#include <functional>

#include <nlohmann/json.hpp>

#include "vellmor/config/record.hpp"
#include "vellmor/config/value.hpp"

namespace vellmor::config {

// Hands `document` to `read` as a Value. Object members keep their order in `document`.
Status read_json_document(const nlohmann::ordered_json& document, const std::function<Status(const Value&)>& read);
// The same over a plain JSON value, whose object members come in key order.
Status read_json_document(const nlohmann::json& document, const std::function<Status(const Value&)>& read);

template <class T, class Json>
  requires std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>
expected<T, ReadError> read_json(const Json& document) {
  T out{};
  auto done = read_json_document(document, [&](const Value& root) { return Reader<T>::read(root, out); });
  if (!done) return make_unexpected(std::move(done.error()));
  return out;
}

// Any value of any source, copied as JSON (dates and times as their text).
nlohmann::json to_json(const Value& value);

template <>
struct Reader<nlohmann::json> {
  static Status read(const Value& value, nlohmann::json& out) {
    out = to_json(value);
    return {};
  }
};

}  // namespace vellmor::config
