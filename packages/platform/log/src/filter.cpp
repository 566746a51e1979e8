#include "vellmor/log/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace vellmor::log {

std::string FilterError::to_string() const {
  return fmt::format("invalid filter directive `{}`: {}", directive, reason);
}

void Filter::add(std::string target, LevelFilter level) {
  for (auto& [known, known_level] : targets_) {
    if (known == target) {
      known_level = level;
      return;
    }
  }
  targets_.emplace_back(std::move(target), level);
}

namespace {

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  const std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.substr(0, 2) == "::";
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Applies one non-empty directive to `filter`, or says why it cannot.
std::optional<std::string> apply_directive(std::string_view directive, Filter& filter) {
  const auto equals = directive.find('=');
  if (equals == std::string_view::npos) {
    if (const auto level = parse_level_filter(directive)) {
      filter.set_default(*level);
      return std::nullopt;
    }
  }
  const std::string_view target = trim(directive.substr(0, equals));
  if (target.empty()) return "missing target before '='";
  if (!std::all_of(target.begin(), target.end(), is_target_char)) {
    return fmt::format("invalid target name '{}'", target);
  }
  LevelFilter level = LevelFilter::Trace;
  if (equals != std::string_view::npos) {
    const std::string_view name = trim(directive.substr(equals + 1));
    const auto parsed = parse_level_filter(name);
    if (!parsed) return fmt::format("unknown level '{}'", name);
    level = *parsed;
  }
  filter.add(std::string(target), level);
  return std::nullopt;
}

// Calls `visit` with each trimmed, non-empty directive.
template <class Visit>
void for_each_directive(std::string_view text, Visit&& visit) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) visit(item);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

LevelFilter Filter::level_for(std::string_view target) const {
  const std::pair<std::string, LevelFilter>* best = nullptr;
  for (const auto& entry : targets_) {
    if (covers(entry.first, target) && (best == nullptr || entry.first.size() > best->first.size())) best = &entry;
  }
  if (best != nullptr) return best->second;
  return default_level_.value_or(LevelFilter::Off);
}

LevelFilter Filter::most_verbose() const {
  LevelFilter most = default_level_.value_or(LevelFilter::Off);
  for (const auto& entry : targets_) most = std::min(most, entry.second);
  return most;
}

expected<Filter, FilterError> parse_filter(std::string_view text) {
  Filter filter;
  std::optional<FilterError> failure;
  for_each_directive(text, [&](std::string_view directive) {
    if (failure) return;
    if (auto reason = apply_directive(directive, filter)) failure = FilterError{std::string(directive), *reason};
  });
  if (failure) return make_unexpected(std::move(*failure));
  return filter;
}

Filter parse_filter_lenient(std::string_view text, std::vector<FilterError>* ignored) {
  Filter filter;
  for_each_directive(text, [&](std::string_view directive) {
    auto reason = apply_directive(directive, filter);
    if (reason && ignored != nullptr) ignored->push_back(FilterError{std::string(directive), std::move(*reason)});
  });
  return filter;
}

Filter filter_from_env(const char* name, std::string_view fallback, std::vector<FilterError>* ignored) {
  const char* value = std::getenv(name);
  return parse_filter_lenient(value != nullptr ? std::string_view(value) : fallback, ignored);
}

std::optional<Filter> strict_filter_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  auto filter = parse_filter(value);
  if (!filter) return std::nullopt;
  return std::move(*filter);
}

}  // namespace vellmor::log
