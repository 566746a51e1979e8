/*
 * Drives the MQTT client against a Mosquitto broker and checks the events its EventLoop delivers
 * and the errors its requests return. A test connects, queues requests on the client and pulls
 * events one at a time through next(), which runs the poll on the fixture's I/O threads under a
 * time limit. expect<T>() and expect_error() build on it and throw when something else comes.
 * Tests that stop, pause or configure the broker start their own; the others share one, so client
 * identifiers and topics must differ between tests to keep their sessions and messages apart.
 */
#include "vellmor/mqtt/client.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/mqtt/codec.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::mqtt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using fixtures::MosquittoServer;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::string describe(const expected<Event, Error>& event) {
  if (!event) return "error: " + event.error().message;
  return std::string(event_name(*event));
}

class MqttClientTest : public ::testing::Test {
 protected:
  MosquittoServer& shared_broker() {
    auto broker = MosquittoServer::shared();
    // The fixture's helpers throw because the ASSERT_ macros work only in functions that return
    // void; googletest reports the exception as a failure of the running test.
    if (!broker) throw std::runtime_error(broker.error().to_string());
    return **broker;
  }

  // A broker that belongs to one test, which may stop, pause or restart it or give it its own
  // users and access rules without disturbing tests on the shared one.
  std::unique_ptr<MosquittoServer> own_broker(fixtures::MosquittoServerOptions options = {}) {
    auto broker = MosquittoServer::start(std::move(options));
    if (!broker) throw std::runtime_error(broker.error().to_string());
    return std::move(*broker);
  }

  // Fields not set here keep the ClientOptions defaults. A test whose session has to outlive its
  // connection must set clean_session to false itself.
  static ClientOptions options_for(const MosquittoServer& broker, std::string client_id) {
    ClientOptions options;
    options.host = broker.host();
    options.port = broker.port();
    options.client_id = std::move(client_id);
    options.connect_timeout = 5s;
    return options;
  }

  Connection connect(const ClientOptions& options) { return make_client(io_.executor(), options); }

  // The next event or error; a test failure when nothing comes within `limit`.
  expected<Event, Error> next(EventLoop& events, std::chrono::milliseconds limit = 10s) {
    // There are two layers of result: `got` is false when the time limit struck, and otherwise
    // holds what poll() returned, which may itself be an error of the client.
    auto got = io_.run(runtime::with_timeout(events.poll(), limit));
    if (!got) {
      ADD_FAILURE() << "no event within " << limit.count() << " ms";
      return make_unexpected(Error{ErrorKind::Timeout, "the test waited in vain"});
    }
    return std::move(*got);
  }

  // Anything but a T as the next event throws, so a row of these calls also checks the order of
  // events. T must be default-constructible, since the failure text takes the expected name from
  // an empty T.
  template <class T>
  T expect(EventLoop& events, std::chrono::milliseconds limit = 10s) {
    auto event = next(events, limit);
    if (!event || !std::holds_alternative<T>(*event)) {
      throw std::runtime_error(fmt::format("expected {}, got {}", event_name(Event(T{})), describe(event)));
    }
    return std::get<T>(std::move(*event));
  }

  // A timeout in next() also comes back as an error, but next() has recorded a test failure by
  // then, so a test that expects ErrorKind::Timeout cannot pass on it by accident.
  Error expect_error(EventLoop& events, std::chrono::milliseconds limit = 10s) {
    auto event = next(events, limit);
    if (event) throw std::runtime_error("expected an error, got " + describe(event));
    return event.error();
  }

  // Publishes until `last` arrives; acknowledges each one; SubAck events are passed over.
  std::vector<Publish> receive_until(Client& client, EventLoop& events, std::string_view last) {
    std::vector<Publish> received;
    for (;;) {
      auto event = next(events);
      if (event && std::holds_alternative<SubAck>(*event)) continue;
      if (!event || !std::holds_alternative<Publish>(*event)) {
        throw std::runtime_error("expected PUBLISH, got " + describe(event));
      }
      received.push_back(std::get<Publish>(*event));
      if (auto acked = client.ack(received.back()); !acked) throw std::runtime_error(acked.error().message);
      // Compared after the acknowledgement, so the message that ends the loop is acknowledged and
      // returned like the others.
      if (received.back().payload == last) return received;
    }
  }

