// The connection task of one client: it owns the socket, reads, writes and keeps the
// connection alive, all on the client's strand.

#include <bitset>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client_core.hpp"
#include "packet_reader.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/mqtt/codec.hpp"

namespace vellmor::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "vellmor_mqtt::client";

// The resolver takes no per-operation cancellation; this cancels it when the wait is cancelled.
template <class Token>
auto async_resolve_cancellable(tcp::resolver& resolver, std::string host, std::string service, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, tcp::resolver::results_type)>(
      [&resolver](auto handler, std::string host, std::string service) {
        // The slot and the executor are taken from the handler here because the completion lambda
        // below moves the handler away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The lambda holds the resolver by reference, so the resolver must outlive the wait.
        if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
        auto executor = asio::get_associated_executor(handler, resolver.get_executor());
        resolver.async_resolve(
            host, service,
            asio::bind_executor(executor, [handler = std::move(handler), slot](const boost::system::error_code& error,
                                                                               tcp::resolver::results_type results) mutable {
              // Removes the cancel hook before the caller resumes, so a later cancellation does
              // not reach a resolve that has already completed.
              if (slot.is_connected()) slot.clear();
              std::move(handler)(error, std::move(results));
            }));
      },
      token, std::move(host), std::move(service));
}

// Bytes that carry the password: wiped however the connection attempt ends.
struct SecretBytes {
  explicit SecretBytes(std::vector<std::uint8_t> data) : bytes(std::move(data)) {}
  // Moving leaves the source vector empty, so the bytes have one owner and are wiped where they
  // end up. Copying is ruled out by the declared move constructor, and assignment is deleted
  // because it would replace bytes without wiping the old ones.
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = delete;
  ~SecretBytes() { crypto::secure_wipe(bytes); }

  std::vector<std::uint8_t> bytes;
};

// State of one connection, used for a single run(). The reader, writer and keep-alive loops share
// the members below without locks because they all run on the core's strand; a member can change
// only while a loop is suspended in a co_await.
class Link {
 public:
  explicit Link(std::shared_ptr<ClientCore> core)
      : core_(std::move(core)),
        options_(core_->options()),
        peer_(fmt::format("{}:{}", options_.host, options_.port)),
        socket_(core_->strand()),
        resolver_(core_->strand()),
        reader_(socket_, options_.max_packet_size, peer_) {}

  // Gives back the reason the connection ended. An orderly DISCONNECT also arrives as an Error, of
  // kind Closed.
  asio::awaitable<Error> run() {
    auto connect = encode_connect();
    if (!connect) co_return connect.error();
    asio::steady_timer deadline(core_->strand(), options_.connect_timeout);
    // The race takes the first branch that returns normally and cancels the other. open()
    // therefore returns its failures as values: a thrown one would not count as a finish, and the
    // race would go on until the deadline.
    auto opened = co_await (open(std::move(*connect)) || deadline.async_wait(asio::use_awaitable));
    if (opened.index() == 1) {
      co_return Error{ErrorKind::Timeout, fmt::format("no CONNACK from {} within {} ms", peer_,
                                                      options_.connect_timeout.count())};
    }
    auto& connack = std::get<0>(opened);
    if (!connack) co_return connack.error();
    log::debug(kLogTarget, "connected to the MQTT broker",
               {{"broker", peer_}, {"client_id", options_.client_id}, {"session_present", connack->session_present}});
    // Starts the first keep-alive period at the CONNACK; the default value would count from the
    // clock's epoch instead.
    last_sent_ = Clock::now();
    // No loop runs until this returns, so the CONNACK is pushed ahead of anything the reader
    // delivers.
    co_await core_->push_event(*connack);

    // The first loop to return decides how the connection ended, and the other two are cancelled.
    // A loop with nothing left to do must park itself rather than return.
    auto ended = co_await (read_loop() || write_loop() || keep_alive_loop());
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return std::visit([](Error& error) { return std::move(error); }, ended);
  }

