/*
 * Relays WebSocket connections between a page and a pinned Edge, with a numeric id standing for
 * each socket. edge_ws_open checks its input, registers a command queue under a new id and starts
 * a Relay, which connects and reports through the sink as JSON frames. edge_ws_send and
 * edge_ws_close look the queue up by id and push commands, which the relay's write loop sends in
 * order while its read loop passes messages to the page. The table and the queues are guarded by
 * mutexes because callers may be on other threads, while a relay's own state stays on its strand.
 */
#include "vellmor/edge_trust/edge_socket.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "ascii.hpp"
#include "tls_connection.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/edge_trust/edge_fetch.hpp"
#include "vellmor/edge_trust/pinned_client.hpp"
#include "vellmor/edge_trust/verifier.hpp"

namespace vellmor::edge_trust {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Wss = websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

// One request from a caller to the relay. `code` matters for Close alone, and Binary data is held
// here already decoded from base64.
struct SocketCommand {
  enum class Kind : std::uint8_t { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;  // the message, or the close reason
  std::uint16_t code = 0;
};

// A socket's commands: any number of senders (the commands, from any thread), one receiver (the
// relay). Unbounded, so a send never waits.
class CommandQueue {
 public:
  // The channel carries wake-ups, not commands, so room for one is enough: if try_send finds it
  // full, a wake-up is already waiting and the receiver will look at the deque anyway.
  explicit CommandQueue(const asio::any_io_executor& executor) : wake_(executor, 1) {}

  // False once the relay has ended.
  bool push(SocketCommand command, bool first = false) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      // Used by the relay to put its own close ahead of messages still waiting, which would
      // otherwise be sent first.
      if (first) {
        commands_.push_front(std::move(command));
      } else {
        commands_.push_back(std::move(command));
      }
    }
    // Sent after the mutex is released, so the woken receiver does not run straight into a held
    // lock.
    wake_.try_send(error_code());
    return true;
  }

  // The next command; none once the relay is stopping.
  asio::awaitable<std::optional<SocketCommand>> next() {
    // A wake-up may be stale, so the state is checked again after each one. Example: a push stores
    // a wake-up, next() takes the command without waiting, and the following next() consumes the
    // old wake-up, finds the deque empty and waits again.
    for (;;) {
      {
        // The inner scope releases the mutex before the co_await below. Holding it across the
        // suspension would block the senders that have to wake this coroutine.
        std::lock_guard lock(mutex_);
        if (stopping_) co_return std::nullopt;
        if (!commands_.empty()) {
          auto command = std::move(commands_.front());
          commands_.pop_front();
          co_return command;
        }
      }
      error_code ignored;
      co_await wake_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Ends next() even when commands are still queued, since stopping is tested first. The wake-up
  // is needed for a receiver that is already waiting on an empty queue.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.try_send(error_code());
  }

  // The final state: later pushes return false and waiting commands are dropped. It sends no
  // wake-up, so it is meant for when the write loop is no longer waiting.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = stopping_ = true;
    commands_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<SocketCommand> commands_;
  bool stopping_ = false;
  bool ended_ = false;
  asio::experimental::concurrent_channel<void(error_code)> wake_;
};

// Maps ids to queues for the sockets that have not ended, including those still connecting. The
// mutex guards the map alone; each queue has its own.
struct SocketTable {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<CommandQueue>> entries;
};

SocketTable& socket_table() {
  static SocketTable table;
  return table;
}

// Starts at 1 and counts up atomically, so concurrent opens get different ids. After 2^32 opens
// the counter wraps around.
std::atomic<std::uint32_t>& next_socket_id() {
  static std::atomic<std::uint32_t> next{1};
  return next;
}

// Returns a shared_ptr copy, so the queue stays valid after the table lock is released, even if
// the relay removes the entry meanwhile. A push on such a queue returns false once the relay has
// ended it.
std::shared_ptr<CommandQueue> find_socket(std::uint32_t id) {
  auto& table = socket_table();
  std::lock_guard lock(table.mutex);
  const auto found = table.entries.find(id);
  return found == table.entries.end() ? nullptr : found->second;
}

void remove_socket(std::uint32_t id, const std::shared_ptr<CommandQueue>& queue) {
  auto& table = socket_table();
  std::lock_guard lock(table.mutex);
  // A later socket may have taken the identifier over after the counter wrapped.
  if (const auto found = table.entries.find(id); found != table.entries.end() && found->second == queue) {
    table.entries.erase(found);
  }
}

// Refuses control characters other than tab, which includes CR and LF, so a value cannot start a
// new header line. Bytes above 127 pass.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

nlohmann::json close_frame(std::uint16_t code, const std::string& reason) {
  return {{"type", "close"}, {"code", code}, {"reason", reason}};
}

nlohmann::json error_frame(std::string message) { return {{"type", "error"}, {"message", std::move(message)}}; }

struct SocketTarget {
  std::uint32_t id = 0;
  PinnedEdgeUrl url;
  std::string host;            // the Host field
  std::string request_target;  // path and query
  std::vector<std::string> offered;
  std::string protocol_field;  // the offered protocols joined, empty when none
};

// Why the answer's protocol does not fit the offer, or empty when it does.
std::string protocol_mismatch(const std::vector<std::string>& offered, std::string_view chosen, bool answered) {
  if (!offered.empty() && !answered) return "the Edge chose no protocol";
  if (offered.empty() && answered) return "the Edge chose a protocol that was not offered";
  if (answered && std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
    return "the Edge chose a protocol that was not offered";
  }
  return {};
}

// Lives for one socket, from the TLS connection to its last frame. run() and both loops share the
// fields below without a lock, because they are spawned on the socket's strand.
class Relay {
 public:
  Relay(SocketTarget target, std::shared_ptr<CommandQueue> queue, EdgeFrameSink sink, EdgeSocketTimeouts timeouts)
      : target_(std::move(target)), queue_(std::move(queue)), sink_(std::move(sink)), timeouts_(timeouts) {}

