#pragma once

#include <cstddef>
#include <string>

#include "vellmor/expected.hpp"
#include "vellmor/mqtt/client.hpp"

// What every consumer of the network server's uplink topics (the bridges and vellmor-lora)
// decides the same way on one MQTT connection.
namespace vellmor::bridge_core {

// The largest packet either way; a larger PUBLISH reaches the consumer as an OversizePublish.
inline constexpr std::size_t kMqttMaxPacketSize = 10'240;

// A connection counts as established only once the broker has granted every subscription it
// asked for: an accepted CONNACK is not enough, since the broker may still refuse the filters
// or drop the connection right after. A refusal ends the connection with an error, so counting
// the SUBACKs suffices.
class SubscriptionGrants {
 public:
  // Queues one SUBSCRIBE at QoS 1 and counts it.
  expected<void, mqtt::RequestError> subscribe(mqtt::Client& client, std::string filter);
  // True for the one event that establishes the connection: the SUBACK of the last outstanding
  // subscription (the CONNACK when nothing was subscribed).
  bool establishes(const mqtt::Event& event);
  bool established() const { return established_; }

 private:
  std::size_t outstanding_ = 0;
  bool established_ = false;
};

// "message of {size} bytes on {topic} exceeds the 10240-byte packet limit". Its payload was
// never read, so no later delivery can do better: the message is acknowledged and dropped.
std::string oversize_publish_text(const mqtt::OversizePublish& message);

}  // namespace vellmor::bridge_core