 private:
  expected<SecretBytes, Error> encode_connect() {
    const auto& options = core_->options();
    // Checked before the cast to 16 bits below: 65536 would be sent as 0, which tells the broker
    // that there is no keep-alive.
    if (options.keep_alive.count() < 0 || options.keep_alive.count() > 65535) {
      return make_unexpected(Error{ErrorKind::InvalidOptions,
                                   fmt::format("keep-alive of {} s is outside 0 to 65535 s", options.keep_alive.count())});
    }
    Connect connect;
    connect.client_id = options.client_id;
    connect.keep_alive = static_cast<std::uint16_t>(options.keep_alive.count());
    connect.clean_session = options.clean_session;
    if (options.credentials) {
      connect.user_name = options.credentials->user_name;
      connect.password = options.credentials->password;
    }
    auto bytes = encode(connect);
    // Runs before the encoding result is checked, so that the failure path passes through both
    // wipes as well.
    if (connect.password) {
      crypto::secure_wipe({reinterpret_cast<std::uint8_t*>(connect.password->data()), connect.password->size()});
    }
    core_->wipe_password();
    if (!bytes) return make_unexpected(Error{ErrorKind::InvalidOptions, bytes.error().message});
    // Wrapped before the size check, so that the early return below also wipes the encoded
    // password.
    SecretBytes out{std::move(*bytes)};
    if (out.bytes.size() > options_.max_packet_size) {
      return make_unexpected(Error{ErrorKind::InvalidOptions,
                                   fmt::format("outgoing CONNECT of {} bytes exceeds the packet size limit of {} bytes",
                                               out.bytes.size(), options_.max_packet_size)});
    }
    return out;
  }

  // Resolve, connect, CONNECT, CONNACK.
  asio::awaitable<expected<ConnAck, Error>> open(SecretBytes connect) {
    // Each step reports into this variable instead of throwing, and the next step overwrites it,
    // so it has to be checked in between.
    boost::system::error_code error;
    auto endpoints = co_await async_resolve_cancellable(resolver_, options_.host, std::to_string(options_.port),
                                                        asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return make_unexpected(
          Error{ErrorKind::ConnectFailed, fmt::format("cannot resolve {}: {}", options_.host, error.message())});
    }
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return make_unexpected(
          Error{ErrorKind::ConnectFailed, fmt::format("cannot connect to {}: {}", peer_, error.message())});
    }
    // Small packets such as PINGREQ and PUBACK go out at once instead of waiting to be merged with
    // later data. A failure here is not fatal: the write below overwrites error.
    socket_.set_option(tcp::no_delay(true), error);
    co_await asio::async_write(socket_, asio::buffer(connect.bytes), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return make_unexpected(write_failed(error));

    auto incoming = co_await reader_.next();
    if (!incoming) co_return make_unexpected(incoming.error());
    const auto* packet = std::get_if<Packet>(&*incoming);
    const auto* connack = packet != nullptr ? std::get_if<ConnAck>(packet) : nullptr;
    if (connack == nullptr) {
      // An Incoming that holds no Packet is an oversized PUBLISH, hence the fixed name in that
      // case.
      const auto got = packet != nullptr ? to_string(type_of(*packet)) : to_string(PacketType::Publish);
      co_return make_unexpected(Error{ErrorKind::Protocol, fmt::format("protocol error: expected CONNACK, got {}", got)});
    }
    if (connack->return_code != 0) {
      co_return make_unexpected(
          Error{ErrorKind::Refused, fmt::format("connection refused by the broker: {} (CONNACK return code {})",
                                                connack_refusal_text(connack->return_code), connack->return_code)});
    }
    co_return *connack;
  }

  Error write_failed(const boost::system::error_code& error) const {
    return Error{ErrorKind::ConnectionLost, fmt::format("connection to {} lost: {}", peer_, error.message())};
  }

  static Error protocol(std::string text) { return Error{ErrorKind::Protocol, "protocol error: " + std::move(text)}; }

  // ---- reading

