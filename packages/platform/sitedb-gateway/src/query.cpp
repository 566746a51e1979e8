/*
 * Turns the text of query strings, filters, column lists and Prefer headers into typed values, and
 * returns an error for syntax it does not support. parse_query splits and decodes the pairs, whose
 * values are the kind of text the filter and list parsers take. parse_or_filter builds on the
 * others: it splits the list, hands each piece to parse_eq_filter and then unquotes the value.
 * Column names are not checked against a schema here. The functions share no state.
 */
#include "vellmor/sitedb_gateway/query.hpp"

#include <optional>
#include <utility>

#include "vellmor/http/percent.hpp"

namespace vellmor::sitedb_gateway {

namespace {

expected<std::string, std::string> percent_decode(std::string_view text) {
  auto decoded = http::percent_decode(text, true);
  if (!decoded) return make_unexpected(std::string("malformed percent escape"));
  return std::move(*decoded);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits at commas outside double quotes; quotes stay in the pieces.
expected<std::vector<std::string_view>, std::string> split_top_level(std::string_view text) {
  // The pieces are views into text, which must outlive them. For a.eq."x,y",b.eq.2 the result is
  // a.eq."x,y" and b.eq.2. Empty text gives one empty piece, and so does the end of a text with a
  // trailing comma.
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        // Skipping the escaped character keeps \" from closing the quoted part. A backslash at the
        // very end leaves quoted set, so the text is refused below.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (c == '(' || c == ')') {
      return make_unexpected(std::string("nested groups are not supported"));
    }
  }
  if (quoted) return make_unexpected(std::string("unterminated quoted value"));
  pieces.push_back(text.substr(start));
  return pieces;
}

// A value that does not start with a quote is returned unchanged, backslashes included. Otherwise
// the outer quotes go and a backslash makes the next character literal, so "a\"b" becomes a"b.
expected<std::string, std::string> unquote(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::string(value);
  if (value.size() < 2 || value.back() != '"') return make_unexpected(std::string("unterminated quoted value"));
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\') {
      // The character after the backslash must lie before the closing quote. In "a\" the size is 4
      // and the backslash sits at 2, so the escape would consume the closing quote itself.
      if (i + 2 >= value.size()) return make_unexpected(std::string("dangling escape in quoted value"));
      ++i;
    } else if (value[i] == '"') {
      return make_unexpected(std::string("stray quote in value"));
    }
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

// Splitting comes before decoding, so an escaped %26 or %3D stays inside its key or value.
// "a=1&&b" gives a with "1" and b with an empty value; "a=b=c" gives a with "b=c". Repeated keys
// are kept in order.
expected<std::vector<QueryPair>, std::string> parse_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    auto key = percent_decode(item.substr(0, eq));
    if (!key) return make_unexpected(key.error());
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!value) return make_unexpected(value.error());
    pairs.push_back(QueryPair{std::move(*key), std::move(*value)});
  }
  return pairs;
}

// Everything after "eq." is taken literally, quotes included, and "eq." alone means an empty
// value. Unquoting is left to parse_or_filter, where commas make quotes necessary.
expected<Condition, std::string> parse_eq_filter(std::string_view column, std::string_view text) {
  constexpr std::string_view eq = "eq.";
  if (text.substr(0, eq.size()) != eq) {
    return make_unexpected("unsupported filter on '" + std::string(column) + "': only eq. is understood");
  }
  return Condition{std::string(column), std::string(text.substr(eq.size()))};
}

expected<std::vector<Condition>, std::string> parse_or_filter(std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
    return make_unexpected(std::string("or filter must be a parenthesised list"));
  }
  auto pieces = split_top_level(text.substr(1, text.size() - 2));
  if (!pieces) return make_unexpected(pieces.error());
  std::vector<Condition> conditions;
  for (const std::string_view piece : *pieces) {
    // The first dot ends the column name and later ones belong to the value: email.eq.a.b compares
    // email with "a.b". The list "()" yields one empty piece, which has no dot and fails here.
    const auto dot = piece.find('.');
    if (dot == std::string_view::npos || dot == 0) {
      return make_unexpected("malformed or alternative '" + std::string(piece) + "'");
    }
    auto condition = parse_eq_filter(piece.substr(0, dot), piece.substr(dot + 1));
    if (!condition) return make_unexpected(condition.error());
    auto value = unquote(condition->value);
    if (!value) return make_unexpected(value.error());
    condition->value = std::move(*value);
    conditions.push_back(std::move(*condition));
  }
  return conditions;
}

expected<std::vector<std::string>, std::string> parse_column_list(std::string_view text) {
  std::vector<std::string> columns;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing comma is noticed: for "id," start becomes 3, equal
  // to the size, and the empty name is refused. Empty text fails the same way, while "id, name"
  // gives "id" and "name".
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view name = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (name.empty()) return make_unexpected(std::string("empty column name in list"));
    columns.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return columns;
}

// Items from repeated headers and from comma-separated lists are merged into one result. Repeating
// an item is harmless, but an unknown item or two different choices of the same kind are errors.
expected<Prefer, std::string> parse_prefer(const http::Headers& headers) {
  Prefer prefer;
  for (const std::string_view field : headers.get_all("prefer")) {
    std::size_t start = 0;
    while (start <= field.size()) {
      const auto comma = field.find(',', start);
      const std::string_view item = trim(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // start advances before the empty-item check, since its continue would otherwise loop
      // forever. Without a further comma it moves past the size, which ends the loop.
      start = comma == std::string_view::npos ? field.size() + 1 : comma + 1;
      if (item.empty()) continue;
      std::optional<Prefer::Return> ret;
      std::optional<Prefer::Resolution> resolution;
      if (item == "return=minimal") ret = Prefer::Return::Minimal;
      else if (item == "return=representation") ret = Prefer::Return::Representation;
      else if (item == "resolution=merge-duplicates") resolution = Prefer::Resolution::MergeDuplicates;
      else if (item == "resolution=ignore-duplicates") resolution = Prefer::Resolution::IgnoreDuplicates;
      else return make_unexpected("unsupported Prefer item '" + std::string(item) + "'");
      if (ret) {
        if (prefer.return_kind != Prefer::Return::Unset && prefer.return_kind != *ret) {
          return make_unexpected(std::string("contradicting Prefer return items"));
        }
        prefer.return_kind = *ret;
      }
      if (resolution) {
        if (prefer.resolution != Prefer::Resolution::None && prefer.resolution != *resolution) {
          return make_unexpected(std::string("contradicting Prefer resolution items"));
        }
        prefer.resolution = *resolution;
      }
    }
  }
  return prefer;
}

}  // namespace vellmor::sitedb_gateway