  static std::vector<std::string> payloads(const std::vector<Publish>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.payload);
    return out;
  }

  // Size of a whole PUBLISH: one type byte, the remaining-length field, and the rest, which is a
  // 2-byte topic length, the topic, a 2-byte packet identifier above QoS 0, and the payload. A
  // 21-byte topic with 20,000 bytes of payload at QoS 1 leaves a rest of 20,025 bytes, whose
  // length takes 3 bytes, so the packet has 20,029.
  static std::size_t publish_size(std::string_view topic, std::size_t payload, QoS qos) {
    const auto remaining = static_cast<std::uint32_t>(2 + topic.size() + (qos == QoS::AtMostOnce ? 0 : 2) + payload);
    return 1 + remaining_length_size(remaining) + remaining;
  }

  // The test body waits in io_.run() while the client's coroutines run on this executor, so the
  // connection can make progress between two calls of next().
  fixtures::IoThreads io_{4};
};

TEST_F(MqttClientTest, UnacknowledgedMessageIsRedeliveredAfterReconnectAndAcknowledgedOneIsNot) {
  auto& broker = shared_broker();
  auto options = options_for(broker, "redelivery");
  // A persistent session makes the broker keep the subscription and the unacknowledged message
  // across the disconnect; with a clean session there would be nothing to deliver again.
  options.clean_session = false;
  const std::string topic = "vellmor/test/redelivery";
  {
    auto [client, events] = connect(options);
    ASSERT_TRUE(client.subscribe(topic, QoS::AtLeastOnce));
    // Holds only while the broker has no stored session under this client identifier, so no other
    // test on the shared broker may leave one there.
    EXPECT_FALSE(expect<ConnAck>(events).session_present);
    EXPECT_EQ(expect<SubAck>(events).return_codes, std::vector<std::uint8_t>{1});
    ASSERT_TRUE(broker.publish(topic, "first", 1));
    ASSERT_TRUE(broker.publish(topic, "second", 1));
    const auto first = expect<Publish>(events);
    const auto second = expect<Publish>(events);
    EXPECT_EQ(first.payload, "first");
    EXPECT_EQ(first.topic, topic);
    EXPECT_EQ(first.qos, QoS::AtLeastOnce);
    EXPECT_NE(first.packet_id, 0);
    EXPECT_EQ(second.payload, "second");

    ASSERT_TRUE(client.ack(first));
    // The first ack() settles the message for this connection, so a second one for the same packet
    // identifier has nothing left to match.
    const auto twice = client.ack(first);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, RequestErrorKind::NotAwaitingAck);
    EXPECT_EQ(twice.error().message,
              fmt::format("message {} is not awaiting an acknowledgement on this connection", first.packet_id));
    // The DISCONNECT goes out behind the PUBACK; "second" stays unacknowledged.
    ASSERT_TRUE(client.disconnect());
    expect<DisconnectSent>(events);
  }
  {
    auto [client, events] = connect(options);
    // The SubAck for this request and the redelivered message may arrive in either order, which
    // receive_until() allows for.
    ASSERT_TRUE(client.subscribe(topic, QoS::AtLeastOnce));
    EXPECT_TRUE(expect<ConnAck>(events).session_present);
    ASSERT_TRUE(broker.publish(topic, "third", 1));
    const auto received = receive_until(client, events, "third");
    // "third" marks the end: had the broker still held "first", it would have shown up before it.
    EXPECT_THAT(payloads(received), ::testing::ElementsAre("second", "third"));
    EXPECT_TRUE(received.front().dup);
    ASSERT_TRUE(client.disconnect());
    expect<DisconnectSent>(events);
  }
}

