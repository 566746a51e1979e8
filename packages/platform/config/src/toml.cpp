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

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void skip_blanks(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
}

// The dotted key at `at` (bare, "basic" or 'literal' segments), or nothing.
std::optional<std::vector<std::string>> read_key(std::string_view line, std::size_t& at) {
  std::vector<std::string> segments;
  for (;;) {
    skip_blanks(line, at);
    if (at >= line.size()) return std::nullopt;
    std::string segment;
    if (line[at] == '"' || line[at] == '\'') {
      const char quote = line[at++];
      while (at < line.size() && line[at] != quote) {
        if (quote == '"' && line[at] == '\\' && at + 1 < line.size()) ++at;
        segment += line[at++];
      }
      if (at >= line.size()) return std::nullopt;
      ++at;
    } else {
      while (at < line.size() && bare_key_char(line[at])) segment += line[at++];
      if (segment.empty()) return std::nullopt;
    }
    segments.push_back(std::move(segment));
    skip_blanks(line, at);
    if (at >= line.size() || line[at] != '.') return segments;
    ++at;
  }
}

// The keys that a line assigns ("a.b = …"), or nothing for any other line.
std::optional<std::vector<std::string>> assigned_key(std::string_view line) {
  std::size_t at = 0;
  auto key = read_key(line, at);
  if (!key || at >= line.size() || line[at] != '=') return std::nullopt;
  return key;
}

// The keys of a table header line ("[a.b]" or "[[a.b]]"), or nothing.
std::optional<std::vector<std::string>> header_key(std::string_view line) {
  std::size_t at = 0;
  skip_blanks(line, at);
  if (at >= line.size() || line[at] != '[') return std::nullopt;
  ++at;
  const bool array = at < line.size() && line[at] == '[';
  if (array) ++at;
  auto key = read_key(line, at);
  if (!key || at >= line.size() || line[at] != ']') return std::nullopt;
  if (array && (at + 1 >= line.size() || line[at + 1] != ']')) return std::nullopt;
  return key;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// The table that line `number` (1-based) belongs to: the keys of the last header above it.
std::vector<std::string> enclosing_table(const std::vector<std::string_view>& lines, std::uint32_t number) {
  for (std::uint32_t i = std::min<std::uint32_t>(number, static_cast<std::uint32_t>(lines.size())); i > 1; --i) {
    if (auto header = header_key(lines[i - 2])) return *header;
  }
  return {};
}

// A URL with user-info ("scheme://user:password@host") is a secret wherever it stands.
bool holds_url_userinfo(std::string_view line) {
  for (auto at = line.find("://"); at != std::string_view::npos; at = line.find("://", at + 3)) {
    const auto end = line.find_first_of(" \t\"'/", at + 3);
    if (line.substr(at + 3, end == std::string_view::npos ? end : end - at - 3).find('@') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether the line assigns one of `keys` anywhere (inline tables hold several assignments).
bool assigns_secret(std::string_view line, std::span<const std::string_view> keys) {
  if (holds_url_userinfo(line)) return true;
  for (const auto key : keys) {
    for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
      if (at > 0 && bare_key_char(line[at - 1])) continue;
      std::size_t after = at + key.size();
      if (after < line.size() && (line[after] == '"' || line[after] == '\'')) ++after;
      if (after < line.size() && bare_key_char(line[after])) continue;
      skip_blanks(line, after);
      if (after < line.size() && line[after] == '=') return true;
    }
  }
  return false;
}

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

// A key or table defined twice, in the words TOML users know.
std::optional<TomlError> duplicate_key(std::string_view text, std::string_view description, Position at) {
  if (description.find("cannot redefine existing") == std::string_view::npos) return std::nullopt;
  const auto lines = split_lines(text);
  if (at.line == 0 || at.line > lines.size()) return std::nullopt;
  const auto line = lines[at.line - 1];
  std::vector<std::string> table;
  std::vector<std::string> key;
  if (auto header = header_key(line)) {
    key = *header;
  } else if (auto assigned = assigned_key(line)) {
    table = enclosing_table(lines, at.line);
    key = *assigned;
  } else {
    return std::nullopt;
  }
  const std::string last = key.back();
  key.pop_back();
  table.insert(table.end(), key.begin(), key.end());
  std::string message = table.empty() ? fmt::format("duplicate key `{}` in document root", last)
                                      : fmt::format("duplicate key `{}` in table `{}`", last, joined(table));
  auto path = table;
  path.push_back(last);
  return TomlError{std::move(message), at, std::move(path), false, true};
}

}  // namespace

std::string TomlError::render(std::string_view text, std::span<const std::string_view> secret_keys) const {
  const std::string for_key = path.empty() ? std::string() : fmt::format(" for key `{}`", joined(path));
  if (!position) return message + for_key;
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", position->line, position->column);
  const auto lines = split_lines(text);
  const std::string_view line = position->line <= lines.size() ? lines[position->line - 1] : std::string_view();
  const bool secret_line = secret || assigns_secret(line, secret_keys);
  // A grammar fault inside a multi-line value may sit on a line of a secret: show only lines that
  // plainly assign a key or open a table.
  const bool plain_line = !syntax || assigned_key(line) || header_key(line);
  if (!secret_line && plain_line && position->line <= lines.size()) {
    const std::string gutter(fmt::format("{}", position->line).size(), ' ');
    std::string marker;
    for (std::size_t i = 0; i + 1 < position->column && i < line.size(); ++i) marker += line[i] == '\t' ? '\t' : ' ';
    out += fmt::format("{} |\n{} | {}\n{} | {}^\n", gutter, position->line, line, gutter, marker);
    return out + message;
  }
  // The grammar's own words may quote part of the value; name the key the line assigns instead.
  if (syntax && secret_line && message.rfind("duplicate key", 0) != 0) {
    std::string key = for_key;
    if (auto assigned = assigned_key(line); assigned && path.empty()) {
      auto keys = enclosing_table(lines, position->line);
      keys.insert(keys.end(), assigned->begin(), assigned->end());
      key = fmt::format(" for key `{}`", joined(keys));
    }
    return out + "invalid value" + key;
  }
  return out + message + for_key;
}

std::string TomlError::to_string() const {
  if (!position) return message;
  return fmt::format("TOML parse error at line {}, column {}\n{}", position->line, position->column, message);
}

expected<void, TomlError> read_toml_document(std::string_view text, const std::function<Status(const Value&)>& read) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    const auto position = position_of(failure.source());
    if (position) {
      if (auto duplicate = duplicate_key(text, failure.description(), *position)) return make_unexpected(*duplicate);
    }
    return make_unexpected(TomlError{std::string(failure.description()), position, {}, false, true});
  } catch (const std::exception& failure) {
    return make_unexpected(TomlError{failure.what(), std::nullopt, {}, false, true});
  }
  auto status = read(TomlValue(root, true));
  if (!status) {
    auto& error = status.error();
    return make_unexpected(
        TomlError{std::move(error.message), error.position, std::move(error.path), error.secret, false});
  }
  return {};
}

}  // namespace vellmor::config