  // Every stage that can fail before the socket is open ends through failed(). After that, the two
  // loops run until both have ended, and a single close frame is reported.
  asio::awaitable<void> run() {
    auto made = new_pinning_verifier(target_.url.fingerprint);
    auto connection = co_await pinned_tls_connect(target_.url.url, made.verifier,
                                                  TlsConnectTimeouts{timeouts_.connect, timeouts_.tls_handshake});
    if (!connection) {
      failed(std::move(connection.error()));
      co_return;
    }
    // The stream's TLS context and verifier stay in `connection`, which outlives it.
    Wss ws(std::move(*connection->impl()->stream));
    // The handshake is limited in time, but an open socket has no idle limit and sends no pings,
    // so a quiet connection is not cut from this side.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeouts_.websocket_handshake;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // A message above the limit makes the read fail, which ends the socket, so a peer cannot make
    // the buffer grow without bound.
    ws.read_message_max(edge_socket_message_limit);
    ws.set_option(websocket::stream_base::decorator([field = target_.protocol_field](websocket::request_type& request) {
      request.erase(beast::http::field::user_agent);
      if (!field.empty()) request.set(beast::http::field::sec_websocket_protocol, field);
    }));
    websocket::response_type response;
    error_code ec;
    co_await ws.async_handshake(response, target_.host, target_.request_target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failed("WebSocket handshake failed: " + ec.message());
      co_return;
    }
    const auto chosen = response.find(beast::http::field::sec_websocket_protocol);
    const std::string protocol = chosen == response.end() ? std::string() : std::string(chosen->value());
    if (auto mismatch = protocol_mismatch(target_.offered, protocol, chosen != response.end()); !mismatch.empty()) {
      // The upgrade succeeded at this point, but the page has not seen an open frame, so the TCP
      // socket is closed directly and the page gets the same two frames as for a failed handshake.
      beast::get_lowest_layer(ws).close(ec);
      failed("WebSocket handshake failed: " + mismatch);
      co_return;
    }
    deliver({{"type", "open"}, {"protocol", detail::is_tab_or_visible_ascii(protocol) ? protocol : std::string()}});

    using namespace asio::experimental::awaitable_operators;
    // `&&` waits for both loops, and each one's end brings about the other's. When reading ends,
    // stop() releases the write loop; when writing ends, the close or the closed TCP socket makes
    // the pending read fail.
    co_await (read_loop(ws) && write_loop(ws));
    if (ws.is_open()) co_await ws.async_close(websocket::close_reason(), asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(ws).close(ec);
    // The id is removed and the queue ended before the close frame goes out, so a page that reacts
    // to it by sending again gets the closed error.
    remove_socket(target_.id, queue_);
    queue_->end();
    deliver(close_frame(code_, reason_));
  }

  // After a failure of our own: the socket still ends as every socket does.
  void abandon() {
    // May run after part of the normal ending was done. Removing a missing entry does nothing, and
    // `closed_` keeps the page from getting a second close frame.
    remove_socket(target_.id, queue_);
    queue_->end();
    if (!closed_) deliver(close_frame(1006, ""));
  }

 private:
  // A connection or handshake that failed: both frames, then the identifier goes.
  void failed(std::string message) {
    deliver(error_frame(std::move(message)));
    deliver(close_frame(1006, ""));
    remove_socket(target_.id, queue_);
    queue_->end();
  }

  // The page that is gone gets nothing more: the Edge is told so, and the relay ends.
  void deliver(nlohmann::json frame) {
    // Noted before the delivery is tried, so a close counts as given even if the sink refuses it.
    // A sink that throws is treated like one that returns false.
    if (frame["type"] == "close") closed_ = true;
    if (page_gone_) return;
    bool delivered = false;
    try {
      delivered = sink_(std::move(frame));
    } catch (...) {
    }
    if (!delivered) {
      page_gone_ = true;
      // The close goes to the front so that messages still queued are not sent first. `page_gone_`
      // is set by now, which limits this to one such close.
      queue_->push({SocketCommand::Kind::Close, "", 1001}, true);
    }
  }

  // Reads one message at a time until an error, and a normal close is such an error too. It
  // records how the socket ended in `code_` and `reason_` and leaves the close frame to run().
  asio::awaitable<void> read_loop(Wss& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) {
          if (!closing_) {
            const auto& reason = ws.reason();
            // Keeps what the Edge sent: a close with 4001 reaches the page as 4001, and one
            // without a code as 1005. If this side closed first, the code it sent is kept instead.
            code_ = reason.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code);
            reason_ = std::string(reason.reason.data(), reason.reason.size());
          }
        } else if (!closing_ && !write_failed_ && ec != asio::error::eof) {
          // A TLS stream cut without its close is a broken connection; only an orderly end is none.
          deliver(error_frame(ec.message()));
        }
        break;
      }
      // Copied out before the buffer is consumed, since consuming ends the life of the bytes.
      // Without it the next message would be appended to this one.
      const auto data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (ws.got_text()) {
        deliver({{"type", "text"}, {"data", data}});
      } else {
        // JSON strings cannot hold arbitrary bytes, so binary data goes to the page as base64,
        // mirroring what edge_ws_send takes.
        deliver({{"type", "binary"},
                 {"dataBase64", crypto::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))}});
      }
    }
    queue_->stop();
  }

  // Awaits each write before taking the next command, which keeps messages in order and avoids two
  // writes at once, something the stream does not allow. `command` stays alive for the whole pass,
  // so the buffer given to async_write remains valid.
  asio::awaitable<void> write_loop(Wss& ws) {
    while (auto command = co_await queue_->next()) {
      error_code ec;
      if (command->kind == SocketCommand::Kind::Close) {
        // Set before the closing handshake starts, since the read loop can see the socket close
        // while this coroutine is suspended and must then leave the code and reason alone.
        closing_ = true;
        code_ = command->code;
        reason_ = command->data;
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(command->code), command->data),
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      ws.text(command->kind == SocketCommand::Kind::Text);
      co_await ws.async_write(asio::buffer(command->data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Reported by the close alone; the read that the broken socket ends says nothing.
        write_failed_ = true;
        // Closing the TCP socket makes the pending read fail. Otherwise the read loop could go on
        // waiting and run() would not finish.
        beast::get_lowest_layer(ws).close(ec);
        break;
      }
    }
  }

  SocketTarget target_;
  std::shared_ptr<CommandQueue> queue_;
  EdgeFrameSink sink_;
  EdgeSocketTimeouts timeouts_;
  // 1006 stands for a connection that ended without a close frame, so it is what the page gets
  // unless a close from either side replaces it.
  std::uint16_t code_ = 1006;
  std::string reason_;
  bool closing_ = false;  // a close went to the Edge from this side
  bool write_failed_ = false;
  bool page_gone_ = false;
  bool closed_ = false;  // the page's last frame went
};

