#include "vellmor/config/toml.hpp"

#include <algorithm>
#include <exception>
#include <sstream>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace vellmor::config {
namespace {

std::optional<Position> position_of(const toml::source_region& region) {
  // Nodes the parser made up (implicit tables, the root) carry no position.
  if (region.begin.line == 0) return std::nullopt;
  return Position{region.begin.line, region.begin.column};
}

class TomlValue final : public Value {
 public:
  explicit TomlValue(const toml::node& node, bool root = false) : node_(node), root_(root) {}

  ValueKind kind() const override {
    switch (node_.type()) {
      case toml::node_type::string:
        return ValueKind::String;
      case toml::node_type::integer:
        return ValueKind::Integer;
      case toml::node_type::floating_point:
        return ValueKind::Float;
      case toml::node_type::boolean:
        return ValueKind::Boolean;
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time:
        return ValueKind::DateTime;
      case toml::node_type::table:
        return ValueKind::Table;
      case toml::node_type::array:
        return ValueKind::Array;
      case toml::node_type::none:
        break;
    }
    return ValueKind::Null;
  }

  // The parser places the root at the start of the text; it has no position of its own.
  std::optional<Position> position() const override {
    return root_ ? std::nullopt : position_of(node_.source());
  }

  std::string_view string() const override { return node_.as_string()->get(); }

  Integer integer() const override { return Integer::of(node_.as_integer()->get()); }

  double floating() const override { return node_.as_floating_point()->get(); }
  bool boolean() const override { return node_.as_boolean()->get(); }

  std::string date_time() const override {
    std::ostringstream text;
    node_.visit([&](const auto& leaf) {
      if constexpr (toml::is_date<decltype(leaf)> || toml::is_time<decltype(leaf)> ||
                    toml::is_date_time<decltype(leaf)>) {
        text << leaf;
      }
    });
    return text.str();
  }

  std::size_t size() const override {
    if (const auto* table = node_.as_table()) return table->size();
    if (const auto* array = node_.as_array()) return array->size();
    return 0;
  }

  bool is_inline_table() const override {
    const auto* table = node_.as_table();
    return table != nullptr && table->is_inline();
  }

  Status for_each_entry(const EntryVisitor& visit) const override {
    const auto* table = node_.as_table();
    if (table == nullptr) return {};
    // toml++ keeps keys sorted; the readers want them as the document wrote them.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table->size());
    for (const auto& [key, node] : *table) entries.emplace_back(&key, &node);
    const auto order = [](const auto& entry) {
      const auto& key = entry.first->source().begin;
      const auto& node = entry.second->source().begin;
      return std::make_tuple(key.line, key.column, node.line, node.column);
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return order(a) < order(b); });
    for (const auto& [key, node] : entries) {
      auto status = visit(key->str(), TomlValue(*node));
      if (!status) return status;
    }
    return {};
  }

  Status for_each_element(const ElementVisitor& visit) const override {
    const auto* array = node_.as_array();
    if (array == nullptr) return {};
    for (const auto& node : *array) {
      auto status = visit(TomlValue(node));
      if (!status) return status;
    }
    return {};
  }

 private:
  const toml::node& node_;
  bool root_ = false;
};

}  // namespace

std::string TomlError::to_string() const {
  if (!position) return message;
  return fmt::format("TOML parse error at line {}, column {}\n{}", position->line, position->column, message);
}

expected<void, TomlError> read_toml_document(std::string_view text, const std::function<Status(const Value&)>& read) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    return make_unexpected(TomlError{std::string(failure.description()), position_of(failure.source())});
  } catch (const std::exception& failure) {
    return make_unexpected(TomlError{failure.what(), std::nullopt});
  }
  auto status = read(TomlValue(root, true));
  if (!status) return make_unexpected(TomlError{std::move(status.error().message), status.error().position});
  return {};
}

}  // namespace vellmor::config
