/*
 * Decides when an uplink connection counts as established, by counting subscriptions still waiting
 * for an acknowledgement, and words the message for oversize publishes.
 */
#include "vellmor/bridge_core/uplink_connection.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vellmor::bridge_core {

expected<void, mqtt::RequestError> SubscriptionGrants::subscribe(mqtt::Client& client, std::string filter) {
  auto queued = client.subscribe(std::move(filter), mqtt::QoS::AtLeastOnce);
  if (queued) ++outstanding_;
  return queued;
}

// Returns true once only. With two subscriptions queued, ConnAck gives false (2 left), the first
// SubAck false (1 left), the second true. With none queued, ConnAck is enough.
bool SubscriptionGrants::establishes(const mqtt::Event& event) {
  if (established_) return false;
  if (std::holds_alternative<mqtt::SubAck>(event) && outstanding_ > 0) --outstanding_;
  const bool granted = std::holds_alternative<mqtt::SubAck>(event) || std::holds_alternative<mqtt::ConnAck>(event);
  established_ = granted && outstanding_ == 0;
  return established_;
}

std::string oversize_publish_text(const mqtt::OversizePublish& message) {
  return fmt::format("message of {} bytes on {} exceeds the {}-byte packet limit", message.size,
                     message.topic.value_or("an oversize topic"), kMqttMaxPacketSize);
}

}  // namespace vellmor::bridge_core
