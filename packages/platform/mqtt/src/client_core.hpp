#pragma once

// State shared by a Client, its EventLoop and the connection task. What callers touch is
// guarded by the wait list's mutex; the rest belongs to the connection's strand.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "strand_signal.hpp"
#include "vellmor/mqtt/client.hpp"
#include "vellmor/runtime/detail/wait_list.hpp"

namespace vellmor::mqtt {

enum class OutgoingKind : std::uint8_t { Subscribe, Publish, PubAck, PingReq, Disconnect };

// One packet waiting to be written, encoded when it was queued.
struct OutgoingPacket {
  OutgoingKind kind = OutgoingKind::PingReq;
  std::vector<std::uint8_t> bytes;
  // Where the connection writes the packet identifier it gives (SUBSCRIBE, QoS 1 PUBLISH); 0: none.
  std::size_t id_offset = 0;
  std::vector<std::string> filters;  // of a SUBSCRIBE, for the text of a refusal
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
  boost::asio::any_io_executor strand_;  // first: the signals below are made on it

 public:
  // Events read ahead of the caller; beyond this the connection stops reading.
  static constexpr std::size_t kEventBuffer = 32;

  ClientCore(boost::asio::any_io_executor executor, ClientOptions options);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // ---- any thread

  expected<void, RequestError> queue(OutgoingPacket packet);
  expected<void, RequestError> ack(QoS qos, std::uint16_t packet_id);
  // Starts the connection task, once.
  void start();
  // The EventLoop went away: refuse requests, fail ready() waits, stop the connection.
  void close();
  std::optional<expected<Event, Error>> try_next();
  void start_ready_wait(runtime::detail::WaitHandler handler);
  // The password is there until the connection has encoded its CONNECT (wipe_password()).
  const ClientOptions& options() const { return options_; }

  // ---- the connection's strand

  const boost::asio::any_io_executor& strand() const { return strand_; }
  void wipe_password();

  // Waits while the event buffer is full. `awaiting_ack` records a QoS 1 message whose ack
  // is the caller's, in the same step as the event becomes visible.
  boost::asio::awaitable<void> push_event(Event event, std::uint16_t awaiting_ack = 0);
  // Records the final error (once) and refuses further requests.
  void finish(Error error);
  std::optional<OutgoingPacket> take_request();
  void return_request(OutgoingPacket packet);
  bool reader_waiting();

  StrandSignal writer_wake;
  StrandSignal room;

 private:
  ClientOptions options_;
  std::shared_ptr<runtime::detail::WaitList> waiters_;
  boost::asio::cancellation_signal stop_;  // strand only

  // Guarded by waiters_->mutex().
  std::deque<expected<Event, Error>> events_;
  std::optional<Error> final_error_;
  std::deque<OutgoingPacket> requests_;
  std::unordered_set<std::uint16_t> awaiting_ack_;
  bool started_ = false;
  bool closed_ = false;
  bool disconnect_queued_ = false;
  bool reader_waiting_ = false;
};

// The connection task: connect, then read, write and keep alive until an error or our
// DISCONNECT; ends with core->finish().
boost::asio::awaitable<void> run_connection(std::shared_ptr<ClientCore> core);

}  // namespace vellmor::mqtt