// Holds the Relay by shared_ptr in the coroutine itself, so it lives as long as the relay runs,
// although the opener has let go of it.
asio::awaitable<void> relay_edge_socket(std::shared_ptr<Relay> relay) {
  try {
    co_await relay->run();
  } catch (...) {
    // A relay never takes the runtime down.
    relay->abandon();
  }
}

// At most 123 bytes, never ending inside a UTF-8 sequence: what a close frame can carry.
std::string close_reason_text(std::string reason) {
  if (reason.size() <= 123) return reason;
  // reason[end] is the first byte to be cut. If it continues a character, the cut moves back to
  // that character's first byte: with a two-byte character at bytes 122 and 123, `end` goes from
  // 123 to 122 and the whole character is dropped.
  std::size_t end = 123;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  reason.resize(end);
  return reason;
}

}  // namespace

// Returns the id without waiting for the connection. Bad input is reported here as an error, while
// connection and handshake failures arrive later as frames through the sink.
asio::awaitable<expected<std::uint32_t, std::string>> edge_ws_open(std::string url,
                                                                  std::optional<std::vector<std::string>> protocols,
                                                                  EdgeFrameSink sink, EdgeSocketTimeouts timeouts) {
  auto resolved = resolve_pinned_edge_url(url, "wss");
  if (!resolved) co_return make_unexpected(std::move(resolved.error()));
  SocketTarget target;
  const auto& parsed = resolved->url;
  // An empty path becomes `/`, and a path `/live` with the query `v=1` gives `/live?v=1`. The loop
  // below refuses spaces, control characters and non-ASCII bytes, which would break the request
  // line.
  target.request_target = parsed.path.empty() ? std::string("/") : parsed.path;
  if (parsed.query) target.request_target += "?" + *parsed.query;
  bool usable = !parsed.host.empty() && target.request_target.front() == '/';
  for (unsigned char c : target.request_target) usable = usable && c > 32 && c < 127;
  if (!usable) co_return make_unexpected(std::string("WebSocket URL is not valid"));
  target.host = parsed.host + (parsed.port ? ":" + std::to_string(*parsed.port) : std::string());
  if (protocols) {
    for (std::size_t i = 0; i < protocols->size(); ++i) {
      // `a` and `b` become `a, b`, the form of the header field. The check runs on the joined
      // text, and an empty list leaves the field empty, so no header is sent.
      if (i > 0) target.protocol_field += ", ";
      target.protocol_field += (*protocols)[i];
    }
    if (!is_header_value(target.protocol_field)) co_return make_unexpected(std::string("WebSocket protocol is not valid"));
    target.offered = std::move(*protocols);
  }
  target.url = std::move(*resolved);
  // Taken after all checks, so a refused call uses up no id.
  target.id = next_socket_id().fetch_add(1);

  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto queue = std::make_shared<CommandQueue>(strand);
  {
    // Registered before the relay starts, so commands sent during the handshake are found a queue
    // and wait there until the write loop runs.
    auto& table = socket_table();
    std::lock_guard lock(table.mutex);
    table.entries.insert_or_assign(target.id, queue);
  }
  // Copied first because `target` is moved into the relay on the next line.
  const auto id = target.id;
  auto relay = std::make_shared<Relay>(std::move(target), queue, std::move(sink), timeouts);
  asio::co_spawn(strand, relay_edge_socket(std::move(relay)), asio::detached);
  co_return id;
}