TEST_F(MqttClientTest, BrokerStopEndsTheConnectionAndTheSessionSurvivesARestart) {
  auto broker = own_broker();
  auto options = options_for(*broker, "survivor");
  options.clean_session = false;
  const std::string topic = "vellmor/test/survivor";
  {
    auto [client, events] = connect(options);
    ASSERT_TRUE(client.subscribe(topic, QoS::AtLeastOnce));
    expect<ConnAck>(events);
    expect<SubAck>(events);
    ASSERT_TRUE(broker->stop());
    const auto error = expect_error(events);
    EXPECT_EQ(error.kind, ErrorKind::ConnectionLost);
    EXPECT_EQ(error.message, "connection closed by the broker");
    // Errors are final.
    EXPECT_EQ(expect_error(events).message, error.message);
    const auto late = client.subscribe(topic, QoS::AtLeastOnce);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "MQTT connection is closed");
  }
  // Queued for the offline session, then kept through another restart.
  ASSERT_TRUE(broker->restart());
  ASSERT_TRUE(broker->publish(topic, "while away", 1));
  ASSERT_TRUE(broker->restart());
  // There is no subscribe() on this connection: the message can only arrive through the
  // subscription kept in the stored session.
  auto [client, events] = connect(options);
  EXPECT_TRUE(expect<ConnAck>(events).session_present);
  const auto message = expect<Publish>(events);
  EXPECT_EQ(message.payload, "while away");
  ASSERT_TRUE(client.ack(message));
}

TEST_F(MqttClientTest, RefusedSubscriptionIsAnError) {
  auto broker = own_broker({.users = {}, .subscribable = {"allowed/#"}});
  auto [client, events] = connect(options_for(*broker, "acl"));
  // One request carries both filters. The broker permits only the first, and the client reports
  // the refusal of the second as an error in place of a SubAck.
  ASSERT_TRUE(client.subscribe({{"allowed/x", QoS::AtLeastOnce}, {"denied/x", QoS::AtLeastOnce}}));
  expect<ConnAck>(events);
  const auto error = expect_error(events);
  EXPECT_EQ(error.kind, ErrorKind::SubscriptionRefused);
  EXPECT_EQ(error.message, "subscription to \"denied/x\" refused by the broker");
}

TEST_F(MqttClientTest, InvalidFilterIsRefusedWhenQueued) {
  auto [client, events] = connect(options_for(shared_broker(), "filters"));
  const struct {
    std::string filter;
    QoS qos;
    const char* error;
  } cases[] = {
      {"a/#/b", QoS::AtLeastOnce, "topic filter \"a/#/b\" has # other than as the whole last level"},
      {"", QoS::AtLeastOnce, "topic filter \"\" is empty"},
      {"a/b", QoS::ExactlyOnce, "only QoS 0 and 1 are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // The refusal is the return value of subscribe() itself, so no event has to be awaited and the
    // state of the connection does not matter.
    const auto queued = client.subscribe(c.filter, c.qos);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().kind, RequestErrorKind::Invalid);
    EXPECT_EQ(queued.error().message, c.error);
  }
}

TEST_F(MqttClientTest, CredentialsAreCheckedAndNeverShown) {
  const std::string password = "s3cret pass";
  auto broker = own_broker({.users = {{"sensor", password}}, .subscribable = {}});
  // Opened before the first connection so that the log lines of all four cases are captured.
  fixtures::LogCapture capture;
  const struct {
    const char* name;
    std::optional<Credentials> credentials;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"right", Credentials{"sensor", password}, nullptr},
      {"wrong password", Credentials{"sensor", password + "x"},
       "connection refused by the broker: not authorized (CONNACK return code 5)"},
      {"unknown user", Credentials{"other", password}, "connection refused by the broker: not authorized (CONNACK return code 5)"},
      {"none", std::nullopt, "connection refused by the broker: not authorized (CONNACK return code 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(*broker, fmt::format("credentials-{}", c.name));
    options.credentials = c.credentials;
    auto [client, events] = connect(options);
    const auto event = next(events);
    if (c.error == nullptr) {
      ASSERT_TRUE(event) << describe(event);
      EXPECT_TRUE(std::holds_alternative<ConnAck>(*event));
    } else {
      ASSERT_FALSE(event) << describe(event);
      EXPECT_EQ(event.error().kind, ErrorKind::Refused);
      EXPECT_EQ(event.error().message, c.error);
    }
  }
  // Proves that the client's log lines were captured at all; with an empty capture the next check
  // would pass without testing anything.
  EXPECT_GT(capture.count_containing("vellmor_mqtt::client"), 0u);
  // The searched text is part of both the right and the wrong password, so one search covers
  // accepted and refused logins.
  EXPECT_EQ(capture.count_containing("s3cret"), 0u);
}

