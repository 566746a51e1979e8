#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellmor::mqtt {

// Checks of the texts MQTT carries. Each answers nothing when the text is acceptable, else the
// reason as it reads after the name of the field, e.g. "is empty" or "contains a wildcard".

// A UTF-8 string field: at most 65535 bytes of well-formed UTF-8 without U+0000.
std::optional<std::string> check_mqtt_string(std::string_view text);

// A topic name to publish to: a non-empty string field without the wildcards + and #.
std::optional<std::string> check_topic_name(std::string_view topic);

// A topic filter to subscribe to: a non-empty string field where + stands for a whole level
// and # only for the whole last level.
std::optional<std::string> check_topic_filter(std::string_view filter);

}  // namespace vellmor::mqtt
