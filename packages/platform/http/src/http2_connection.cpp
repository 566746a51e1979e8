/*
 * Serves one HTTP/2 connection, over plain TCP or TLS, by driving an nghttp2 server session from
 * three coroutines. The reader feeds socket bytes into the session, whose callbacks build one
 * Stream per request and hand it to the handler pool once its body has ended. The reply comes back
 * to the socket's executor, is queued in the session and is sent by the writer, which sleeps until
 * wake_writer rouses it. Whatever queues a frame must therefore be followed by a wake-up. A
 * watchdog enforces the body and idle time-outs, and the writer's end brings down the other two
 * coroutines.
 */
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::http::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connection-specific fields have no place in HTTP/2.
bool connection_specific(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade");
}

std::string lower_case(std::string_view name) {
  // Only ASCII letters change, whatever the locale is. HTTP/2 requires field names in lower case,
  // while handlers may write "Content-Type".
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // The casts only satisfy nghttp2's non-const pointer type. The entry borrows both strings, so
  // they must stay in place until nghttp2_submit_response has made its copies.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// A refused stream's body is dropped for a moment, as HTTP/1 does before it closes: a client
// that is still uploading gets to read its answer, one that keeps sending is reset.
constexpr std::size_t linger_bytes = 1024 * 1024;
// Whichever limit is met first ends the lingering. The bytes are checked as each chunk arrives,
// the time only at a watchdog tick, so with a period of one second the reset comes between one and
// two seconds after the refusal.
constexpr auto linger_time = std::chrono::seconds(1);

// Lives from on_begin_headers to on_stream_close. dispatch moves the request out, so nothing may
// rely on its contents afterwards; the reply then needs only the other fields.
struct Stream {
  Request request;
  // Taken when the header block begins, so body_timeout covers the rest of the head as well as the
  // body.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::size_t head_bytes = 0;
  bool head_done = false;  // the whole header block has come
  // Kept apart from the request because submit needs it after the request has been moved to the
  // handler.
  bool head_method = false;
  bool rejected = false;  // answered before its body was read (head check, 413)
  std::chrono::steady_clock::time_point rejected_at;
  std::size_t discarded = 0;  // body bytes dropped since
  bool reset_sent = false;
  bool remote_closed = false;
  std::string body;  // the reply's
  std::size_t sent = 0;
};

// The session, the streams and the flags have no lock: they are meant to be touched only from the
// socket's executor, and handler replies are brought back to it. The object must be owned by a
// shared_ptr, as callbacks that may outlive run hold one through shared_from_this.
template <class Socket>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Socket>> {
 public:
  Http2Connection(Socket socket, tcp::endpoint peer, std::shared_ptr<const ServerContext> context,
                  std::shared_ptr<ConnectionMark> mark)
      : socket_(std::move(socket)),
        peer_(peer),
        context_(std::move(context)),
        mark_(std::move(mark)),
        wake_(socket_.get_executor()),
        tick_(socket_.get_executor()) {}

  ~Http2Connection() {
    // Covers a run that was left early, for example by an exception. After a normal end session_
    // is already null.
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  // The session keeps this object's address as its user data, so a copy would leave callbacks
  // working on the wrong connection.
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> run(std::string received) {
    // From here on nghttp2 passes this back to each callback as user_data.
    if (nghttp2_session_server_new(&session_, callbacks(), this) != 0) co_return;
    // A settings value has 32 bits, hence the cap: a header_limit of 4294967296 would otherwise be
    // cast to 0. The list size is only advice to the client; on_header enforces it.
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, context_->options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<std::size_t>(context_->options.header_limit, UINT32_MAX))},
    }};
    // Queued before any input is fed, because SETTINGS has to be the first frame a server sends.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    watch_.start(context_->shutdown, socket_.get_executor(), [self = this->shared_from_this()] { self->on_shutdown(); });
    mark_->idle();
    close_on_evict(*mark_, this->shared_from_this(), socket_.get_executor());
    // These bytes were already taken off the socket and must go in ahead of the first read, or the
    // session would miss the start of the client's data. If they are refused, no coroutine is
    // started and only the clean-up below runs.
    if (feed(received.data(), received.size())) {
      using namespace asio::experimental::awaitable_operators;
      // Waits for all three to end, since each of them uses session_, which is deleted right
      // after.
      co_await (reader() && writer() && watchdog());
    }
    watch_.stop();
    close_socket();
    // Pending handler replies find the session gone and are dropped.
    nghttp2_session_del(session_);
    // Null is the sign to late callers, such as respond and on_shutdown, that the session is over.
    session_ = nullptr;
    streams_.clear();
  }

  // The listener is full and this connection, without open streams or with none whose head is
  // whole, has waited longest: it ends as at its idle time-out.
  void on_evict() {
    // idle_closing_ is shared with the watchdog, so the session is terminated once even if
    // eviction and the idle time-out meet.
    if (session_ == nullptr || heads_done_ != 0 || idle_closing_) return;
    idle_closing_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer();
  }

 private:
  // ---- shutdown -------------------------------------------------------------------------------

  void on_shutdown() {
    // Unlike on_evict this sends a plain GOAWAY and does not terminate the session, so open
    // streams keep it alive until they close.
    if (watch_.stopped() || session_ == nullptr) return;
    if (log::enabled(log::Level::Trace, log_target)) {
      log::trace(log_target, "signal received in task, starting graceful shutdown");
    }
    // Streams up to the last one seen still finish; the session ends when none is left.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake_writer();
  }

  // ---- I/O --------------------------------------------------------------------------------------

  bool feed(const char* data, std::size_t size) {
    // The callbacks run inside this call, so streams may be added, refused, dispatched or erased
    // before it returns. None of them pauses the session, so a result that is not negative means
    // all input was consumed.
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
    wake_writer();  // SETTINGS acknowledgements, window updates, GOAWAY after an error
    if (rv < 0) {
      trace_failure(nghttp2_strerror(static_cast<int>(rv)));
      failed_ = true;
      return false;
    }
    return true;
  }

  // Both turn zero when the session has nothing left to do, for instance after a termination's
  // GOAWAY has been sent, or after a graceful one once the last stream has closed.
  bool finished() const { return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0; }

  asio::awaitable<void> reader() {
    while (!failed_ && !writer_done_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // After writer_done_ the error comes from our own close of the socket and is not worth a
        // trace.
        if (ec != asio::error::eof && !writer_done_) trace_failure(ec.message());
        break;
      }
      if (!feed(read_buffer_.data(), n)) break;
      if (finished()) break;
    }
    reader_done_ = true;
    // The writer may be asleep with nothing queued; it has to wake to see reader_done_ and end.
    wake_writer();
  }

  asio::awaitable<void> writer() {
    for (;;) {
      out_.clear();
      // Gathers small frames into one write. The limit is checked before each piece, so the last
      // one may carry the buffer past 64 KiB. The copy is needed because nghttp2's pointer holds
      // only until the next call.
      while (out_.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          trace_failure(nghttp2_strerror(static_cast<int>(n)));
          failed_ = true;
          break;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out_.empty()) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          if (!reader_done_) trace_failure(ec.message());
          break;
        }
        // More frames may have been queued during the write, so the session is asked again before
        // any thought of sleeping or ending.
        continue;
      }
      // Reached only with an empty buffer, so what was queued, such as a GOAWAY after an error,
      // goes out before the loop ends.
      if (failed_ || reader_done_ || finished()) break;
      // The timer never expires by itself; cancelling it is the wake-up. A cancel while the writer
      // is busy is not lost in effect, because the loop drains the session before it waits and
      // does not suspend between the two.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    writer_done_ = true;
    // Lets the watchdog end now instead of at its next tick.
    tick_.cancel();
    close_socket();  // ends the reader's pending read
  }

  // Resets streams whose body takes longer than body_timeout and ends a connection left without
  // open streams for idle_timeout.
  asio::awaitable<void> watchdog() {
    const auto& options = context_->options;
    // A quarter of the shorter time-out, held between 10 ms and 1 s: 2 s gives a tick every 500
    // ms, 30 s gives one every second, 20 ms gives one every 10 ms. A time-out is noticed up to
    // about one period late.
    const auto period = std::clamp<std::chrono::steady_clock::duration>(
        std::min(options.body_timeout, options.idle_timeout) / 4, std::chrono::milliseconds(10),
        std::chrono::seconds(1));
    while (!writer_done_) {
      tick_.expires_after(period);
      co_await tick_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (writer_done_ || session_ == nullptr) break;
      const auto now = std::chrono::steady_clock::now();
      bool reset = false;
      for (const auto& [id, stream] : streams_) {
        // Once the client has finished sending, the handler may take as long as it likes;
        // body_timeout does not apply to it.
        if (stream->remote_closed || stream->reset_sent) continue;
        if (stream->rejected) {
          if (now - stream->rejected_at < linger_time) continue;
          // Only queues the frame. The stream is erased in on_stream_close when the writer sends
          // it, so the map does not change under this loop.
          reset_stream(id, *stream, NGHTTP2_NO_ERROR);
        } else {
          if (now - stream->started < options.body_timeout) continue;
          trace_failure("request body time-out");
          reset_stream(id, *stream, NGHTTP2_CANCEL);
        }
        reset = true;
      }
      // idle_since_ is not renewed when a stream opens, so it means something only while the map
      // is empty.
      if (streams_.empty() && !idle_closing_ && now - idle_since_ >= options.idle_timeout) {
        idle_closing_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        reset = true;
      }
      if (reset) wake_writer();
    }
  }

  void wake_writer() { wake_.cancel(); }

  void close_socket() {
    // Errors are dropped, which also allows a second call: the writer closes first and run closes
    // again.
    boost::system::error_code ignored;
    raw_socket(socket_).shutdown(tcp::socket::shutdown_both, ignored);
    raw_socket(socket_).close(ignored);
  }

  // ---- requests and replies ---------------------------------------------------------------------

  void dispatch(int32_t id, Stream& stream) {
    // Each stream runs on its own strand, so streams of one connection run in parallel.
    asio::co_spawn(asio::make_strand(context_->pool), call_handler(context_->handler, std::move(stream.request)),
                   asio::bind_executor(socket_.get_executor(),
                                       [self = this->shared_from_this(), id](std::exception_ptr, Response response) {
                                         // Runs on the socket's executor, not on the pool, so
                                         // respond may use the session without a lock. The
                                         // captured pointer keeps the connection alive until the
                                         // handler is done.
                                         self->respond(id, std::move(response));
                                       }));
  }

  void respond(int32_t id, Response response) {
    if (session_ == nullptr) return;
    // Looked up by id because the Stream may have been erased while the handler ran. HTTP/2 does
    // not reuse ids within a connection, so a late reply cannot land on another request.
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;  // reset by the client meanwhile
    Stream& stream = *it->second;
    submit(id, stream, std::move(response));
    wake_writer();
  }

  void submit(int32_t id, Stream& stream, Response response) {
    // Streamed bodies are served over HTTP/1.1 only.
    if (response.body_stream) response = Response(505);
    // A 1xx status is not a final reply in HTTP/2, so a handler's 101 goes out as 500.
    const unsigned status = response.status >= 200 && response.status <= 999 ? response.status : 500;
    const std::string status_text = std::to_string(status);
    std::vector<std::string> names;
    // nva points into these strings. Without the reserve, growth could move them, and short names
    // stored inside the string object would leave dangling pointers.
    names.reserve(response.headers.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 3);
    // Pseudo-header fields must come before the regular ones.
    nva.push_back(make_nv(":status", status_text));
    bool has_date = false;
    std::optional<std::string_view> handler_length;
    for (const auto& field : response.headers) {
      if (iequals(field.name, "content-length")) {
        // Held back, since the length is normally counted from the body. Sending both could give
        // two values that disagree.
        handler_length = field.value;
        continue;
      }
      if (connection_specific(field.name) || !valid_field(field.name, field.value)) continue;
      if (iequals(field.name, "date")) has_date = true;
      names.push_back(lower_case(field.name));
      nva.push_back(make_nv(names.back(), field.value));
    }
    const std::string date(has_date ? std::string_view() : http_date_now());
    if (!has_date) nva.push_back(make_nv("date", date));

    std::string length;
    bool send_body = false;
    if (!status_forbids_body(status) && !response.body_size_unknown) {
      // A HEAD handler may leave the body empty and state the length a GET would have: with "5120"
      // and no body, 5120 is sent. For a GET with ten bytes of body the same field is replaced by
      // 10.
      if (stream.head_method && response.body.empty() && handler_length) {
        length = std::string(*handler_length);
      } else {
        length = std::to_string(response.body.size());
      }
      nva.push_back(make_nv("content-length", length));
    }
    if (!status_forbids_body(status) && !stream.head_method) send_body = !response.body.empty();

    // Comes after the length is counted, as the move empties the response. The body must stay in
    // the Stream because nghttp2 pulls it piece by piece long after this method has returned.
    stream.body = std::move(response.body);
    stream.sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Http2Connection::read_body;
    // Without a provider the header frame itself ends the stream. If the reply cannot be queued,
    // the stream is reset so that the client does not wait for it.
    if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), send_body ? &provider : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // Answers a stream before its body is read; what follows of the body is dropped.
  void reject(int32_t id, Stream& stream, Response response) {
    stream.rejected = true;
    stream.rejected_at = std::chrono::steady_clock::now();
    stream.request.body = std::string();
    submit(id, stream, std::move(response));
  }

  void reset_stream(int32_t id, Stream& stream, uint32_t error) {
    // Data may still arrive before the reset is sent. Marking the stream rejected makes
    // on_data_chunk drop it and keeps on_frame_recv from dispatching the request.
    stream.rejected = true;
    stream.reset_sent = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
  }

  // ---- nghttp2 callbacks ------------------------------------------------------------------------

  static const nghttp2_session_callbacks* callbacks() {
    struct Holder {
      nghttp2_session_callbacks* table = nullptr;
      Holder() {
        nghttp2_session_callbacks_new(&table);
        nghttp2_session_callbacks_set_on_begin_headers_callback(table, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(table, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(table, &on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(table, &on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(table, &on_stream_close);
      }
      ~Holder() { nghttp2_session_callbacks_del(table); }
    };
    // Built once for each Socket type and shared by its connections; it holds no connection state,
    // which comes through user_data.
    static const Holder holder;
    return holder.table;
  }

  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  Stream* find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers also arrive as HEADERS but in another category, and must not start a second Stream.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& connection = self(user_data);
    auto stream = std::make_unique<Stream>();
    stream->request.version = Version::Http2;
    stream->request.peer = connection.peer_;
    connection.streams_.emplace(frame->hd.stream_id, std::move(stream));
    if (connection.heads_done_ == 0) connection.mark_->head();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_size,
                       const uint8_t* value, size_t value_size, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& connection = self(user_data);
    Stream* stream = connection.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;  // trailers of a stream no longer tracked
    // Counted as HPACK counts a header list.
    stream->head_bytes += name_size + value_size + 32;
    if (stream->head_bytes > connection.context_->options.header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), name_size);
    const std::string_view v(reinterpret_cast<const char*>(value), value_size);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not passed on
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") {
        stream->request.method = std::string(v);
        stream->head_method = v == "HEAD";
      } else if (n == ":path") {
        stream->request.target = std::string(v);
      } else if (n == ":authority" && !stream->request.headers.contains("host")) {
        // Takes the place of Host (RFC 9113, section 8.3.1), so that rules on Host hold here too.
        stream->request.headers.add("host", std::string(v));
      }
      // Pseudo-header fields not named above, such as :scheme, are dropped here and do not reach
      // the handler as headers.
      return 0;
    }
    stream->request.headers.add(std::string(n), std::string(v));
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t size,
                           void* user_data) {
    auto& connection = self(user_data);
    Stream* stream = connection.find(id);
    if (stream == nullptr) return 0;
    if (stream->rejected) {
      // Returning normally lets nghttp2 keep opening the flow-control window, so the client can go
      // on sending. A total of exactly 1048576 bytes is still tolerated; the next byte brings the
      // reset.
      stream->discarded += size;
      if (stream->discarded > linger_bytes && !stream->reset_sent) {
        connection.reset_stream(id, *stream, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    // Catches bodies that declared no length, which judge_head cannot refuse. A body of exactly
    // body_limit bytes is accepted.
    if (stream->request.body.size() + size > connection.context_->options.body_limit) {
      connection.reject(id, *stream, error_reply(*connection.context_, 413));
      (void)session;
      return 0;
    }
    stream->request.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& connection = self(user_data);
    Stream* stream = connection.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // nghttp2 reports the frame after its last header field, so the head can be judged here.
      // Counting comes first, so that the stream's close takes back what was added.
      stream->head_done = true;
      ++connection.heads_done_;
      connection.mark_->busy();
      connection.judge_head(frame->hd.stream_id, *stream);
    }
    // The end may come on the request head, on DATA or on trailers. A request without a body is
    // thus judged and dispatched in the same call.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    stream->remote_closed = true;
    if (!stream->rejected) connection.dispatch(frame->hd.stream_id, *stream);
    return 0;
  }

  // Before any DATA of the stream is taken: a refused stream is answered now and its body dropped.
  void judge_head(int32_t id, Stream& stream) {
    auto refusal = check_head(*context_, stream.request);
    if (!refusal) {
      const auto declared = stream.request.headers.get("content-length");
      std::uint64_t length = 0;
      // A value that does not parse or overflows 64 bits is not refused here; the count in
      // on_data_chunk still applies to its body.
      const bool parsed = declared && std::from_chars(declared->data(), declared->data() + declared->size(), length).ec ==
                                          std::errc();
      if (parsed && length > context_->options.body_limit) {
        refusal = error_reply(*context_, 413);
      }
    }
    if (refusal) reject(id, stream, std::move(*refusal));
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user_data) {
    auto& connection = self(user_data);
    // A stream closed before its head was whole was never counted; taking it off anyway would wrap
    // the unsigned counter.
    if (const Stream* stream = connection.find(id); stream != nullptr && stream->head_done) --connection.heads_done_;
    connection.streams_.erase(id);
    if (connection.streams_.empty()) {
      connection.idle_since_ = std::chrono::steady_clock::now();
      connection.mark_->idle();
    } else if (connection.heads_done_ == 0) {
      connection.mark_->head();
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    // sent never exceeds the body's size, so the subtraction cannot wrap. A body of 40000 bytes
    // with a length of 16384 goes out as 16384, 16384 and 7232, the last with the EOF flag that
    // ends the stream.
    const std::size_t n = std::min(length, stream->body.size() - stream->sent);
    std::memcpy(buffer, stream->body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Must stay declared before wake_ and tick_: members are initialised in this order and both
  // timers take their executor from it.
  Socket socket_;
  tcp::endpoint peer_;
  std::shared_ptr<const ServerContext> context_;
  // Follows the streams: idle with none open, head while no open stream has a whole head, busy
  // when a head becomes whole.
  std::shared_ptr<ConnectionMark> mark_;
  nghttp2_session* session_ = nullptr;
  // Held by pointer so that a Stream keeps its address when the map rehashes; the data provider
  // given to nghttp2 stores that address.
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t heads_done_ = 0;  // open streams whose request head is whole
  asio::steady_timer wake_;
  asio::steady_timer tick_;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  bool idle_closing_ = false;
  ShutdownWatch watch_;
  std::array<char, 16 * 1024> read_buffer_{};
  // Must not change while async_write is pending, which is why only the writer touches it.
  std::string out_;
  bool failed_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const ServerContext> context,
                                  std::string received, std::shared_ptr<ConnectionMark> mark) {
  // The local pointer keeps the connection alive across the wait, and shared ownership is what
  // run's shared_from_this relies on.
  auto connection =
      std::make_shared<Http2Connection<tcp::socket>>(std::move(socket), peer, std::move(context), std::move(mark));
  co_await connection->run(std::move(received));
}

asio::awaitable<void> serve_http2(TlsStream stream, tcp::endpoint peer, std::shared_ptr<const ServerContext> context,
                                  std::string received, std::shared_ptr<ConnectionMark> mark) {
  auto connection =
      std::make_shared<Http2Connection<TlsStream>>(std::move(stream), peer, std::move(context), std::move(mark));
  co_await connection->run(std::move(received));
}

}  // namespace vellmor::http::detail
