#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/mqtt/error.hpp"
#include "vellmor/mqtt/packet.hpp"

namespace vellmor::mqtt {

struct Credentials {
  std::string user_name;
  std::string password;  // sent once in CONNECT, then wiped; never logged
};

enum class AckMode : std::uint8_t {
  Manual,     // a QoS 1 PUBLISH is acknowledged only when Client::ack() asks for it
  Automatic,  // the PUBACK is queued as soon as the PUBLISH has been read
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1883;
  std::string client_id;
  // PINGREQ after this long without a packet sent; a PINGRESP that has not come within another
  // keep-alive ends the connection. 0 turns keep-alive off; at most 65535 s.
  std::chrono::seconds keep_alive{30};
  // Off: the broker keeps the session (subscriptions and unacknowledged QoS 1 messages) of this
  // client identifier across connections.
  bool clean_session = true;
  std::optional<Credentials> credentials;
  // Bounds name resolution, the TCP connection, CONNECT and the CONNACK together.
  std::chrono::milliseconds connect_timeout{10'000};
  AckMode ack_mode = AckMode::Manual;
  // Largest whole packet (fixed header included) in both directions. Larger outgoing packets
  // are refused when queued; a larger incoming PUBLISH is read past without being kept and
  // reported as an OversizePublish; any other larger incoming packet is a protocol error.
  std::size_t max_packet_size = 10'240;
  // Requests (subscribe, publish, ack, disconnect) waiting to be written.
  std::size_t request_queue = 64;
};

// A PUBLISH larger than max_packet_size: its payload was discarded unread. Acknowledge it with
// Client::ack() like a Publish.
struct OversizePublish {
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;       // 0 on QoS 0
  std::optional<std::string> topic;  // absent when the topic name alone exceeds the limit
  std::size_t size = 0;              // bytes of the whole packet

  bool operator==(const OversizePublish&) const = default;
};

// Our DISCONNECT has been written; the connection is closed next.
struct DisconnectSent {
  bool operator==(const DisconnectSent&) const = default;
};

// ConnAck (accepted; a refusal is an Error), SubAck (all granted; a refusal is an Error),
// PingResp, Publish (QoS 0 or 1), PubAck (of one of our QoS 1 publishes), OversizePublish,
// DisconnectSent.
using Event = std::variant<ConnAck, SubAck, PingResp, Publish, PubAck, OversizePublish, DisconnectSent>;

// "CONNACK", "SUBACK", "PINGRESP", "PUBLISH", "PUBACK", "oversize PUBLISH", "DISCONNECT sent".
std::string_view event_name(const Event& event);

class ClientCore;
struct Connection;

// The requesting side of one connection. Copies share it; every member may be called from any
// thread and none waits: a request is queued (bounded, ClientOptions::request_queue) and
// written in order by the connection once the broker has accepted it, so requests made before
// the CONNACK go out right after it. Queueing fails when the queue is full, when the
// connection has ended or its EventLoop was dropped, and after disconnect().
class Client {
 public:
  Client() = default;  // a client without a connection: every request fails with Closed

  // One SUBSCRIBE; QoS 0 or 1. A filter the broker refuses ends the connection with a
  // SubscriptionRefused error.
  expected<void, RequestError> subscribe(std::string filter, QoS qos);
  expected<void, RequestError> subscribe(std::vector<SubscribeFilter> filters);

  // QoS 0 or 1. A QoS 1 publish is answered by a PubAck event with the packet identifier the
  // connection gave it (the broker answers in the order of sending); it is not sent again on
  // another connection.
  expected<void, RequestError> publish(std::string topic, std::string payload, QoS qos, bool retain = false);

  // Queues the PUBACK of a QoS 1 message of this connection (nothing to do for QoS 0, nor in
  // AckMode::Automatic). A second ack of the same message fails with NotAwaitingAck, so it can
  // never acknowledge a later message that reuses the packet identifier. Acknowledge in the
  // order of arrival, as the protocol asks.
  expected<void, RequestError> ack(const Publish& publish);
  expected<void, RequestError> ack(const OversizePublish& publish);

  // Queues a DISCONNECT behind the requests already queued; the event loop reports
  // DisconnectSent once it is written and then the Closed error.
  expected<void, RequestError> disconnect();

 private:
  friend Connection make_client(boost::asio::any_io_executor executor, ClientOptions options);
  explicit Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

  std::shared_ptr<ClientCore> core_;
};

// The receiving side of one connection; it connects on its first use. The connection runs on
// a strand of the executor given to make_client, independently of polling: keep-alive goes on
// while the caller handles a message. Events wait in a small buffer; when it is full the
// connection stops reading from the socket until the caller takes one.
//
// Errors are final: after the first one every poll() and try_next() returns it again.
//
// Cancellation: poll() and ready() take Asio's terminal per-operation cancellation and then
// throw boost::system::system_error (operation_aborted); a cancelled poll() never
// loses an event, since an event is only taken from the buffer by a poll() that resumes
// uncancelled, and that completion is handed on without a further hop. So when the caller runs
// on a strand (as `||` needs anyway), racing is safe:
//
//   auto which = co_await (events.poll() || shutdown.wait());
//
// For other combinators, or without coroutines, wait with ready() (it takes nothing) and take
// the event with try_next().
//
// Use one EventLoop from one task at a time. Dropping it closes the connection (no DISCONNECT)
// and makes the Client's requests fail. Drop both before the io_context they run on.
class EventLoop {
 public:
  EventLoop() = default;  // a loop without a connection: reports Closed
  EventLoop(EventLoop&&) noexcept = default;
  EventLoop& operator=(EventLoop&& other) noexcept;
  ~EventLoop();

  boost::asio::awaitable<expected<Event, Error>> poll();
  // Completes once try_next() has something to give.
  boost::asio::awaitable<void> ready();
  std::optional<expected<Event, Error>> try_next();

 private:
  friend Connection make_client(boost::asio::any_io_executor executor, ClientOptions options);
  explicit EventLoop(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  void close();

  std::shared_ptr<ClientCore> core_;
};

struct Connection {
  Client client;
  EventLoop events;
};

// A client and event loop for one connection to options.host:port; make a new pair for each
// reconnection. Nothing happens on the network until the event loop is first used.
Connection make_client(boost::asio::any_io_executor executor, ClientOptions options);

}  // namespace vellmor::mqtt
