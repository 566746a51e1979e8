/*
 * Holds an MQTT subscription open, passes messages to a handler and acknowledges them once their
 * outcome is final. An outer loop runs one Cycle per connection; the cycle subscribes, polls
 * events and returns why it ended, and the loop then chooses a back-off and waits. Both back-offs
 * and the liveness record carry over between cycles, while the client, its event loop and the
 * grants start anew. A fired shutdown flag ends the polling as well as the waiting.
 */
#include "vellmor/lora/consumer.hpp"

#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/bridge_core/uplink_connection.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"
#include "vellmor/lora/env.hpp"
#include "vellmor/lora/mqtt_url.hpp"

namespace vellmor::lora {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

constexpr std::string_view kConsumerTarget = "vellmor_lora::consumer";

// Why one connection cycle ended; a redelivery reason takes its delay from the redelivery back-off.
struct CycleEnd {
  // Logged as the error before a retry; empty when the cycle ends for shutdown.
  std::string reason;
  bool redelivery = false;
  bool shutdown = false;
};

std::string topic_list(const std::vector<std::string>& topics) {
  std::string text = "[";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += topics[i];
    text += '"';
  }
  return text + "]";
}

// Runs after a message has been acknowledged. That lifts the stall, so granted subscriptions and
// ping answers refresh the heartbeat again.
void record_progress(Liveness& liveness) {
  liveness.set_stalled(false);
  write_heartbeat(liveness);
}

// Keeps references to all it is given, so the caller's objects must outlive it. Call run() once
// per object, because the grants are not cleared for a second connection.
class Cycle {
 public:
  Cycle(const ConsumerSettings& settings, const BrokerAddress& broker, const ConsumerTimings& timings,
        ShutdownFlag& shutdown, Liveness& liveness, const MessageHandler& handler, ReconnectBackoff& connection,
        ReconnectBackoff& redelivery)
      : settings_(settings),
        broker_(broker),
        timings_(timings),
        shutdown_(shutdown),
        liveness_(liveness),
        handler_(handler),
        connection_backoff_(connection),
        redelivery_backoff_(redelivery) {}

  boost::asio::awaitable<CycleEnd> run() {
    auto executor = co_await boost::asio::this_coro::executor;
    mqtt::ClientOptions options;
    options.host = broker_.host;
    options.port = broker_.port;
    options.client_id = settings_.client_id;
    options.keep_alive = timings_.keep_alive;
    // A persistent session lets the broker resend unacknowledged messages after a reconnect; a
    // clean one would discard them, and settle() depends on that redelivery.
    options.clean_session = false;
    options.credentials = settings_.credentials;
    // settle() acknowledges by itself; an automatic acknowledgement could confirm a message before
    // its reading is stored.
    options.ack_mode = mqtt::AckMode::Manual;
    options.max_packet_size = bridge_core::kMqttMaxPacketSize;
    options.request_queue = 64;
    connection_ = mqtt::make_client(executor, std::move(options));

    for (const auto& filter : settings_.topics) {
      auto queued = grants_.subscribe(connection_.client, filter);
      if (!queued) co_return CycleEnd{queued.error().to_string()};
      log::info(kConsumerTarget, fmt::format("LoRa consumer subscribed to {}", filter));
    }

    for (;;) {
      // The side that finishes first cancels the other. Handling a message happens outside this
      // wait, so a shutdown fired meanwhile is noticed only after that message is settled.
      auto next = co_await (connection_.events.poll() || shutdown_.wait());
      if (next.index() == 1) {
        co_await disconnect();
        co_return CycleEnd{{}, false, true};
      }
      auto& event = std::get<0>(next);
      if (!event) co_return CycleEnd{event.error().to_string()};
      auto end = co_await on_event(*event);
      if (end) co_return std::move(*end);
    }
  }

