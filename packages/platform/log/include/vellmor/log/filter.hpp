#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/log/level.hpp"

namespace vellmor::log {

// One directive that the filter grammar does not accept, and why.
struct FilterError {
  std::string directive;
  std::string reason;

  // "invalid filter directive `{directive}`: {reason}"
  std::string to_string() const;
};

// Which events pass, by target. A directive for target "a::b" applies to "a::b" and to every
// target below it ("a::b::c"), never to "a::bc"; the longest matching target wins, and a
// target that no directive names gets the default level. A filter without any directive lets
// nothing through.
class Filter {
 public:
  Filter() = default;
  explicit Filter(LevelFilter default_level) : default_level_(default_level) {}

  void set_default(LevelFilter level) { default_level_ = level; }
  // A later directive for the same target replaces the earlier one.
  void add(std::string target, LevelFilter level);

  LevelFilter level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return admits(level_for(target), level); }
  // The most verbose level any target can get: events below it are dropped without a lookup.
  LevelFilter most_verbose() const;
  bool has_directives() const { return default_level_.has_value() || !targets_.empty(); }

 private:
  std::optional<LevelFilter> default_level_;
  std::vector<std::pair<std::string, LevelFilter>> targets_;
};

// Directives are separated by commas; white space around them and empty items are skipped.
// A directive is a level ("info": the default), a target ("vellmor_lora": every level for
// it) or target=level ("vellmor_lora::mqtt=trace").

// Every directive must be valid; an empty text gives a filter without directives.
expected<Filter, FilterError> parse_filter(std::string_view text);

// Invalid directives are skipped and, when `ignored` is given, reported there.
Filter parse_filter_lenient(std::string_view text, std::vector<FilterError>* ignored = nullptr);

// The filter in the environment variable `name` (e.g. "VELLMOR_LOG" or "LOG_LEVEL"), read
// leniently; `fallback` is read when the variable is unset.
Filter filter_from_env(const char* name, std::string_view fallback = "info",
                       std::vector<FilterError>* ignored = nullptr);

// The filter in `name` only when it is set and every directive in it is valid (set but empty
// gives a filter that lets nothing through); nullopt otherwise, so the caller can fall back.
std::optional<Filter> strict_filter_from_env(const char* name);

}  // namespace vellmor::log
