/*
 * Keeps an MQTT subscription running and passes incoming uplinks to a reading sink.
 * run_mqtt_consumer fills in missing collaborators and starts consume on its own strand. consume
 * runs one connection at a time, and when that ends with an error it waits and connects again,
 * until the cancellation trigger fires. Each connection subscribes first, then polls events and
 * handles messages in turn, so a slow sink delays the next poll.
 */
#include "vellmor/bridge_core/mqtt_consumer.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/bridge_core/uplink_decoding.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/own_strand.hpp"

namespace vellmor::bridge_core {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kMqttConsumerTarget = "vellmor_bridge_core::mqtt";

void warn_lost(std::string_view failure) { log::warn(kMqttConsumerTarget, fmt::format("failed to process uplink: {}", failure)); }

void handle_message(const mqtt::Publish& publish, const std::shared_ptr<ReadingSink>& sink) {
  // Nothing that arrives may stop the task: a bad message, or a sink that throws, costs only
  // that message.
  std::string failure;
  try {
    auto processed = process_uplink(publish.payload, sink);
    if (processed) return;
    failure = processed.error().to_string();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  warn_lost(failure);
}

// A cancelled timer throws here, because use_awaitable turns errors into exceptions. That is
// harmless in the race in consume, where the side that lost is discarded.
boost::asio::awaitable<void> wait_on_timer(std::chrono::seconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> consume(MqttConfig config, std::string program_name, std::shared_ptr<ReadingSink> sink,
                                     std::shared_ptr<runtime::Trigger> cancellation, ReconnectWait wait) {
  // Made once and reused for each reconnect, so the broker sees the same client and can drop a
  // stale connection that still holds the id.
  const std::string client_id = make_mqtt_client_id(program_name);
  std::chrono::seconds delay = kMqttReconnectInitial;
  while (!cancellation->fired()) {
    auto ended = co_await (run_mqtt_connection(config, client_id, sink) || cancellation->wait());
    // Index 1 means the cancellation won. The connection side finishes only with an error, so
    // there is no success case to handle.
    if (ended.index() == 1) co_return;
    const auto& error = std::get<0>(ended);
    // A connection that got its subscription starts the backoff afresh. Otherwise the wait doubles
    // up to the maximum: an initial 1 s would give 1, 2, 4 and so on.
    if (error.established) delay = kMqttReconnectInitial;
    const std::chrono::seconds current = delay;
    delay = std::min(current * 2, kMqttReconnectMax);
    log::error(kMqttConsumerTarget, fmt::format("MQTT connection error: {}, reconnecting in {}s", error.text, current.count()));
    // Either outcome returns to the loop condition, which ends the task if the trigger has fired.
    co_await (wait(current) || cancellation->wait());
  }
}

}  // namespace

// Joins the process id and the sub-second part of the clock, so that processes started from the
// same program get different ids. The two numbers run together without padding: program gw, pid
// 4242 and 17000 ns give gw-424217000. A clock before the epoch contributes 0.
std::string make_mqtt_client_id(std::string_view program_name) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return fmt::format("{}-{}{}", program_name, static_cast<long long>(::getpid()), static_cast<long long>(nanos));
}

mqtt::ClientOptions mqtt_client_options(const MqttConfig& config, std::string client_id) {
  mqtt::ClientOptions options;
  options.host = config.host;
  options.port = config.port;
  options.client_id = std::move(client_id);
  options.keep_alive = std::chrono::seconds(30);
  // The broker keeps no subscription or queued message between connections, so each new one has to
  // subscribe again.
  options.clean_session = true;
  // Without a username no credentials are sent, and a password set on its own is ignored.
  if (!config.username.empty()) options.credentials = mqtt::Credentials{config.username, config.password};
  options.connect_timeout = std::chrono::seconds(5);
  options.ack_mode = mqtt::AckMode::Automatic;
  options.max_packet_size = kMqttMaxPacketSize;
  options.request_queue = 32;
  return options;
}

// config and client_id are references held across suspensions, so the caller must keep them alive
// until this finishes. consume does so in its own frame.
boost::asio::awaitable<MqttConnectionError> run_mqtt_connection(const MqttConfig& config,
                                                                const std::string& client_id,
                                                                std::shared_ptr<ReadingSink> sink) {
  // A fresh client each time: whatever the last one had queued is gone with it.
  auto connection = mqtt::make_client(co_await boost::asio::this_coro::executor, mqtt_client_options(config, client_id));
  // Belongs to this one connection, so a grant from an earlier one cannot count as established
  // here.
  SubscriptionGrants grants;
  if (auto queued = grants.subscribe(connection.client, config.topic); !queued) {
    co_return MqttConnectionError{queued.error().to_string()};
  }

  for (;;) {
    auto event = co_await connection.events.poll();
    // The flag tells consume whether the subscription was ever granted, which decides if the
    // backoff starts over.
    if (!event) co_return MqttConnectionError{event.error().to_string(), grants.established()};
    // Said once the broker has granted it: the request is only queued until the CONNACK.
    if (grants.establishes(*event)) {
      log::info(kMqttConsumerTarget, fmt::format("MQTT subscribed to {}", config.topic));
      continue;
    }
    // Events of other kinds fall through and the loop polls again.
    if (const auto* publish = std::get_if<mqtt::Publish>(&*event)) {
      handle_message(*publish, sink);
    } else if (const auto* oversize = std::get_if<mqtt::OversizePublish>(&*event)) {
      // Acknowledged by the client like any message; one device's oversize uplink must not cost
      // every device the uplinks sent during a reconnect.
      warn_lost(oversize_publish_text(*oversize));
    }
  }
}

// Takes its arguments by value so that they live in the coroutine while it is suspended. An empty
// wait function is replaced by a real timer.
boost::asio::awaitable<void> run_mqtt_consumer(MqttConfig config, std::string program_name,
                                               std::shared_ptr<ReadingSink> sink,
                                               std::shared_ptr<runtime::Trigger> cancellation, ReconnectWait wait) {
  if (!cancellation) cancellation = std::make_shared<runtime::Trigger>();  // never fired: runs until dropped
  if (!wait) wait = wait_on_timer;
  // The races with the cancellation need one strand; the caller's executor may be a pool.
  co_await runtime::on_own_strand(
      consume(std::move(config), std::move(program_name), std::move(sink), std::move(cancellation), std::move(wait)));
}

}  // namespace vellmor::bridge_core
