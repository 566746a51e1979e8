#include "vellmor/lora/mqtt_url.hpp"

#include <gtest/gtest.h>

namespace vellmor::lora {
namespace {

TEST(ParseMqttUrl, SplitsHostAndPort) {
  const std::pair<const char*, BrokerAddress> cases[] = {
      {"mqtt://broker", {"broker", 1883}},
      {"tcp://10.0.0.5:1884/", {"10.0.0.5", 1884}},
      {"mqtt://[fe80::1]:8883", {"fe80::1", 8883}},
      {"mqtt://[fe80::1]", {"fe80::1", 1883}},
      {"mqtt://fe80::1", {"fe80::1", 1883}},
      {"broker:+1885", {"broker", 1885}},
      {"mosquitto:1883///", {"mosquitto", 1883}},
      {"mqtt://host:65535", {"host", 65535}},
      {"mqtt://host:0", {"host", 0}},
  };
  for (const auto& [url, address] : cases) {
    const auto parsed = parse_mqtt_url(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(*parsed, address) << url;
  }
}

TEST(ParseMqttUrl, GivesNothingForAnUnusableUrl) {
  for (const char* url : {"tcp://10.0.0.5:1884/x", "mqtt://:1883", "mqtt://host:", "mqtt://host:70000", "mqtt://[::1",
                          "MQTT://host", "mqtt://", "", "mqtt://[]:1883", "mqtt://[::1]x", "mqtt://[::1]:", "mqtt://h:-1",
                          "mqtt://h:1a", "mqtts://host", "mqtt://user:secret@broker:1883",
                          "mqtt://user@broker"}) {
    EXPECT_FALSE(parse_mqtt_url(url)) << url;
  }
}

}  // namespace
}  // namespace vellmor::lora
