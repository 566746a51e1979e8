/*
 * Runs each text through both the topic filter check and the topic name check, since wildcards are
 * allowed in a filter but not in a name, while the other faults give the same message in both.
 */
#include "vellmor/mqtt/topic.hpp"

#include <gtest/gtest.h>

namespace vellmor::mqtt {
namespace {

TEST(MqttTopic, FiltersAndNames) {
  const struct {
    std::string text;
    const char* as_filter;  // nullptr: valid
    const char* as_name;
  } cases[] = {
      {"a/b", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"a//b", nullptr, nullptr},
      {"$SYS/broker", nullptr, nullptr},
      {"grüße/☃", nullptr, nullptr},
      {"#", nullptr, "contains a wildcard"},
      {"a/#", nullptr, "contains a wildcard"},
      {"+", nullptr, "contains a wildcard"},
      {"+/+/x/#", nullptr, "contains a wildcard"},
      {"a/+/b", nullptr, "contains a wildcard"},
      {"", "is empty", "is empty"},
      {"a#", "has # other than as the whole last level", "contains a wildcard"},
      {"a/#/b", "has # other than as the whole last level", "contains a wildcard"},
      {"a+/b", "has + other than as a whole level", "contains a wildcard"},
      {"a/b+", "has + other than as a whole level", "contains a wildcard"},
      {std::string("a\0b", 3), "contains U+0000", "contains U+0000"},
      {"\xC3", "is not well-formed UTF-8", "is not well-formed UTF-8"},
      {"\xF4\x90\x80\x80", "is not well-formed UTF-8", "is not well-formed UTF-8"},  // above U+10FFFF
      {std::string(65'536, 'a'), "is longer than 65535 bytes", "is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    // Cut to 20 bytes so that the 65536-byte case does not flood a failure report.
    SCOPED_TRACE(c.text.substr(0, 20));
    const auto filter = check_topic_filter(c.text);
    const auto name = check_topic_name(c.text);
    // The check returns an error text or nothing; mapping both sides to "valid" avoids comparing
    // against a null pointer.
    EXPECT_EQ(filter.value_or("valid"), c.as_filter == nullptr ? "valid" : c.as_filter);
    EXPECT_EQ(name.value_or("valid"), c.as_name == nullptr ? "valid" : c.as_name);
  }
  // 65535 is the largest length two bytes can hold, so it must pass where 65536 fails above.
  EXPECT_FALSE(check_mqtt_string(std::string(65'535, 'a')));
}

}  // namespace
}  // namespace vellmor::mqtt
