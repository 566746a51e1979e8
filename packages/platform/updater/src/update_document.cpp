#include "vellmor/updater/update_document.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/json/strict_reader.hpp"

namespace vellmor::updater {
namespace {

using Json = nlohmann::json;

// The document is a few hundred bytes; nothing in it nests deeper than three levels.
constexpr std::size_t max_depth = 8;

unexpected<std::string> document_failure(std::string text) { return make_unexpected(std::move(text)); }

// An optional text member; an error when it is there but not text.
expected<std::string, std::string> optional_text(const Json& object, const char* key, std::string_view where) {
  const auto found = object.find(key);
  if (found == object.end()) return std::string();
  if (!found->is_string()) return document_failure(fmt::format("{}\"{}\" is not text", where, key));
  return found->get<std::string>();
}

expected<std::string, std::string> required_text(const Json& object, const char* key, std::string_view where) {
  if (!object.contains(key)) return document_failure(fmt::format("{}\"{}\" is missing", where, key));
  return optional_text(object, key, where);
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

const PlatformPackage* UpdateDocument::package_for(std::string_view platform) const {
  for (const auto& [name, package] : platforms) {
    if (name == platform) return &package;
  }
  return nullptr;
}

bool is_rfc3339_date_time(std::string_view t) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // 60: a leap second.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (t[at] == '.') {
    const std::size_t first = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == first) return false;
  }
  if (at == t.size()) return false;
  if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
  int offset_hour = 0, offset_minute = 0;
  return (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && digits(t, at + 1, 2, offset_hour) &&
         t[at + 3] == ':' && digits(t, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

expected<UpdateDocument, std::string> parse_update_document(std::string_view text) {
  vellmor::json::StrictOptions options;
  options.max_depth = max_depth;
  auto parsed = vellmor::json::parse_strict(text, options);
  if (!parsed) return document_failure(fmt::format("not JSON: {}", parsed.error().to_string()));
  const Json& root = *parsed;
  if (!root.is_object()) return document_failure("not a JSON object");

  UpdateDocument document;
  auto version = required_text(root, "version", "");
  if (!version) return document_failure(std::move(version.error()));
  auto read_version = parse_version(*version);
  if (!read_version) return document_failure(std::move(read_version.error()));
  document.version = std::move(*read_version);
  document.version_text = std::move(*version);

  auto notes = optional_text(root, "notes", "");
  if (!notes) return document_failure(std::move(notes.error()));
  document.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date", "");
  if (!pub_date) return document_failure(std::move(pub_date.error()));
  if (!pub_date->empty() && !is_rfc3339_date_time(*pub_date)) return document_failure("\"pub_date\" is not an RFC 3339 date-time");
  document.pub_date = std::move(*pub_date);

  const auto platforms = root.find("platforms");
  if (platforms == root.end()) return document_failure("\"platforms\" is missing");
  if (!platforms->is_object()) return document_failure("\"platforms\" is not an object");
  for (const auto& [name, entry] : platforms->items()) {
    const std::string where = fmt::format("\"platforms\".\"{}\": ", name);
    if (!entry.is_object()) return document_failure(fmt::format("\"platforms\".\"{}\" is not an object", name));
    auto signature = required_text(entry, "signature", where);
    if (!signature) return document_failure(std::move(signature.error()));
    auto url = required_text(entry, "url", where);
    if (!url) return document_failure(std::move(url.error()));
    document.platforms.emplace_back(name, PlatformPackage{std::move(*signature), std::move(*url)});
  }
  return document;
}

}  // namespace vellmor::updater