  asio::awaitable<Error> read_loop() {
    // Packets are handled one at a time, and next() is not called again until the event has been
    // pushed. A caller that is slow to take events thus holds back reading, which keep_alive_loop
    // has to allow for.
    for (;;) {
      auto incoming = co_await reader_.next();
      if (!incoming) {
        // The broker closes the connection on our DISCONNECT: the writer reports that end.
        if (disconnecting_) co_await never();
        co_return incoming.error();
      }
      std::optional<Error> failed;
      if (auto* oversize = std::get_if<OversizePublish>(&*incoming)) {
        // Copied out first, because the move and the other arguments of the call are evaluated in
        // no fixed order.
        const auto qos = oversize->qos;
        const auto id = oversize->packet_id;
        failed = co_await deliver(std::move(*oversize), qos, id);
      } else {
        failed = co_await handle(std::move(std::get<Packet>(*incoming)));
      }
      if (failed) co_return std::move(*failed);
    }
  }

  template <class Message>
  asio::awaitable<std::optional<Error>> deliver(Message message, QoS qos, std::uint16_t packet_id) {
    // Our subscriptions ask for at most QoS 1, so a broker may not send QoS 2.
    if (qos == QoS::ExactlyOnce) co_return protocol("QoS 2 PUBLISH on a subscription of at most QoS 1");
    // Stays 0 for QoS 0 and in automatic mode. Otherwise no PUBACK is queued here, and the
    // identifier travels with the event instead.
    std::uint16_t awaiting_ack = 0;
    if (qos == QoS::AtLeastOnce) {
      if (options_.ack_mode == AckMode::Automatic) {
        // Queued before push_event, which may wait for the caller; the writer can send the PUBACK
        // in the meantime.
        queue_internal(PubAck{packet_id}, OutgoingKind::PubAck);
      } else {
        awaiting_ack = packet_id;
      }
    }
    co_await core_->push_event(std::move(message), awaiting_ack);
    co_return std::nullopt;
  }

  // An empty result lets read_loop carry on; an Error ends the connection.
  asio::awaitable<std::optional<Error>> handle(Packet packet) {
    switch (type_of(packet)) {
      case PacketType::Publish: {
        auto& publish = std::get<Publish>(packet);
        const auto qos = publish.qos;
        const auto id = publish.packet_id;
        co_return co_await deliver(std::move(publish), qos, id);
      }
      case PacketType::PubAck: {
        const auto id = std::get<PubAck>(packet).packet_id;
        // A PUBACK for nothing we sent is dropped; it cannot be matched to anything.
        if (publishes_in_flight_.erase(id) == 0) co_return std::nullopt;
        // Freed before push_event, so that a request waiting for an identifier does not have to
        // wait for the caller too.
        release_id(id);
        co_await core_->push_event(PubAck{id});
        co_return std::nullopt;
      }
      case PacketType::SubAck: {
        auto& suback = std::get<SubAck>(packet);
        const auto pending = subscribes_in_flight_.find(suback.packet_id);
        if (pending == subscribes_in_flight_.end()) co_return std::nullopt;
        // The filters are moved out first because the erase destroys the map entry.
        const auto filters = std::move(pending->second);
        subscribes_in_flight_.erase(pending);
        release_id(suback.packet_id);
        // Return codes answer the filters by position, so the counts must match before the loop
        // indexes them: with 3 filters and 2 codes, return_codes[2] would be out of range.
        if (suback.return_codes.size() != filters.size()) {
          co_return protocol(fmt::format("SUBACK with {} return codes for {} topic filters", suback.return_codes.size(),
                                         filters.size()));
        }
        std::vector<std::string> refused;
        for (std::size_t i = 0; i < filters.size(); ++i) {
          if (suback.return_codes[i] == kSubAckFailure) refused.push_back(fmt::format("\"{}\"", filters[i]));
        }
        // One refused filter is enough to end the connection, even if the broker granted the
        // others; the SUBACK is then not pushed as an event.
        if (!refused.empty()) {
          co_return Error{ErrorKind::SubscriptionRefused,
                          fmt::format("subscription to {} refused by the broker", fmt::join(refused, ", "))};
        }
        co_await core_->push_event(std::move(suback));
        co_return std::nullopt;
      }
      case PacketType::PingResp:
        // Cleared before push_event, so that time spent waiting for the caller does not count
        // against the broker.
        ping_outstanding_ = false;
        co_await core_->push_event(PingResp{});
        co_return std::nullopt;
      // A second CONNACK ends up here, for example, since open() has already consumed the expected
      // one.
      default:
        co_return protocol(fmt::format("unexpected {} from the broker", to_string(type_of(packet))));
    }
  }

