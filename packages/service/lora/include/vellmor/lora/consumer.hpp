#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/lora/background_tasks.hpp"
#include "vellmor/lora/liveness.hpp"
#include "vellmor/lora/outcome.hpp"
#include "vellmor/mqtt/client.hpp"

namespace vellmor::lora {

// What one running mode hands to the MQTT loop.
struct ConsumerSettings {
  std::string broker_url;
  std::string client_id;
  std::vector<std::string> topics;  // subscribed in this order, QoS 1, on every connection
  std::optional<mqtt::Credentials> credentials;
};

// Doubling delays between reconnects: initial, 2 × initial, … capped at max.
struct ReconnectBackoff {
  std::chrono::milliseconds initial{std::chrono::seconds(1)};
  std::chrono::milliseconds max{std::chrono::seconds(60)};
  std::chrono::milliseconds current{std::chrono::seconds(1)};

  ReconnectBackoff() = default;
  ReconnectBackoff(std::chrono::milliseconds initial_delay, std::chrono::milliseconds max_delay)
      : initial(initial_delay), max(max_delay), current(initial_delay) {}

  void reset() { current = initial; }
};

// Returns `current`, then doubles it (saturating) up to `max`.
std::chrono::milliseconds next_reconnect_delay(ReconnectBackoff& backoff);

// MQTT_USERNAME trimmed (nothing when that leaves nothing) with MQTT_PASSWORD as it is.
std::optional<mqtt::Credentials> mqtt_credentials_from_env();

// Handles one message (topic, payload); awaited to the end before the loop goes on.
using MessageHandler = std::function<boost::asio::awaitable<IngestOutcome>(std::string topic, std::string payload)>;

// Timings of the loop; the defaults are the production ones, tests shorten them.
struct ConsumerTimings {
  std::chrono::milliseconds backoff_initial{std::chrono::seconds(1)};
  std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
  std::chrono::milliseconds drain_limit{std::chrono::seconds(2)};
  std::chrono::seconds keep_alive{30};
};

enum class ConsumerEnd : std::uint8_t {
  Shutdown,          // the shutdown flag was raised
  InvalidBrokerUrl,  // the broker URL cannot be split; nothing was connected
};

// The MQTT loop: connects with a persistent session, subscribes on every connection, hands each
// message to `handler` and acknowledges it once settled (Ok or Permanent). A connection is
// progress (heartbeat, connection back-off reset) only once every subscription is granted. A Transient outcome
// leaves it unacknowledged and reconnects, so the broker delivers it again. Retries without
// limit; ends only on the shutdown flag (or at once for an unusable broker URL). Must run on a
// strand.
boost::asio::awaitable<ConsumerEnd> run_consumer(ConsumerSettings settings, std::shared_ptr<ShutdownFlag> shutdown,
                                                 std::shared_ptr<Liveness> liveness, MessageHandler handler,
                                                 ConsumerTimings timings = {});

// After a disconnect request: takes events until an error or DisconnectSent, for at most `limit`.
boost::asio::awaitable<void> drain_until_disconnected(mqtt::EventLoop& events,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace vellmor::lora