TEST_F(MqttClientTest, KeepAliveSendsPingsAnsweredByPingResp) {
  auto options = options_for(shared_broker(), "keep-alive");
  options.keep_alive = 1s;
  auto [client, events] = connect(options);
  expect<ConnAck>(events);
  const auto start = Clock::now();
  expect<PingResp>(events, 3s);
  expect<PingResp>(events, 3s);
  const auto elapsed = Clock::now() - start;
  // One PINGREQ per idle second.
  EXPECT_GE(elapsed, 1800ms);
  EXPECT_LT(elapsed, 4s);
}

TEST_F(MqttClientTest, MissingPingRespEndsTheConnection) {
  auto broker = own_broker();
  auto options = options_for(*broker, "no-pingresp");
  options.keep_alive = 1s;
  auto [client, events] = connect(options);
  expect<ConnAck>(events);
  // A paused broker leaves the connection open but silent, so the missing PINGRESP is what ends
  // it. With a ping due after 1 s and 1 s to answer it, the error is expected after about 2 s,
  // well inside the 5 s limit.
  ASSERT_TRUE(broker->pause());
  const auto error = expect_error(events, 5s);
  ASSERT_TRUE(broker->resume());
  EXPECT_EQ(error.kind, ErrorKind::Timeout);
  EXPECT_EQ(error.message, fmt::format("no PINGRESP from 127.0.0.1:{} within 1 s", broker->port()));
}