  // ---- writing

  void queue_internal(const Packet& packet, OutgoingKind kind) {
    auto bytes = encode(packet);
    if (!bytes) return;  // PUBACK and PINGREQ always encode
    // The 0 is the identifier offset. A PUBACK already carries the broker's identifier and a
    // PINGREQ has none, so write_loop must not assign one.
    internal_.push_back(OutgoingPacket{kind, std::move(*bytes), 0, {}});
    core_->writer_wake.notify();
  }

  // Hands out identifiers from 1 to 65535 in rotation, so a freed one is not reused at once. The
  // count check guarantees that the search finds a free bit and ends. With next_id_ at 65535 and
  // that one taken, the search wraps to 1, returns it if free and leaves next_id_ at 2.
  std::optional<std::uint16_t> allocate_id() {
    if (ids_used_ == 65535) return std::nullopt;
    while (ids_in_use_.test(next_id_)) next_id_ = next_id_ == 65535 ? 1 : next_id_ + 1;
    const std::uint16_t id = next_id_;
    ids_in_use_.set(id);
    ++ids_used_;
    next_id_ = next_id_ == 65535 ? 1 : next_id_ + 1;
    return id;
  }

  void release_id(std::uint16_t id) {
    // Keeps ids_used_ equal to the number of set bits even if an identifier is released twice.
    if (!ids_in_use_.test(id)) return;
    ids_in_use_.reset(id);
    --ids_used_;
    core_->writer_wake.notify();  // a request may wait for a free identifier
  }

