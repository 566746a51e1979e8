#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bridge_core/common_config.hpp"
#include "vellmor/bridge_core/readings.hpp"
#include "vellmor/bridge_core/uplink_connection.hpp"
#include "vellmor/mqtt/client.hpp"
#include "vellmor/runtime/trigger.hpp"

// The bridges' subscription to the network server's uplink events.
namespace vellmor::bridge_core {

inline constexpr std::chrono::seconds kMqttReconnectInitial{1};
inline constexpr std::chrono::seconds kMqttReconnectMax{60};

// Why one connection ended. `established`: the broker had accepted it and granted the
// subscription, so the next wait starts again from the initial delay.
struct MqttConnectionError {
  std::string text;
  bool established = false;

  const std::string& to_string() const { return text; }
};

// "<program>-<pid><nanoseconds of the wall clock>": made once per consumer, so every
// reconnection of one run uses the same identifier while two runs or two bridges differ.
std::string make_mqtt_client_id(std::string_view program_name);

// Plain TCP, keep-alive 30 s, clean session, automatic acknowledgement, 10240-byte packets;
// credentials only with a non-empty user name (the password then goes even when empty).
mqtt::ClientOptions mqtt_client_options(const MqttConfig& config, std::string client_id);

// One connection: subscribes to the topic at QoS 1 and hands every message to process_uplink; a
// message over the packet limit is logged and dropped like one that does not decode. Ends only
// with an error (refused subscription, lost or failed connection). Must run on a strand.
boost::asio::awaitable<MqttConnectionError> run_mqtt_connection(const MqttConfig& config,
                                                                const std::string& client_id,
                                                                std::shared_ptr<ReadingSink> sink);

// Waits out one reconnect delay; tests put their own in so they do not wait for minutes.
using ReconnectWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds delay)>;

// Runs connections one after the other, waiting 1, 2, 4, ... up to 60 s between failures,
// until `cancellation` fires (it also stops a connection or a wait at once, without a
// DISCONNECT). Without `wait` a steady timer does the waiting.
boost::asio::awaitable<void> run_mqtt_consumer(MqttConfig config, std::string program_name,
                                               std::shared_ptr<ReadingSink> sink,
                                               std::shared_ptr<runtime::Trigger> cancellation,
                                               ReconnectWait wait = {});

}  // namespace vellmor::bridge_core
