/*
 * Decides whether a text may serve as an MQTT string, topic name or topic filter. Each check
 * returns nullopt for acceptance and otherwise a phrase such as "is empty", to be put behind the
 * caller's own subject. The topic checks look at emptiness and wildcards first and then hand the
 * text to check_mqtt_string(), so the first broken rule decides the phrase.
 */
#include "vellmor/mqtt/topic.hpp"

#include <cstdint>

namespace vellmor::mqtt {
namespace {

constexpr std::size_t kMaxStringBytes = 65535;

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool well_formed_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Narrowing this range for some lead bytes rejects overlong forms (E0 80 80), surrogates (ED
    // A0 80) and values above U+10FFFF (F4 90 80 80).
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is malformed; returning here also keeps the reads
    // at i + 1 and i + k in bounds.
    if (text.size() - i < length) return false;
    const auto second = static_cast<std::uint8_t>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_mqtt_string(std::string_view text) {
  if (text.size() > kMaxStringBytes) return "is longer than 65535 bytes";
  if (text.find('\0') != std::string_view::npos) return "contains U+0000";
  if (!well_formed_utf8(text)) return "is not well-formed UTF-8";
  return std::nullopt;
}

std::optional<std::string> check_topic_name(std::string_view topic) {
  if (topic.empty()) return "is empty";
  if (topic.find_first_of("+#") != std::string_view::npos) return "contains a wildcard";
  return check_mqtt_string(topic);
}

std::optional<std::string> check_topic_filter(std::string_view filter) {
  if (filter.empty()) return "is empty";
  std::size_t level_start = 0;
  // Runs one step past the last character so that the final level is checked too: for "a/#" the
  // level "#" ends at i = 3, the filter's size, and passes.
  for (std::size_t i = 0; i <= filter.size(); ++i) {
    if (i < filter.size() && filter[i] != '/') continue;
    const std::string_view level = filter.substr(level_start, i - level_start);
    if (level.find('#') != std::string_view::npos) {
      if (level != "#" || i != filter.size()) return "has # other than as the whole last level";
    }
    if (level.find('+') != std::string_view::npos && level != "+") return "has + other than as a whole level";
    level_start = i + 1;
  }
  return check_mqtt_string(filter);
}

}  // namespace vellmor::mqtt