  asio::awaitable<Error> write_loop() {
    for (;;) {
      // After the CONNECT this loop is the socket's sole writer, which keeps packets whole:
      // overlapping async_write calls could mix their bytes.
      std::optional<OutgoingPacket> next;
      if (!internal_.empty()) {
        next = std::move(internal_.front());
        internal_.pop_front();
      } else {
        next = core_->take_request();
      }
      if (!next) {
        co_await core_->writer_wake.wait();
        continue;
      }
      OutgoingPacket& packet = *next;
      // Identifiers are assigned only when a request is about to be sent. Offset 0 is the packet's
      // first header byte, so it can stand for "no identifier".
      if (packet.id_offset != 0) {
        const auto id = allocate_id();
        if (!id) {
          // With no identifier free, the request goes back to the core. Each wake starts the loop
          // over at internal_, so PINGREQ and PUBACK packets still go out meanwhile.
          core_->return_request(std::move(packet));
          co_await core_->writer_wake.wait();
          continue;
        }
        // High byte first, as MQTT requires: identifier 258 is stored as 1, 2.
        packet.bytes[packet.id_offset] = static_cast<std::uint8_t>(*id >> 8);
        packet.bytes[packet.id_offset + 1] = static_cast<std::uint8_t>(*id & 0xFF);
        // Recorded before the write, because read_loop may see the broker's answer before this
        // coroutine resumes from async_write.
        if (packet.kind == OutgoingKind::Subscribe) {
          subscribes_in_flight_.emplace(*id, std::move(packet.filters));
        } else {
          publishes_in_flight_.insert(*id);
        }
      }
      // Set before the write: the broker may close as soon as it has the DISCONNECT, and read_loop
      // would otherwise report a lost connection first.
      if (packet.kind == OutgoingKind::Disconnect) disconnecting_ = true;
      boost::system::error_code error;
      co_await asio::async_write(socket_, asio::buffer(packet.bytes), asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return write_failed(error);
      last_sent_ = Clock::now();
      if (packet.kind == OutgoingKind::Disconnect) {
        co_await core_->push_event(DisconnectSent{});
        boost::system::error_code ignored;
        // Closes only the sending side; run() closes the socket once the loops have ended.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return Error{ErrorKind::Closed, "MQTT connection closed after DISCONNECT"};
      }
    }
  }

  // Returns only by cancellation.
  asio::awaitable<void> never() {
    // Cancelling the wait throws operation_aborted, and that exception is the way out of the loop.
    asio::steady_timer timer(core_->strand(), Clock::time_point::max());
    for (;;) co_await timer.async_wait(asio::use_awaitable);
  }

  // ---- keep-alive

  asio::awaitable<Error> keep_alive_loop() {
    asio::steady_timer timer(core_->strand());
    const auto period = std::chrono::duration_cast<Clock::duration>(options_.keep_alive);
    // A keep-alive of 0 turns pinging off. Returning instead would win the race in run() and end
    // the connection.
    if (period == Clock::duration::zero()) co_await never();
    for (;;) {
      // Sending does not touch this timer; the deadline is worked out afresh on each pass. With a
      // period of 60 s and a packet sent at 40 s, the timer fires at 60 s, finds nothing due and
      // is set to 100 s.
      timer.expires_at(ping_outstanding_ ? ping_queued_at_ + period : last_sent_ + period);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = Clock::now();
      if (ping_outstanding_) {
        if (now < ping_queued_at_ + period) continue;
        // The PINGRESP may be waiting unread behind events the caller has not taken yet.
        if (core_->reader_waiting()) {
          // Grants a further full period, again at each expiry while the reader is still waiting.
          ping_queued_at_ = now;
          continue;
        }
        co_return Error{ErrorKind::Timeout,
                        fmt::format("no PINGRESP from {} within {} s", peer_, options_.keep_alive.count())};
      }
      if (now >= last_sent_ + period) {
        ping_outstanding_ = true;
        // Counts from queueing, not from sending, so a PINGREQ stuck behind a stalled write also
        // runs into the timeout.
        ping_queued_at_ = now;
        queue_internal(PingReq{}, OutgoingKind::PingReq);
      }
    }
  }

  // Members are initialised in this order: options_ refers into core_, and reader_ needs socket_
  // and peer_.
  std::shared_ptr<ClientCore> core_;
  const ClientOptions& options_;
  std::string peer_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  PacketReader reader_;

  std::deque<OutgoingPacket> internal_;  // PINGREQ and automatic PUBACKs, ahead of requests
  // One bit for each 16-bit value; bit 0 stays clear because next_id_ never becomes 0.
  std::bitset<65536> ids_in_use_;
  std::size_t ids_used_ = 0;
  std::uint16_t next_id_ = 1;
  std::unordered_set<std::uint16_t> publishes_in_flight_;
  std::unordered_map<std::uint16_t, std::vector<std::string>> subscribes_in_flight_;

  bool disconnecting_ = false;
  Clock::time_point last_sent_{};
  bool ping_outstanding_ = false;
  Clock::time_point ping_queued_at_{};
};

}  // namespace

asio::awaitable<void> run_connection(std::shared_ptr<ClientCore> core) {
  Error ended;
  try {
    // Lives inside the try block, so the socket is gone before finish() is called. The heap keeps
    // the 8 KiB bitset out of the coroutine frame.
    auto link = std::make_unique<Link>(core);
    ended = co_await link->run();
  } catch (const boost::system::system_error& error) {
    // Asio reports a cancelled wait this way, so it counts as a close and not as a lost
    // connection.
    ended = error.code() == asio::error::operation_aborted
                ? Error{ErrorKind::Closed, "MQTT event loop closed"}
                : Error{ErrorKind::ConnectionLost, fmt::format("MQTT connection failed: {}", error.code().message())};
  } catch (const std::exception& error) {
    ended = Error{ErrorKind::ConnectionLost, fmt::format("MQTT connection failed: {}", error.what())};
  }
  log::debug(kLogTarget, "MQTT connection ended", {{"error", ended.message}});
  core->finish(std::move(ended));
}

}  // namespace vellmor::mqtt