TEST_F(MqttClientTest, ConnectionFailuresAreErrors) {
  auto broker = own_broker();
  {
    SCOPED_TRACE("no CONNACK in time");
    // The connection can still be established while the broker is paused, so the time runs out
    // waiting for the CONNACK and the error is Timeout, not ConnectFailed.
    ASSERT_TRUE(broker->pause());
    auto options = options_for(*broker, "paused");
    options.connect_timeout = 300ms;
    auto [client, events] = connect(options);
    const auto started = Clock::now();
    const auto error = expect_error(events);
    // Shows that the 300 ms set above are in force and not the 5 s from options_for().
    EXPECT_LT(Clock::now() - started, 2s);
    ASSERT_TRUE(broker->resume());
    EXPECT_EQ(error.kind, ErrorKind::Timeout);
    EXPECT_EQ(error.message, fmt::format("no CONNACK from 127.0.0.1:{} within 300 ms", broker->port()));
  }
  {
    SCOPED_TRACE("nobody listening");
    const auto port = broker->port();
    ASSERT_TRUE(broker->stop());
    auto [client, events] = connect(options_for(*broker, "nobody"));
    const auto error = expect_error(events);
    EXPECT_EQ(error.kind, ErrorKind::ConnectFailed);
    EXPECT_EQ(error.message, fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", port));
  }
  {
    SCOPED_TRACE("keep-alive beyond the protocol");
    auto options = options_for(*broker, "options");
    // The keep-alive field of a CONNECT packet has 16 bits and cannot hold 70,000. The broker is
    // already stopped here, so getting InvalidOptions instead of ConnectFailed shows that the
    // options are checked before any connection attempt.
    options.keep_alive = 70'000s;
    auto [client, events] = connect(options);
    const auto error = expect_error(events);
    EXPECT_EQ(error.kind, ErrorKind::InvalidOptions);
    EXPECT_EQ(error.message, "keep-alive of 70000 s is outside 0 to 65535 s");
  }
}

TEST_F(MqttClientTest, OversizeIncomingPublishIsReadPastAndCanBeAcknowledged) {
  auto& broker = shared_broker();
  const struct {
    const char* name;
    std::size_t limit;
    std::string filter;
    std::string topic;
    std::size_t payload;
    bool topic_readable;
    std::string small_topic;  // of a message within the limit
  } cases[] = {
      {"payload beyond the limit", 10'240, "vellmor/test/oversize", "vellmor/test/oversize", 20'000, true,
       "vellmor/test/oversize"},
      {"topic beyond the limit", 64, "long/#", "long/" + std::string(100, 'x'), 10, false, "long/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit in the client identifier gives each case its own persistent session, so nothing
    // left from the first case can reach the second.
    auto options = options_for(broker, fmt::format("oversize-{}", c.limit));
    options.clean_session = false;
    options.max_packet_size = c.limit;
    {
      auto [client, events] = connect(options);
      ASSERT_TRUE(client.subscribe(c.filter, QoS::AtLeastOnce));
      expect<ConnAck>(events);
      expect<SubAck>(events);
      ASSERT_TRUE(broker.publish(c.topic, std::string(c.payload, 'p'), 1));
      const auto oversize = expect<OversizePublish>(events);
      EXPECT_EQ(oversize.qos, QoS::AtLeastOnce);
      EXPECT_NE(oversize.packet_id, 0);
      EXPECT_EQ(oversize.size, publish_size(c.topic, c.payload, QoS::AtLeastOnce));
      if (c.topic_readable) {
        EXPECT_EQ(oversize.topic, c.topic);
      } else {
        EXPECT_FALSE(oversize.topic.has_value());
      }
      // The connection goes on: a small message behind it arrives whole.
      ASSERT_TRUE(broker.publish(c.small_topic, "small", 1));
      const auto small = expect<Publish>(events);
      EXPECT_EQ(small.payload, "small");
      ASSERT_TRUE(client.ack(oversize));
      ASSERT_TRUE(client.ack(small));
      ASSERT_TRUE(client.disconnect());
      expect<DisconnectSent>(events);
    }
    // Acknowledged, so not delivered again.
    auto [client, events] = connect(options);
    EXPECT_TRUE(expect<ConnAck>(events).session_present);
    ASSERT_TRUE(broker.publish(c.small_topic, "marker", 1));
    // The marker has to be the first message: had the broker not received the acknowledgement of
    // the oversize one, it would deliver that again ahead of it.
    EXPECT_EQ(expect<Publish>(events).payload, "marker");
  }
}

TEST_F(MqttClientTest, OutgoingPublishIsAcknowledgedAndOversizeIsRefused) {
  auto options = options_for(shared_broker(), "publisher");
  options.clean_session = false;
  options.ack_mode = AckMode::Automatic;
  const std::string topic = "vellmor/test/publisher";
  {
    auto [client, events] = connect(options);
    // The client subscribes to the topic it publishes to, so it sees both directions. Requests go
    // out in the order queued, which puts the subscription in place before the broker gets
    // "hello".
    ASSERT_TRUE(client.subscribe(topic, QoS::AtLeastOnce));
    ASSERT_TRUE(client.publish(topic, "hello", QoS::AtLeastOnce));
    ASSERT_TRUE(client.publish(topic, "fire and forget", QoS::AtMostOnce));
    expect<ConnAck>(events);
    expect<SubAck>(events);
    std::vector<std::string> received;
    std::vector<std::uint16_t> acked;
    // The PUBACK for "hello" and the messages coming back have no fixed order between them, so the
    // loop collects until both messages and the acknowledgement are in. The QoS 0 message gets no
    // PUBACK, hence exactly one.
    while (received.size() < 2 || acked.empty()) {
      auto event = next(events);
      ASSERT_TRUE(event) << describe(event);
      if (auto* publish = std::get_if<Publish>(&*event)) received.push_back(publish->payload);
      if (auto* puback = std::get_if<PubAck>(&*event)) acked.push_back(puback->packet_id);
    }
    EXPECT_THAT(received, ::testing::ElementsAre("hello", "fire and forget"));
    EXPECT_EQ(acked.size(), 1u);

    // Fixed header of 3 bytes, topic with its length, packet identifier.
    const std::size_t fit = options.max_packet_size - 3 - (2 + topic.size()) - 2;
    ASSERT_EQ(publish_size(topic, fit, QoS::AtLeastOnce), options.max_packet_size);
    const struct {
      std::size_t payload;
      bool fits;
    } sizes[] = {{fit, true}, {fit + 1, false}, {20'000, false}};
    for (const auto& size : sizes) {
      SCOPED_TRACE(size.payload);
      // A packet beyond the limit is refused here and never queued, so the connection stays
      // usable. One payload byte more than `fit` makes 10,241 bytes, which pins the boundary
      // exactly.
      const auto queued = client.publish(topic, std::string(size.payload, 'x'), QoS::AtLeastOnce);
      EXPECT_EQ(queued.has_value(), size.fits);
      if (!size.fits) {
        EXPECT_EQ(queued.error().kind, RequestErrorKind::TooLarge);
        EXPECT_EQ(queued.error().message,
                  fmt::format("outgoing PUBLISH of {} bytes exceeds the packet size limit of 10240 bytes",
                              publish_size(topic, size.payload, QoS::AtLeastOnce)));
      }
    }
    // The one that fits comes back in full.
    for (bool back = false, acknowledged = false; !back || !acknowledged;) {
      auto event = next(events);
      ASSERT_TRUE(event) << describe(event);
      if (auto* publish = std::get_if<Publish>(&*event)) back = publish->payload.size() > 10'000;
      acknowledged = acknowledged || std::holds_alternative<PubAck>(*event);
    }
    ASSERT_TRUE(client.disconnect());
    expect<DisconnectSent>(events);
  }
  // Automatic acknowledgement left nothing to deliver again.
  auto [client, events] = connect(options);
  // Sent without subscribing again, so the marker comes back through the stored session; a message
  // still unacknowledged there would arrive first.
  ASSERT_TRUE(client.publish(topic, "marker", QoS::AtMostOnce));
  expect<ConnAck>(events);
  EXPECT_EQ(expect<Publish>(events).payload, "marker");
}

TEST_F(MqttClientTest, CleanDisconnect) {
  auto& broker = shared_broker();
  auto [client, events] = connect(options_for(broker, "clean-disconnect"));
  expect<ConnAck>(events);
  ASSERT_TRUE(client.disconnect());
  // The first disconnect() closes the client to further requests at once, even while its
  // DISCONNECT is still on the way.
  const auto again = client.disconnect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, RequestErrorKind::Closed);
  // Which of the two depends on whether the first DISCONNECT has gone out and closed the
  // connection by now.
  EXPECT_THAT(again.error().message, testing::AnyOf("MQTT connection is closing: DISCONNECT requested",
                                                    "MQTT connection is closed"));
  expect<DisconnectSent>(events);
  // DisconnectSent is not the last word: the next poll gives the final Closed error, which tells a
  // requested end from a lost connection.
  const auto error = expect_error(events);
  EXPECT_EQ(error.kind, ErrorKind::Closed);
  EXPECT_EQ(error.message, "MQTT connection closed after DISCONNECT");
  const auto late = client.publish("a", "b", QoS::AtMostOnce);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, RequestErrorKind::Closed);
  // The broker saw a DISCONNECT, not a dropped connection.
  const auto deadline = Clock::now() + 5s;
  // The broker logs in its own time, so the log is read again for up to 5 s. Running out of time
  // is not judged here; the check after the loop does that and prints the log tail.
  while (broker.log_tail().find("Client clean-disconnect disconnected.") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(broker.log_tail(), HasSubstr("Client clean-disconnect disconnected."));
}

TEST_F(MqttClientTest, RequestsQueuedBeforeConnackAreSentAfterItAndTheQueueIsBounded) {
  auto options = options_for(shared_broker(), "queue");
  options.request_queue = 2;
  auto [client, events] = connect(options);
  ASSERT_TRUE(client.subscribe("queue/a", QoS::AtMostOnce));
  ASSERT_TRUE(client.subscribe("queue/b", QoS::AtLeastOnce));
  // With room for two, the third request is refused while the first two still wait for the
  // CONNACK.
  const auto full = client.subscribe("queue/c", QoS::AtLeastOnce);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, RequestErrorKind::QueueFull);
  EXPECT_EQ(full.error().message, "MQTT request queue is full (2 requests)");
  expect<ConnAck>(events);
  // The granted levels 0 and then 1 show that the queued requests were sent in the order they were
  // made.
  EXPECT_EQ(expect<SubAck>(events).return_codes, std::vector<std::uint8_t>{0});
  EXPECT_EQ(expect<SubAck>(events).return_codes, std::vector<std::uint8_t>{1});
  // Both earlier requests have been answered by now, so they no longer take up room and the filter
  // refused before is accepted.
  EXPECT_TRUE(client.subscribe("queue/c", QoS::AtLeastOnce));
}

TEST_F(MqttClientTest, DroppedEventLoopRefusesRequests) {
  auto connection = connect(options_for(shared_broker(), "dropped"));
  expect<ConnAck>(connection.events);
  // Assigning an empty EventLoop drops the live one while the client object stays, which closes
  // the connection for later requests.
  connection.events = EventLoop();
  const auto queued = connection.client.subscribe("a", QoS::AtMostOnce);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message, "MQTT connection is closed");
}

TEST_F(MqttClientTest, CancelledPollLosesNoEvent) {
  auto& broker = shared_broker();
  auto options = options_for(broker, "cancel");
  options.ack_mode = AckMode::Automatic;
  options.request_queue = 256;
  const std::string topic = "vellmor/test/cancel";
  // Named members, not a structured binding: the coroutines below capture them (clang 14).
  Connection connection = connect(options);
  auto& client = connection.client;
  auto& events = connection.events;
  ASSERT_TRUE(client.subscribe(topic, QoS::AtLeastOnce));
  expect<ConnAck>(events);
  expect<SubAck>(events);

  // Nothing arrives: the timer wins the race, then ready() and try_next() take what comes.
  const bool timer_won = io_.run([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The || operator lets the first side to succeed cancel the other and waits for both to
    // finish; index 0 stands for poll() and 1 for the timer.
    auto raced = co_await (events.poll() || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(events.try_next().has_value());
  ASSERT_TRUE(broker.publish(topic, "after the race", 1));
  // ready() only waits and leaves the event in place for try_next(). The result of try_next() is
  // empty when nothing is there, and otherwise holds an event or an error.
  io_.run(events.ready());
  auto ready = events.try_next();
  ASSERT_TRUE(ready && *ready) << (ready ? describe(*ready) : "nothing");
  ASSERT_TRUE(std::holds_alternative<Publish>(**ready));
  EXPECT_EQ(std::get<Publish>(**ready).payload, "after the race");

  // An explicitly cancelled poll throws operation_aborted.
  const bool aborted = io_.run([&]() -> asio::awaitable<bool> {
    asio::cancellation_signal cancel;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    timer.async_wait([&](boost::system::error_code error) {
      if (!error) cancel.emit(asio::cancellation_type::terminal);
    });
    try {
      // Spawning poll() as a coroutine of its own lets it be bound to this cancellation slot; the
      // coroutine around it is not cancelled and can catch the exception.
      co_await asio::co_spawn(co_await asio::this_coro::executor, events.poll(),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    } catch (const boost::system::system_error& error) {
      co_return error.code() == asio::error::operation_aborted;
    }
    co_return false;
  }());
  EXPECT_TRUE(aborted);

  // Many messages, each poll raced against a very short timer: every message arrives once,
  // in order, however often the timer wins. Each message is sent once the one before it is
  // back, so polls often wait and the timer's expiry falls close to the arrivals.
  constexpr int kMessages = 200;
  ASSERT_TRUE(client.publish(topic, "0", QoS::AtLeastOnce));
  struct Outcome {
    std::vector<std::string> received;
    int acks = 0;
    int timer_wins = 0;
    std::string error;
  };
  const auto outcome = io_.run([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + 20s;
    while ((out.received.size() < kMessages || out.acks < kMessages) && Clock::now() < deadline) {
      // The wait moves between 100 and 499 microseconds as the timer wins, so the expiry does not
      // keep hitting the same moment relative to an arrival.
      timer.expires_after(std::chrono::microseconds(100 + out.timer_wins % 400));
      auto raced = co_await (events.poll() || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        // The poll() just cancelled must have left any event for the next round. A swallowed
        // message would break the chain, since the next one is published only on its arrival, and
        // the loop would run into the deadline.
        ++out.timer_wins;
        continue;
      }
      auto& event = std::get<0>(raced);
      if (!event) {
        out.error = event.error().message;
        break;
      }
      if (auto* publish = std::get_if<Publish>(&*event)) {
        out.received.push_back(publish->payload);
        // The count of messages received is also the next payload: after "0" it is 1, so "1" goes
        // out. At 200 nothing more is sent, so the payloads run from 0 to 199.
        const auto sent = static_cast<int>(out.received.size());
        if (sent < kMessages) {
          if (auto queued = client.publish(topic, std::to_string(sent), QoS::AtLeastOnce); !queued) {
            out.error = queued.error().message;
            break;
          }
        }
      }
      if (std::holds_alternative<PubAck>(*event)) ++out.acks;
    }
    co_return out;
  }());
  EXPECT_EQ(outcome.error, "");
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back(std::to_string(i));
  // Comparing the whole sequence catches a lost, a repeated and a misplaced message alike.
  EXPECT_EQ(outcome.received, expected);
  EXPECT_EQ(outcome.acks, kMessages);
  // If the timer had never won, no poll would have been cancelled and the checks above would say
  // nothing about cancellation.
  EXPECT_GT(outcome.timer_wins, 0);
}

}  // namespace
}  // namespace vellmor::mqtt
