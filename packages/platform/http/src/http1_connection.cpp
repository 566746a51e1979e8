#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "tls_context.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr std::size_t read_size = 8 * 1024;
constexpr std::size_t head_read_size = 16 * 1024;
constexpr std::size_t body_read_size = 64 * 1024;
constexpr std::string_view stream_crlf = "\r\n";
constexpr std::string_view stream_last_chunk = "0\r\n\r\n";

struct WireHead {
  std::string text;
  bool send_body = false;
  bool chunked = false;
  bool keep_alive = true;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The status line and header block of a reply. The server decides the framing: a handler's
// Content-Length, Transfer-Encoding and Connection fields are replaced by its own.
WireHead build_head(const Response& response, bool http10_request, bool head_request, bool keep_alive) {
  WireHead head;
  head.keep_alive = keep_alive;
  const unsigned status = response.status >= 200 && response.status <= 999 ? response.status : 500;
  const auto known = bhttp::int_to_status(status);
  const std::string_view reason =
      known == bhttp::status::unknown ? std::string_view() : std::string_view(bhttp::obsolete_reason(known));

  std::size_t size = 128 + reason.size();
  for (const auto& field : response.headers) size += field.name.size() + field.value.size() + 4;
  auto& text = head.text;
  text.reserve(size);
  text += "HTTP/1.1 ";
  append_decimal(text, status);
  text += ' ';
  text += reason;
  text += "\r\n";
  bool has_date = false;
  std::optional<std::string_view> handler_length;
  for (const auto& field : response.headers) {
    if (iequals(field.name, "content-length")) {
      handler_length = field.value;
      continue;
    }
    if (iequals(field.name, "transfer-encoding") || iequals(field.name, "connection")) {
      if (iequals(field.name, "connection") && field.value.find("close") != std::string::npos) {
        head.keep_alive = false;
      }
      continue;
    }
    if (!valid_field(field.name, field.value)) continue;
    if (iequals(field.name, "date")) has_date = true;
    append_field(text, field.name, field.value);
  }
  if (!has_date) append_field(text, "date", http_date_now());

  const auto content_length = [&](std::uint64_t length) {
    text += "content-length: ";
    append_decimal(text, length);
    text += "\r\n";
  };
  if (status_forbids_body(status)) {
    // no body, no length
  } else if (head_request) {
    // The reply to HEAD describes the body a GET would get, without sending it.
    if (!response.body_size_unknown && !response.body_stream) {
      if (response.body.empty() && handler_length && all_digits(*handler_length)) {
        append_field(text, "content-length", *handler_length);
      } else {
        content_length(response.body.size());
      }
    }
  } else if (response.body_size_unknown || response.body_stream) {
    head.send_body = true;
    if (http10_request) {
      head.keep_alive = false;  // the close delimits the body
    } else {
      head.chunked = true;
      text += "transfer-encoding: chunked\r\n";
    }
  } else {
    content_length(response.body.size());
    head.send_body = !response.body.empty();
  }

  if (!head.keep_alive) {
    text += "connection: close\r\n";
  } else if (http10_request) {
    text += "connection: keep-alive\r\n";
  }
  text += "\r\n";
  return head;
}

// Fills a Request straight from the wire: the fields go into its Headers as they are parsed,
// with no field map of the parser's own to copy them from.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  explicit RequestReader(const std::vector<std::string>& untrimmed_fields) : untrimmed_fields_(untrimmed_fields) {}

  Request request;
  int version = 11;

  // put(), remembering the bytes being parsed: a field value the parser hands over points into them.
  std::size_t feed(asio::const_buffer input, beast::error_code& ec) {
    input_ = std::string_view(static_cast<const char*>(input.data()), input.size());
    const std::size_t used = put(input, ec);
    input_ = {};
    return used;
  }