 private:
  // A failed request is ignored, because the drain limit bounds the wait in either case.
  boost::asio::awaitable<void> disconnect() {
    (void)connection_.client.disconnect();
    co_await drain_until_disconnected(connection_.events, timings_.drain_limit);
  }

  // Returns a CycleEnd to close this connection, or nothing to go on polling.
  boost::asio::awaitable<std::optional<CycleEnd>> on_event(mqtt::Event& event) {
    // Only a connection whose subscriptions are all granted is healthy: a refused filter, or a
    // broker that drops the connection after its CONNACK, must not look like progress.
    if (grants_.establishes(event)) {
      connection_backoff_.reset();
      // While a message is held back, reconnecting can succeed again and again without anything
      // being stored. Writing no heartbeat then lets the watchdog notice the standstill.
      if (!liveness_.stalled()) write_heartbeat(liveness_);
      log::info(kConsumerTarget, "LoRa consumer subscriptions granted", {{"topics", topic_list(settings_.topics)}});
      co_return std::nullopt;
    }
    if (std::holds_alternative<mqtt::PingResp>(event)) {
      // Ping answers keep the heartbeat fresh on a quiet connection, where no uplink would do so.
      if (grants_.established() && !liveness_.stalled()) write_heartbeat(liveness_);
      co_return std::nullopt;
    }
    if (auto* publish = std::get_if<mqtt::Publish>(&event)) {
      IngestOutcome outcome = co_await handle(*publish);
      co_return co_await settle(*publish, outcome);
    }
    if (auto* oversize = std::get_if<mqtt::OversizePublish>(&event)) {
      // A message over the size limit would be just as large next time, so it is made a permanent
      // failure, which settle() acknowledges and drops.
      IngestOutcome outcome = make_unexpected(IngestError::permanent(bridge_core::oversize_publish_text(*oversize)));
      co_return co_await settle(*oversize, outcome);
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<IngestOutcome> handle(const mqtt::Publish& publish) {
    try {
      co_return co_await handler_(publish.topic, publish.payload);
    } catch (const std::exception& failure) {
      // An exception says nothing about whether the message can be stored, so it counts as
      // transient and the message stays with the broker.
      co_return make_unexpected(IngestError::transient(fmt::format("handler failed: {}", failure.what())));
    }
  }

  // A transient failure leaves the message unacknowledged, marks the stall and disconnects, so
  // that the next connection gets it again. A permanent failure is logged and then acknowledged
  // like a success. If the acknowledgement fails, the cycle ends before any progress is recorded.
  template <class Message>
  boost::asio::awaitable<std::optional<CycleEnd>> settle(const Message& message, const IngestOutcome& outcome) {
    if (!outcome && !outcome.error().is_permanent()) {
      liveness_.set_stalled(true);
      co_await disconnect();
      co_return CycleEnd{
          fmt::format("uplink not committed ({}); reconnecting for redelivery", outcome.error().to_string()), true};
    }
    if (!outcome) {
      log::warn(kConsumerTarget, "dropping uplink that can never ingest", {{"error", outcome.error().to_string()}});
    }
    auto acked = connection_.client.ack(message);
    if (!acked) co_return CycleEnd{acked.error().to_string()};
    // Only a settled message resets this delay. If granted subscriptions reset it too, each
    // reconnect for a stuck message would start again from the shortest wait.
    redelivery_backoff_.reset();
    record_progress(liveness_);
    co_return std::nullopt;
  }

  const ConsumerSettings& settings_;
  const BrokerAddress& broker_;
  const ConsumerTimings& timings_;
  ShutdownFlag& shutdown_;
  Liveness& liveness_;
  const MessageHandler& handler_;
  ReconnectBackoff& connection_backoff_;
  ReconnectBackoff& redelivery_backoff_;
  mqtt::Connection connection_;
  bridge_core::SubscriptionGrants grants_;
};

}  // namespace

// Returns the current delay and stores its double, capped at the maximum, for the next call:
// starting at 1 s with a maximum of 5 s, the waits are 1, 2, 4, 5 and 5 s. Comparing with half the
// limit first avoids signed overflow in the doubling.
milliseconds next_reconnect_delay(ReconnectBackoff& backoff) {
  const milliseconds delay = backoff.current;
  const auto limit = std::numeric_limits<milliseconds::rep>::max();
  const milliseconds doubled = delay.count() > limit / 2 ? milliseconds(limit) : delay * 2;
  backoff.current = std::min(doubled, backoff.max);
  return delay;
}

// A blank user name means no credentials, and the password is then not read. The name is trimmed
// but the password is kept as it is, since spaces may belong to it.
std::optional<mqtt::Credentials> mqtt_credentials_from_env() {
  const std::string user = env_text_or("MQTT_USERNAME", "");
  const std::string_view trimmed = json::trim_unicode_white_space(user);
  if (trimmed.empty()) return std::nullopt;
  return mqtt::Credentials{std::string(trimmed), env_text_or("MQTT_PASSWORD", "")};
}

// One timer spans all iterations, so `limit` bounds the whole drain and not each poll. Other
// events arriving meanwhile are discarded, and a message among them is not acknowledged.
boost::asio::awaitable<void> drain_until_disconnected(mqtt::EventLoop& events, milliseconds limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer deadline(executor, limit);
  for (;;) {
    auto next = co_await (events.poll() || deadline.async_wait(boost::asio::use_awaitable));
    if (next.index() == 1) co_return;
    const auto& event = std::get<0>(next);
    if (!event || std::holds_alternative<mqtt::DisconnectSent>(*event)) co_return;
  }
}

boost::asio::awaitable<ConsumerEnd> run_consumer(ConsumerSettings settings, std::shared_ptr<ShutdownFlag> shutdown,
                                                 std::shared_ptr<Liveness> liveness, MessageHandler handler,
                                                 ConsumerTimings timings) {
  const auto broker = parse_mqtt_url(settings.broker_url);
  if (!broker) {
    // URLs with user-info are among those the parser refuses, so the rejected text may contain a
    // password and is redacted before logging.
    const std::string shown = log::redact_url_userinfo(settings.broker_url);
    log::error(kConsumerTarget, "invalid MQTT URL \xE2\x80\x94 consumer not started", {{"url", shown}});
    co_return ConsumerEnd::InvalidBrokerUrl;
  }
  ReconnectBackoff connection(timings.backoff_initial, timings.backoff_max);
  ReconnectBackoff redelivery(timings.backoff_initial, timings.backoff_max);
  const std::string topics = topic_list(settings.topics);
  log::info(kConsumerTarget, "starting LoRa ingest consumer",
            {{"host", broker->host}, {"port", broker->port}, {"topics", topics}, {"client_id", settings.client_id}});

  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (shutdown->fired()) co_return ConsumerEnd::Shutdown;
    CycleEnd end;
    {
      // Client and event loop live for one cycle only.
      Cycle cycle(settings, *broker, timings, *shutdown, *liveness, handler, connection, redelivery);
      end = co_await cycle.run();
    }
    if (end.shutdown || shutdown->fired()) co_return ConsumerEnd::Shutdown;
    const milliseconds delay = next_reconnect_delay(end.redelivery ? redelivery : connection);
    // Rounded down, so 1,500 ms shows as 1s; `delay_ms` carries the exact value.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    log::warn(kConsumerTarget, fmt::format("consumer disconnected, retrying in {}s", seconds),
              {{"error", end.reason}, {"delay_ms", static_cast<std::int64_t>(delay.count())}});
    boost::asio::steady_timer timer(executor, delay);
    // Shutdown cuts the wait short, and the check at the top of the loop then returns.
    co_await (timer.async_wait(boost::asio::use_awaitable) || shutdown->wait());
  }
}

}  // namespace vellmor::lora
