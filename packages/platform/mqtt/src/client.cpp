/*
 * Carries requests from a Client to the connection task and events from that task back to an
 * EventLoop, with one ClientCore shared between them. A request is checked and encoded on the
 * caller's thread, queued under the wait list's mutex, and the writer is then woken by a post to
 * the strand. The connection task hands events over through push_event() and ends with finish(),
 * whose error is repeated once the buffered events are used up. Taking an event or waiting for one
 * starts the connection; closing the event loop stops it and makes later requests fail.
 */
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "client_core.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/mqtt/codec.hpp"
#include "vellmor/mqtt/topic.hpp"

namespace vellmor::mqtt {

namespace asio = boost::asio;
using runtime::detail::WaitHandler;
using runtime::detail::WaitList;

namespace {

vellmor::unexpected<RequestError> refuse(RequestErrorKind kind, std::string message) {
  return make_unexpected(RequestError{kind, std::move(message)});
}

// Answered when core_ is null. The object is a function-local static, so the reference stays valid
// and callers copy from it into their result.
const RequestError& no_connection() {
  static const RequestError error{RequestErrorKind::Closed, "MQTT client has no connection"};
  return error;
}

// Lists the accepted levels instead of the refused one, so a value cast from outside the enum is
// refused together with ExactlyOnce.
expected<void, RequestError> check_qos(QoS qos) {
  if (qos == QoS::AtMostOnce || qos == QoS::AtLeastOnce) return {};
  return refuse(RequestErrorKind::Invalid, "only QoS 0 and 1 are supported");
}

// Encodes with packet identifier 1 as a stand-in (the connection writes the real one) and
// checks the size against the limit.
expected<OutgoingPacket, RequestError> encode_request(const Packet& packet, OutgoingKind kind,
                                                      std::size_t max_packet_size) {
  auto bytes = encode(packet);
  if (!bytes) return refuse(RequestErrorKind::Invalid, bytes.error().message);
  // The limit covers the fixed header as well as the body, because encode() returns both. A packet
  // of exactly the limit passes.
  if (bytes->size() > max_packet_size) {
    return refuse(RequestErrorKind::TooLarge,
                  fmt::format("outgoing {} of {} bytes exceeds the packet size limit of {} bytes",
                              to_string(type_of(packet)), bytes->size(), max_packet_size));
  }
  OutgoingPacket out;
  out.kind = kind;
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace

// The two alternatives that are not control packets have their own text. The others are copied
// into a Packet so that type_of() can read the variant index, which copies a payload too.
std::string_view event_name(const Event& event) {
  return std::visit(
      [](const auto& value) -> std::string_view {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, OversizePublish>) {
          return "oversize PUBLISH";
        } else if constexpr (std::is_same_v<T, DisconnectSent>) {
          return "DISCONNECT sent";
        } else {
          return to_string(type_of(Packet(value)));
        }
      },
      event);
}

// ---- ClientCore, caller side

ClientCore::ClientCore(asio::any_io_executor executor, ClientOptions options)
    : strand_(std::move(executor)),
      writer_wake(strand_),
      room(strand_),
      options_(std::move(options)),
      waiters_(std::make_shared<WaitList>()) {}

ClientCore::~ClientCore() { wipe_password(); }

// Overwrites the characters before clear(), which alone would set the length to 0 and leave them
// in the buffer. A second call finds an empty password and changes nothing, so the destructor can
// run it again.
void ClientCore::wipe_password() {
  if (!options_.credentials) return;
  auto& password = options_.credentials->password;
  crypto::secure_wipe({reinterpret_cast<std::uint8_t*>(password.data()), password.size()});
  password.clear();
}

// The tests and the push share one lock, so two threads cannot both take the last free place and
// no request can slip in behind a DISCONNECT.
expected<void, RequestError> ClientCore::queue(OutgoingPacket packet) {
  {
    const std::lock_guard lock(waiters_->mutex());
    if (closed_) return refuse(RequestErrorKind::Closed, "MQTT connection is closed");
    if (disconnect_queued_) return refuse(RequestErrorKind::Closed, "MQTT connection is closing: DISCONNECT requested");
    if (requests_.size() >= options_.request_queue) {
      return refuse(RequestErrorKind::QueueFull,
                    fmt::format("MQTT request queue is full ({} requests)", options_.request_queue));
    }
    // Set only once the packet is sure to be queued. A DISCONNECT refused by a full queue leaves
    // the flag unset, and the caller can try again.
    if (packet.kind == OutgoingKind::Disconnect) disconnect_queued_ = true;
    requests_.push_back(std::move(packet));
  }
  // The signal belongs to the strand, so the wake-up is posted there instead of being called on
  // this thread. The captured pointer keeps the core alive until the post has run.
  asio::post(strand_, [self = shared_from_this()] { self->writer_wake.notify(); });
  return {};
}

expected<void, RequestError> ClientCore::ack(QoS qos, std::uint16_t packet_id) {
  // Nothing is owed by the caller in these cases, so they succeed at once, even on a closed
  // connection.
  if (qos == QoS::AtMostOnce || options_.ack_mode == AckMode::Automatic) return {};
  if (qos != QoS::AtLeastOnce) return refuse(RequestErrorKind::Invalid, "only QoS 0 and 1 messages are taken");
  auto packet = encode_request(PubAck{packet_id}, OutgoingKind::PubAck, options_.max_packet_size);
  if (!packet) return make_unexpected(packet.error());
  {
    const std::lock_guard lock(waiters_->mutex());
    if (closed_) return refuse(RequestErrorKind::Closed, "MQTT connection is closed");
    if (disconnect_queued_) return refuse(RequestErrorKind::Closed, "MQTT connection is closing: DISCONNECT requested");
    if (requests_.size() >= options_.request_queue) {
      return refuse(RequestErrorKind::QueueFull,
                    fmt::format("MQTT request queue is full ({} requests)", options_.request_queue));
    }
    // Comes after the queue test, so an ack refused for a full queue keeps its identifier and can
    // be repeated. Erasing it makes a second ack fail: with 7 and 9 waiting, the first ack of 7 is
    // queued and the next one gives NotAwaitingAck.
    if (awaiting_ack_.erase(packet_id) == 0) {
      return refuse(RequestErrorKind::NotAwaitingAck,
                    fmt::format("message {} is not awaiting an acknowledgement on this connection", packet_id));
    }
    requests_.push_back(std::move(*packet));
  }
  asio::post(strand_, [self = shared_from_this()] { self->writer_wake.notify(); });
  return {};
}

void ClientCore::start() {
  {
    const std::lock_guard lock(waiters_->mutex());
    // Reached from every try_next() and ready wait. Testing and setting under the lock lets one
    // call spawn the task, and none after close().
    if (started_ || closed_) return;
    started_ = true;
  }
  // Spawned from the strand, where the stop signal lives. The completion handler keeps the core
  // (and so the signal) alive: co_spawn still clears the slot after the coroutine's frame is gone.
  asio::post(strand_, [self = shared_from_this()] {
    asio::co_spawn(self->strand_, run_connection(self),
                   asio::bind_cancellation_slot(self->stop_.slot(), [self](const std::exception_ptr&) {}));
  });
}

void ClientCore::close() {
  std::vector<WaitHandler> waiting;
  bool started = false;
  {
    const std::lock_guard lock(waiters_->mutex());
    closed_ = true;
    started = started_;
    // An error already recorded by finish() is kept. Setting one here makes later ready waits
    // complete at once, where they would otherwise wait for a connection that is gone.
    if (!final_error_) final_error_ = Error{ErrorKind::Closed, "MQTT event loop closed"};
    // Taken out under the lock but completed after it is released, so a handler that calls back
    // into the core does not meet a held mutex.
    waiting = waiters_->take_all();
  }
  WaitList::complete_all(std::move(waiting), asio::error::operation_aborted);
  if (started) {
    asio::post(strand_, [self = shared_from_this()] { self->stop_.emit(asio::cancellation_type::terminal); });
  }
}

// Never waits: an empty result means nothing has arrived yet. Buffered events come out oldest
// first, and the final error is answered from final_error_ only when the buffer is empty, as often
// as it is asked for.
std::optional<expected<Event, Error>> ClientCore::try_next() {
  start();
  std::optional<expected<Event, Error>> next;
  bool wake = false;
  {
    const std::lock_guard lock(waiters_->mutex());
    if (!events_.empty()) {
      next = std::move(events_.front());
      events_.pop_front();
      // True only if push_event() has found the buffer full since the last push, so taking an
      // event does not cost a post to the strand each time.
      wake = reader_waiting_;
    } else if (final_error_) {
      next = make_unexpected(*final_error_);
    }
  }
  if (wake) asio::post(strand_, [self = shared_from_this()] { self->room.notify(); });
  return next;
}

void ClientCore::start_ready_wait(WaitHandler handler) {
  start();
  {
    const std::lock_guard lock(waiters_->mutex());
    // The test and add() must share the lock. An event pushed between them would find no waiter to
    // wake, and this one would then wait although the buffer is not empty.
    if (events_.empty() && !final_error_) {
      waiters_->add(std::move(handler));
      return;
    }
  }
  WaitList::complete(std::move(handler), {});
}

// ---- ClientCore, strand side

asio::awaitable<void> ClientCore::push_event(Event event, std::uint16_t awaiting_ack) {
  // Tests the buffer again after each wake-up. The event is moved only in the round that stores
  // it, so it is still whole after a wait. With 32 events unread, the next one stays here until
  // the reader takes one.
  for (;;) {
    std::vector<WaitHandler> waiting;
    bool pushed = false;
    {
      const std::lock_guard lock(waiters_->mutex());
      if (events_.size() < kEventBuffer) {
        // The caller may ack from another thread as soon as the lock is released; an identifier
        // inserted later could be answered with NotAwaitingAck.
        if (awaiting_ack != 0) awaiting_ack_.insert(awaiting_ack);
        events_.push_back(std::move(event));
        reader_waiting_ = false;
        waiting = waiters_->take_all();
        pushed = true;
      } else {
        reader_waiting_ = true;
      }
    }
    if (pushed) {
      WaitList::complete_all(std::move(waiting), {});
      co_return;
    }
    co_await room.wait();
  }
}

void ClientCore::finish(Error error) {
  std::vector<WaitHandler> waiting;
  {
    const std::lock_guard lock(waiters_->mutex());
    closed_ = true;
    // The first error wins. After close() one is already set and the waiters were taken there, so
    // there is nothing left to queue or wake.
    if (final_error_) return;
    final_error_ = error;
    // Not held back by kEventBuffer, so the error gets in even when the reader has left 32 events
    // unread. It stands behind them and is delivered last.
    events_.push_back(make_unexpected(std::move(error)));
    waiting = waiters_->take_all();
  }
  WaitList::complete_all(std::move(waiting), {});
}

std::optional<OutgoingPacket> ClientCore::take_request() {
  const std::lock_guard lock(waiters_->mutex());
  if (requests_.empty()) return std::nullopt;
  OutgoingPacket packet = std::move(requests_.front());
  requests_.pop_front();
  return packet;
}

// Puts the packet back at the front, which keeps the order of the requests. The limit is not
// tested: callers may have filled the place meanwhile, and the queue is then one longer than
// request_queue.
void ClientCore::return_request(OutgoingPacket packet) {
  const std::lock_guard lock(waiters_->mutex());
  requests_.push_front(std::move(packet));
}

bool ClientCore::reader_waiting() {
  const std::lock_guard lock(waiters_->mutex());
  return reader_waiting_;
}

// ---- Client

expected<void, RequestError> Client::subscribe(std::string filter, QoS qos) {
  std::vector<SubscribeFilter> filters;
  filters.push_back({std::move(filter), qos});
  return subscribe(std::move(filters));
}

expected<void, RequestError> Client::subscribe(std::vector<SubscribeFilter> filters) {
  if (!core_) return make_unexpected(no_connection());
  if (filters.empty()) return refuse(RequestErrorKind::Invalid, "no topic filter to subscribe to");
  // One bad filter refuses the whole request, before anything is encoded or queued.
  for (const auto& entry : filters) {
    if (auto problem = check_topic_filter(entry.filter)) {
      return refuse(RequestErrorKind::Invalid, fmt::format("topic filter \"{}\" {}", entry.filter, *problem));
    }
    if (auto qos = check_qos(entry.qos); !qos) return qos;
  }
  // The filters are copied into the packet value here, because their strings are moved out below
  // to accompany the queued bytes.
  auto packet = encode_request(Subscribe{1, filters}, OutgoingKind::Subscribe, core_->options().max_packet_size);
  if (!packet) return make_unexpected(packet.error());
  // The packet identifier opens the body.
  const auto header = decode_fixed_header(packet->bytes);
  if (!header || !*header) return refuse(RequestErrorKind::Invalid, "cannot encode SUBSCRIBE");
  packet->id_offset = (*header)->header_size;
  for (auto& entry : filters) packet->filters.push_back(std::move(entry.filter));
  return core_->queue(std::move(*packet));
}

expected<void, RequestError> Client::publish(std::string topic, std::string payload, QoS qos, bool retain) {
  if (!core_) return make_unexpected(no_connection());
  if (auto problem = check_topic_name(topic)) {
    return refuse(RequestErrorKind::Invalid, fmt::format("topic name \"{}\" {}", topic, *problem));
  }
  if (auto checked = check_qos(qos); !checked) return checked;
  // Read before the topic is moved from; the offset below needs it.
  const std::size_t topic_size = topic.size();
  // encode() refuses an identifier on QoS 0 and demands one above it, so the value follows the
  // QoS.
  Publish publish{std::move(topic), std::move(payload), qos, retain, false,
                  static_cast<std::uint16_t>(qos == QoS::AtMostOnce ? 0 : 1)};
  auto packet = encode_request(publish, OutgoingKind::Publish, core_->options().max_packet_size);
  if (!packet) return make_unexpected(packet.error());
  if (qos != QoS::AtMostOnce) {
    const auto header = decode_fixed_header(packet->bytes);
    if (!header || !*header) return refuse(RequestErrorKind::Invalid, "cannot encode PUBLISH");
    // The identifier follows the topic and its 2-byte length. For topic "a/b" and payload "hi" at
    // QoS 1 the body has 9 bytes and the header 2, so the offset is 2 + 2 + 3 = 7.
    packet->id_offset = (*header)->header_size + 2 + topic_size;
  }
  return core_->queue(std::move(*packet));
}

expected<void, RequestError> Client::ack(const Publish& publish) {
  if (!core_) return make_unexpected(no_connection());
  return core_->ack(publish.qos, publish.packet_id);
}

expected<void, RequestError> Client::ack(const OversizePublish& publish) {
  if (!core_) return make_unexpected(no_connection());
  return core_->ack(publish.qos, publish.packet_id);
}

// Uses the same queue as other requests, so those accepted earlier are taken first and a full
// queue refuses it too.
expected<void, RequestError> Client::disconnect() {
  if (!core_) return make_unexpected(no_connection());
  auto packet = encode_request(mqtt::Disconnect{}, OutgoingKind::Disconnect, core_->options().max_packet_size);
  if (!packet) return make_unexpected(packet.error());
  return core_->queue(std::move(*packet));
}

// ---- EventLoop

EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
  // Without this test a self-move would close its own connection. Otherwise the connection held so
  // far is closed before the other is taken over.
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

EventLoop::~EventLoop() { close(); }

// Dropping the pointer makes a second call do nothing. A Client may still hold the core; its
// requests are then refused as closed.
void EventLoop::close() {
  if (core_) core_->close();
  core_.reset();
}

asio::awaitable<void> EventLoop::ready() {
  if (!core_) co_return;
  // A named initiation: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  ClientCore* core = core_.get();
  auto initiation = [core](auto handler) { core->start_ready_wait(runtime::detail::make_waiter(std::move(handler))); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(initiation,
                                                                                               asio::use_awaitable);
}

asio::awaitable<expected<Event, Error>> EventLoop::poll() {
  // A wake-up is no promise of an event, since try_next() may have been called elsewhere first;
  // the loop then waits again.
  for (;;) {
    co_await ready();
    // Woken, but the race this poll was part of may have been decided meanwhile: then the
    // event stays for the next poll.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (auto next = try_next()) co_return std::move(*next);
  }
}

std::optional<expected<Event, Error>> EventLoop::try_next() {
  if (!core_) return make_unexpected(Error{ErrorKind::Closed, "MQTT event loop has no connection"});
  return core_->try_next();
}

// Wraps the executor in a strand, on which the connection task runs. Requests may be queued before
// the event loop starts the connection and wait in the core until then.
Connection make_client(asio::any_io_executor executor, ClientOptions options) {
  auto core = std::make_shared<ClientCore>(asio::make_strand(std::move(executor)), std::move(options));
  return Connection{Client(core), EventLoop(core)};
}

}  // namespace vellmor::mqtt