 private:
  // The value with the blanks the parser trimmed from its end, when it lies in the input (a
  // folded value is the parser's own copy and keeps what it has).
  std::string_view untrimmed(std::string_view value) const {
    const auto* begin = input_.data();
    const auto* end = begin + input_.size();
    const auto* last = value.data() + value.size();
    if (begin == nullptr || std::less<>()(value.data(), begin) || std::less<>()(end, last)) return value;
    while (last != end && (*last == ' ' || *last == '\t')) ++last;
    return std::string_view(value.data(), static_cast<std::size_t>(last - value.data()));
  }
  bool keeps_white_space(std::string_view name) const {
    for (const auto& field : untrimmed_fields_) {
      if (iequals(field, name)) return true;
    }
    return false;
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int http_version,
                       beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    version = http_version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (request.headers.empty()) request.headers.reserve(16);
    std::string_view kept(value.data(), value.size());
    if (!untrimmed_fields_.empty() && keeps_white_space(std::string_view(name.data(), name.size()))) {
      kept = untrimmed(kept);
    }
    request.headers.add(std::string(name.data(), name.size()), std::string(kept));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The declared length has passed the body limit by now.
    if (length) request.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  const std::vector<std::string>& untrimmed_fields_;
  std::string_view input_;
};

// The bytes of `buffers` after the first `n`.
template <std::size_t N>
std::array<asio::const_buffer, N> drop_front(std::array<asio::const_buffer, N> buffers, std::size_t n) {
  for (auto& buffer : buffers) {
    const std::size_t dropped = std::min(n, buffer.size());
    buffer += dropped;
    n -= dropped;
  }
  return buffers;
}

template <class Stream>
class Http1Connection : public std::enable_shared_from_this<Http1Connection<Stream>> {
  static constexpr bool plain = std::is_same_v<Stream, tcp::socket>;
  using Clock = std::chrono::steady_clock;

 public:
  Http1Connection(Stream stream, tcp::endpoint peer, std::shared_ptr<const ServerContext> context,
                  std::shared_ptr<ConnectionMark> mark)
      : stream_(std::move(stream)),
        peer_(peer),
        context_(std::move(context)),
        mark_(std::move(mark)),
        timer_(stream_.get_executor()) {
    if constexpr (plain) {
      // Replies are written straight away when the socket takes them; only the rest waits.
      boost::system::error_code ignored;
      stream_.non_blocking(true, ignored);
    }
  }

  asio::awaitable<void> run() {
    watch_.start(context_->shutdown, stream_.get_executor(), [self = this->shared_from_this()] { self->on_shutdown(); });
    close_on_evict(*mark_, this->shared_from_this(), stream_.get_executor());
    struct StopOnExit {
      Http1Connection& connection;
      ~StopOnExit() {
        connection.watch_.stop();
        connection.stop_timer();
      }
    } stop_on_exit{*this};

    if (!co_await read_idle()) co_return;
    // A client speaking HTTP/2 with prior knowledge opens with the preface; HTTP/1 differs from
    // it within the first bytes.
    while (is_preface_prefix()) {
      if (buffer_.size() >= http2_preface.size()) {
        watch_.stop();
        stop_timer();
        std::string received = beast::buffers_to_string(buffer_.data());
        co_await serve_http2(std::move(stream_), peer_, context_, std::move(received), mark_);
        co_return;
      }
      limit(context_->options.header_timeout);
      const bool more = co_await read_more(read_size);
      unlimit();
      if (!more) co_return;
    }
    for (;;) {
      if (!co_await serve_one()) co_return;
      if (buffer_.size() == 0 && !co_await read_idle()) co_return;
    }
  }

  // The listener is full and this connection has waited longest for a request, or for the rest
  // of a head: it makes room, unless its head has come whole since.
  void on_evict() {
    if (!(idle_ || head_open_) || evicted_) return;
    evicted_ = true;
    boost::system::error_code ignored;
    socket().cancel(ignored);
  }

 private:
  void on_shutdown() {
    if (watch_.stopped()) return;
    shutting_down_ = true;
    if (log::enabled(log::Level::Trace, log_target)) {
      log::trace(log_target, "signal received in task, starting graceful shutdown");
    }
    // Only an idle connection is cut short; a request in progress gets its reply first.
    if (idle_) {
      boost::system::error_code ignored;
      socket().cancel(ignored);
    }
  }



  // The time limits of the phases (idle, head, body, a streamed piece) share one timer, which is
  // set again only when a limit comes nearer than the one it waits for: a keep-alive request
  // costs a clock read, not a timer queued and cancelled on every read.
  void limit(Clock::duration span) {
    deadline_ = Clock::now() + span;
    expired_ = false;
    if (!timer_waiting_ || deadline_ < timer_at_) arm(deadline_);
  }
  void unlimit() { deadline_ = Clock::time_point::max(); }