// Takes exactly one of text and base64 data; an empty text is still a message. Success means that
// the message was queued, not that the Edge received it.
expected<void, std::string> edge_ws_send(std::uint32_t id, std::optional<std::string> text,
                                         std::optional<std::string> binary_base64) {
  if (text.has_value() == binary_base64.has_value()) return make_unexpected(std::string("Send text or binary data"));
  SocketCommand command;
  if (text) {
    command.data = std::move(*text);
  } else {
    auto bytes = crypto::decode_base64(*binary_base64);
    if (!bytes) return make_unexpected(std::string("WebSocket data is not valid"));
    command.kind = SocketCommand::Kind::Binary;
    command.data.assign(bytes->begin(), bytes->end());
  }
  auto queue = find_socket(id);
  if (!queue || !queue->push(std::move(command))) return make_unexpected(std::string("WebSocket is closed"));
  return {};
}

// Codes from 3000 to 4999 are passed on and others become 1000, so 4001 stays 4001 while 1001 is
// sent as 1000. The close is queued behind earlier messages, which go out first. An unknown id is
// ignored, so closing twice does no harm.
void edge_ws_close(std::uint32_t id, std::optional<std::int64_t> code, std::optional<std::string> reason) {
  std::uint16_t sent = 1000;
  if (code && *code >= 3000 && *code <= 4999) sent = static_cast<std::uint16_t>(*code);
  auto queue = find_socket(id);
  if (!queue) return;
  (void)queue->push({SocketCommand::Kind::Close, close_reason_text(reason.value_or("")), sent});
}

// Sorted because the map has no fixed order. Sockets still connecting are included, as they are
// registered before their relay starts.
std::vector<std::uint32_t> open_edge_sockets() {
  auto& table = socket_table();
  std::lock_guard lock(table.mutex);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, queue] : table.entries) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vellmor::edge_trust