  void arm(Clock::time_point at) {
    timer_waiting_ = true;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this(), turn = ++timer_turn_](boost::system::error_code ec) {
      self->on_timer(ec, turn);
    });
  }

  void on_timer(boost::system::error_code ec, std::uint64_t turn) {
    if (turn != timer_turn_) return;  // set again since
    timer_waiting_ = false;
    if (ec || timer_stopped_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
      arm(deadline_);
      return;
    }
    expired_ = true;
    deadline_ = Clock::time_point::max();
    boost::system::error_code ignored;
    socket().cancel(ignored);
  }

  void stop_timer() {
    timer_stopped_ = true;
    timer_.cancel();
  }

  // An operation that ended after its phase's limit passed counts as timed out, whatever it
  // reported.
  boost::system::error_code outcome(boost::system::error_code ec) const {
    return expired_ ? boost::system::error_code(beast::error::timeout) : ec;
  }

  bool is_preface_prefix() const {
    const auto data = buffer_.data();
    const std::string_view seen(static_cast<const char*>(data.data()), std::min(data.size(), http2_preface.size()));
    return http2_preface.substr(0, seen.size()) == seen;
  }

  // Waits for the first bytes of the next request; false when the connection is to close.
  asio::awaitable<bool> read_idle() {
    if (shutting_down_ || evicted_) co_return false;
    idle_ = true;
    mark_->idle();
    limit(context_->options.idle_timeout);
    auto [read_ec, n] =
        co_await stream_.async_read_some(buffer_.prepare(read_size), asio::as_tuple(asio::use_awaitable));
    const auto ec = outcome(read_ec);
    unlimit();
    idle_ = false;
    if (ec) {
      mark_->busy();
      const bool quiet = ec == asio::error::eof || ec == beast::error::timeout ||
                         ((shutting_down_ || evicted_) && ec == asio::error::operation_aborted);
      if (!quiet) trace_failure(ec.message());
      co_return false;
    }
    buffer_.commit(n);
    begin_head();
    co_return true;
  }

  // A head begins with its first byte and ends when it is whole or has failed; a full listener
  // may close the connection in between.
  void begin_head() {
    head_open_ = true;
    mark_->head();
  }
  void end_head() {
    head_open_ = false;
    mark_->busy();
  }

  // Reads more bytes within the limit set by the caller; false (traced) when none came.
  asio::awaitable<bool> read_more(std::size_t size) {
    auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(size), asio::as_tuple(asio::use_awaitable));
    last_read_ = outcome(read_ec);
    if (last_read_) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Feeds the buffer to the parser until `done` holds, reading more as needed; the error that
  // ended it otherwise (end_of_stream when the peer closed before a byte of the message).
  template <class Done>
  asio::awaitable<boost::system::error_code> parse_until(RequestReader& reader, Done done, std::size_t size) {
    for (;;) {
      beast::error_code ec;
      if (buffer_.size() != 0) {
        const std::size_t used = reader.feed(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          co_return ec;
        } else if (done()) {
          co_return ec;
        } else if (used != 0) {
          continue;
        }
      }
      if (!co_await read_more(size)) {
        if (last_read_ != asio::error::eof) co_return last_read_;
        if (!reader.got_some()) co_return bhttp::error::end_of_stream;
        reader.put_eof(ec);
        co_return ec ? ec : beast::error_code(bhttp::error::partial_message);
      }
    }
  }

  // Reads one request, answers it; false when the connection is to close.
  asio::awaitable<bool> serve_one() {
    const auto& options = context_->options;
    RequestReader reader(options.untrimmed_fields);
    reader.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The declared length is judged after the head check, so a refused caller hears why.
    reader.body_limit(boost::none);

    // The head usually came whole with the first read; its limit starts only when it did not.
    begin_head();
    beast::error_code head_ec;
    if (buffer_.size() != 0) {
      const std::size_t used = reader.feed(buffer_.data(), head_ec);
      buffer_.consume(used);
      if (head_ec == bhttp::error::need_more) head_ec = {};
    }
    if (!head_ec && !reader.is_header_done()) {
      limit(options.header_timeout);
      head_ec = co_await parse_until(reader, [&] { return reader.is_header_done(); }, head_read_size);
      unlimit();
    }
    end_head();
    if (head_ec) co_return co_await fail_request(head_ec);

    Request& request = reader.request;
    // A body framed by a coding we do not end would be read as the next request.
    const auto transfer_encodings = request_field_values(request.headers, "transfer-encoding");
    if (transfer_encodings && !chunked_is_last(*transfer_encodings)) {
      trace_failure("transfer coding other than chunked last");
      co_await reject(error_reply(*context_, 400));
      co_return false;
    }

    const bool http10 = reader.version < 11;
    const bool head_request = request.method == "HEAD";
    const bool keep_alive = reader.keep_alive();
    request.version = http10 ? Version::Http10 : Version::Http11;
    request.peer = peer_;

    if (auto refusal = check_head(*context_, request)) {
      if (!reader.is_done()) {
        co_await reject(std::move(*refusal), http10, head_request);
        co_return false;
      }
      co_return co_await answer(*refusal, http10, head_request, keep_alive);
    }

    if (!reader.is_done()) {
      const auto length = reader.content_length();
      if (length && *length > options.body_limit) {
        trace_failure("declared body length over the limit");
        co_await reject(error_reply(*context_, 413));
        co_return false;
      }
      reader.body_limit(static_cast<std::uint64_t>(options.body_limit));
      reader.eager(true);
      const auto expect = request.headers.get("expect");
      if (expect && iequals(*expect, "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        const std::array<asio::const_buffer, 1> continue_line{asio::buffer(go_on.data(), go_on.size())};
        if (const auto ec = co_await write_all(continue_line)) {
          trace_failure(ec.message());
          co_return false;
        }
      }
      // The whole body, not each read: a body trickled a byte at a time must end too.
      limit(options.body_timeout);
      const auto body_ec = co_await parse_until(reader, [&] { return reader.is_done(); }, body_read_size);
      unlimit();
      if (body_ec) co_return co_await fail_request(body_ec);
    }

    const Response response = co_await call_handler(context_->handler, std::move(request));
    co_return co_await answer(response, http10, head_request, keep_alive);
  }

  // Writes the reply; false when the connection is to close.
  asio::awaitable<bool> answer(const Response& response, bool http10, bool head_request, bool keep_alive) {
    if (shutting_down_) keep_alive = false;
    const auto kept = co_await write_response(response, http10, head_request, keep_alive);
    if (!kept) co_return false;
    if (!*kept) {
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      socket().close(ignored);
      co_return false;
    }
    co_return true;
  }

  // Every value of a field joined with ","; none when the request has none.
  static std::optional<std::string> request_field_values(const Headers& headers, std::string_view name) {
    std::optional<std::string> joined;
    for (const auto& field : headers) {
      if (!iequals(field.name, name)) continue;
      if (joined) {
        joined->push_back(',');
      } else {
        joined.emplace();
      }
      joined->append(field.value);
    }
    return joined;
  }

  // Writes every byte; over plain TCP what the socket takes at once goes without a wait.
  template <std::size_t N>
  asio::awaitable<boost::system::error_code> write_all(std::array<asio::const_buffer, N> buffers) {
    if constexpr (plain) {
      boost::system::error_code ec;
      const std::size_t total = asio::buffer_size(buffers);
      const std::size_t written = stream_.write_some(buffers, ec);
      if (!ec && written == total) co_return ec;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      buffers = drop_front(buffers, ec ? 0 : written);
    }
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Nothing when the write failed, else whether the connection stays open.
  asio::awaitable<std::optional<bool>> write_response(const Response& response, bool http10, bool head_request,
                                                      bool keep_alive) {
    if (response.body_stream && !head_request && !status_forbids_body(response.status)) {
      co_return co_await write_streamed(response, http10);
    }
    const WireHead head = build_head(response, http10, head_request, keep_alive);
    static constexpr std::string_view last_chunk = "0\r\n\r\n";
    static constexpr std::string_view end_and_last_chunk = "\r\n0\r\n\r\n";
    std::array<asio::const_buffer, 4> buffers{asio::buffer(head.text)};
    std::string chunk_size;
    if (head.send_body && !head.chunked) {
      buffers[1] = asio::buffer(response.body);
    } else if (head.send_body && response.body.empty()) {
      buffers[1] = asio::buffer(last_chunk.data(), last_chunk.size());
    } else if (head.send_body) {
      chunk_size = fmt::format("{:x}\r\n", response.body.size());
      buffers[1] = asio::buffer(chunk_size);
      buffers[2] = asio::buffer(response.body);
      buffers[3] = asio::buffer(end_and_last_chunk.data(), end_and_last_chunk.size());
    }
    if (const auto ec = co_await write_all(buffers)) {
      trace_failure(ec.message());
      co_return std::nullopt;
    }
    co_return head.keep_alive;
  }

  // One piece of a streamed body, within the write limit.
  asio::awaitable<bool> write_piece(const std::vector<asio::const_buffer>& buffers) {
    limit(context_->options.stream_write_timeout);
    auto [write_ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    const auto ec = outcome(write_ec);
    unlimit();
    if (ec) trace_failure(ec.message());
    co_return !ec;
  }

  // The head, then each piece as the body stream gives it; the connection closes afterwards.
  asio::awaitable<std::optional<bool>> write_streamed(const Response& response, bool http10) {
    const WireHead head = build_head(response, http10, false, false);
    // Buffers are named before each co_await: g++ 12 miscompiles braced lists inside one.
    std::vector<asio::const_buffer> buffers;
    buffers.push_back(asio::buffer(head.text));
    if (!co_await write_piece(buffers)) co_return std::nullopt;
    auto& next = *response.body_stream;
    for (;;) {
      auto piece = co_await next();
      if (!piece) break;
      if (piece->empty()) continue;  // an empty chunk would end the body
      buffers.clear();
      std::string size;
      if (head.chunked) {
        size = fmt::format("{:x}\r\n", piece->size());
        buffers.push_back(asio::buffer(size));
      }
      buffers.push_back(asio::buffer(*piece));
      if (head.chunked) buffers.push_back(asio::buffer(stream_crlf.data(), stream_crlf.size()));
      if (!co_await write_piece(buffers)) co_return std::nullopt;
    }
    if (head.chunked) {
      buffers.clear();
      buffers.push_back(asio::buffer(stream_last_chunk.data(), stream_last_chunk.size()));
      if (!co_await write_piece(buffers)) co_return std::nullopt;
    }
    co_return false;
  }

  asio::awaitable<bool> fail_request(boost::system::error_code ec) {
    trace_failure(ec.message());
    if (ec == bhttp::error::header_limit) {
      co_await reject(error_reply(*context_, 431));
    } else if (ec == bhttp::error::body_limit) {
      co_await reject(error_reply(*context_, 413));
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await reject(error_reply(*context_, 400));
    }
    co_return false;
  }

  // Answers a request whose body is not read, and closes. Reading on for a moment, into a small
  // buffer that is thrown away, lets the reply arrive instead of a reset.
  asio::awaitable<void> reject(Response response, bool http10 = false, bool head_request = false) {
    if (!co_await write_response(response, http10, head_request, false)) co_return;
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    limit(std::chrono::seconds(1));
    std::array<char, 16 * 1024> discard;
    for (std::size_t total = 0; total < 1024 * 1024 && !expired_;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += n;
    }
    unlimit();
    socket().close(ignored);
  }

  tcp::socket& socket() { return raw_socket(stream_); }

  Stream stream_;
  tcp::endpoint peer_;
  std::shared_ptr<const ServerContext> context_;
  std::shared_ptr<ConnectionMark> mark_;
  beast::flat_buffer buffer_;
  ShutdownWatch watch_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_ = Clock::time_point::max();
  std::uint64_t timer_turn_ = 0;
  bool timer_waiting_ = false;
  bool timer_stopped_ = false;
  bool expired_ = false;
  boost::system::error_code last_read_;
  bool idle_ = false;
  bool head_open_ = false;  // a head (or the HTTP/2 preface) has begun and is not whole yet
  bool evicted_ = false;
  bool shutting_down_ = false;
};

// A TLS handshake still running, for the listener to end.
struct Handshake {
  tcp::socket* socket;
  void on_evict() {
    boost::system::error_code ignored;
    if (socket != nullptr) socket->cancel(ignored);
  }
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<const ServerContext> context, std::shared_ptr<ConnectionMark> mark) {
  auto connection =
      std::make_shared<Http1Connection<tcp::socket>>(std::move(socket), peer, std::move(context), std::move(mark));
  co_await connection->run();
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, tcp::endpoint peer,
                                           std::shared_ptr<const ServerContext> context,
                                           std::shared_ptr<ConnectionMark> mark) {
  TlsStream stream(beast::tcp_stream(std::move(socket)), context->options.tls->native());
  // The handshake counts as part of the first request's head: it is bounded like one, and a full
  // listener may end it like one.
  beast::get_lowest_layer(stream).expires_after(context->options.header_timeout);
  const auto handshake = std::make_shared<Handshake>(Handshake{&raw_socket(stream)});
  close_on_evict(*mark, handshake, stream.get_executor());
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  handshake->socket = nullptr;
  beast::get_lowest_layer(stream).expires_never();
  if (ec) {
    trace_failure(ec.message());
    co_return;
  }
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &protocol_length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol != nullptr ? protocol_length : 0) == "h2") {
    co_await serve_http2(std::move(stream), peer, std::move(context), std::string(), std::move(mark));
    co_return;
  }
  auto connection =
      std::make_shared<Http1Connection<TlsStream>>(std::move(stream), peer, std::move(context), std::move(mark));
  co_await connection->run();
}

}  // namespace vellmor::http::detail
