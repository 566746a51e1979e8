#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "tls_context.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::http::detail {

namespace {

// g++ 12 -O3 pairs Asio's aligned coroutine-frame free with the wrong allocator once the
// streamed-body writer is inlined into serve_one; the pairing is Asio's own and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr std::size_t read_size = 8 * 1024;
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

// The status line and header block of a reply. The server decides the framing: a handler's
// Content-Length, Transfer-Encoding and Connection fields are replaced by its own.
WireHead build_head(const Response& response, bool http10_request, bool head_request, bool keep_alive) {
  WireHead head;
  head.keep_alive = keep_alive;
  const unsigned status = response.status >= 200 && response.status <= 999 ? response.status : 500;
  const auto known = bhttp::int_to_status(status);
  const std::string_view reason =
      known == bhttp::status::unknown ? std::string_view() : std::string_view(bhttp::obsolete_reason(known));

  head.text.reserve(160 + response.headers.size() * 40);
  auto out = std::back_inserter(head.text);
  fmt::format_to(out, "HTTP/1.1 {} {}\r\n", status, reason);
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
    head.text += field.name;
    head.text += ": ";
    head.text += field.value;
    head.text += "\r\n";
  }
  if (!has_date) fmt::format_to(out, "date: {}\r\n", http_date_now());

  if (status_forbids_body(status)) {
    // no body, no length
  } else if (head_request) {
    // The reply to HEAD describes the body a GET would get, without sending it.
    if (!response.body_size_unknown && !response.body_stream) {
      if (response.body.empty() && handler_length && all_digits(*handler_length)) {
        fmt::format_to(out, "content-length: {}\r\n", *handler_length);
      } else {
        fmt::format_to(out, "content-length: {}\r\n", response.body.size());
      }
    }
  } else if (response.body_size_unknown || response.body_stream) {
    head.send_body = true;
    if (http10_request) {
      head.keep_alive = false;  // the close delimits the body
    } else {
      head.chunked = true;
      head.text += "transfer-encoding: chunked\r\n";
    }
  } else {
    fmt::format_to(out, "content-length: {}\r\n", response.body.size());
    head.send_body = !response.body.empty();
  }

  if (!head.keep_alive) {
    head.text += "connection: close\r\n";
  } else if (http10_request) {
    head.text += "connection: keep-alive\r\n";
  }
  head.text += "\r\n";
  return head;
}

template <class Stream>
class Http1Connection : public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(Stream stream, tcp::endpoint peer, std::shared_ptr<const ServerContext> context)
      : stream_(std::move(stream)), peer_(peer), context_(std::move(context)) {}

  asio::awaitable<void> run() {
    watch_.start(context_->shutdown, stream_.get_executor(), [self = this->shared_from_this()] { self->on_shutdown(); });
    struct StopWatch {
      ShutdownWatch& watch;
      ~StopWatch() { watch.stop(); }
    } stop_watch_on_exit{watch_};

    if (!co_await read_idle()) co_return;
    // A client speaking HTTP/2 with prior knowledge opens with the preface; HTTP/1 differs from
    // it within the first bytes.
    while (is_preface_prefix()) {
      if (buffer_.size() >= http2_preface.size()) {
        watch_.stop();
        std::string received = beast::buffers_to_string(buffer_.data());
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          co_await serve_http2(stream_.release_socket(), peer_, context_, std::move(received));
        } else {
          co_await serve_http2(std::move(stream_), peer_, context_, std::move(received));
        }
        co_return;
      }
      if (!co_await read_head_bytes()) co_return;
    }
    for (;;) {
      if (!co_await serve_one()) co_return;
      if (buffer_.size() == 0 && !co_await read_idle()) co_return;
    }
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
      lowest().socket().cancel(ignored);
    }
  }

  bool is_preface_prefix() const {
    const auto data = buffer_.data();
    const std::string_view seen(static_cast<const char*>(data.data()), std::min(data.size(), http2_preface.size()));
    return http2_preface.substr(0, seen.size()) == seen;
  }

  // Waits for the first bytes of the next request; false when the connection is to close.
  asio::awaitable<bool> read_idle() {
    if (shutting_down_) co_return false;
    idle_ = true;
    lowest().expires_after(context_->options.idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(read_size), asio::as_tuple(asio::use_awaitable));
    lowest().expires_never();
    idle_ = false;
    if (ec) {
      const bool quiet = ec == asio::error::eof || ec == beast::error::timeout ||
                         (shutting_down_ && ec == asio::error::operation_aborted);
      if (!quiet) trace_failure(ec.message());
      co_return false;
    }
    buffer_.commit(n);
    co_return true;
  }

  asio::awaitable<bool> read_head_bytes() {
    lowest().expires_after(context_->options.header_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(read_size), asio::as_tuple(asio::use_awaitable));
    lowest().expires_never();
    if (ec) {
      trace_failure(ec.message());
      co_return false;
    }
    buffer_.commit(n);
    co_return true;
  }

  // Reads one request, answers it; false when the connection is to close.
  asio::awaitable<bool> serve_one() {
    const auto& options = context_->options;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The declared length is judged after the head check, so a refused caller hears why.
    parser.body_limit(boost::none);

    lowest().expires_after(options.header_timeout);
    auto [head_ec, head_n] =
        co_await bhttp::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    lowest().expires_never();
    if (head_ec) co_return co_await fail_request(head_ec);

    auto& message = parser.get();
    // A body framed by a coding we do not end would be read as the next request.
    const auto transfer_encodings = request_field_values(message, bhttp::field::transfer_encoding);
    if (transfer_encodings && !chunked_is_last(*transfer_encodings)) {
      trace_failure("transfer coding other than chunked last");
      co_await reject(error_reply(*context_, 400));
      co_return false;
    }

    const bool http10 = message.version() < 11;
    const bool head_request = message.method() == bhttp::verb::head;
    bool keep_alive = message.keep_alive();

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = http10 ? Version::Http10 : Version::Http11;
    request.peer = peer_;
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));

    if (auto refusal = check_head(*context_, request)) {
      if (!parser.is_done()) {
        co_await reject(std::move(*refusal), http10, head_request);
        co_return false;
      }
      co_return co_await answer(*refusal, http10, head_request, keep_alive);
    }

    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > options.body_limit) {
        trace_failure("declared body length over the limit");
        co_await reject(error_reply(*context_, 413));
        co_return false;
      }
      parser.body_limit(static_cast<std::uint64_t>(options.body_limit));
      const auto expect = message[bhttp::field::expect];
      if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(go_on.data(), go_on.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
          trace_failure(ec.message());
          co_return false;
        }
      }
      // The whole body, not each read: a body trickled a byte at a time must end too.
      lowest().expires_after(options.body_timeout);
      auto [body_ec, body_n] = co_await bhttp::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      lowest().expires_never();
      if (body_ec) co_return co_await fail_request(body_ec);
    }
    request.body = std::move(message.body());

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
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      lowest().socket().close(ignored);
      co_return false;
    }
    co_return true;
  }

  // Every value of a field joined with ","; none when the request has none.
  static std::optional<std::string> request_field_values(const bhttp::request<bhttp::string_body>& message,
                                                         bhttp::field name) {
    std::optional<std::string> joined;
    const auto range = message.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
      if (joined) {
        joined->push_back(',');
      } else {
        joined.emplace();
      }
      joined->append(it->value().data(), it->value().size());
    }
    return joined;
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
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      trace_failure(ec.message());
      co_return std::nullopt;
    }
    co_return head.keep_alive;
  }

  // One piece of a streamed body, within the write limit.
  asio::awaitable<bool> write_piece(const std::vector<asio::const_buffer>& buffers) {
    lowest().expires_after(context_->options.stream_write_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    lowest().expires_never();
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
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(std::chrono::seconds(1));
    std::array<char, 16 * 1024> discard;
    for (std::size_t total = 0; total < 1024 * 1024;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += n;
    }
    lowest().close();
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  Stream stream_;
  tcp::endpoint peer_;
  std::shared_ptr<const ServerContext> context_;
  beast::flat_buffer buffer_;
  ShutdownWatch watch_;
  bool idle_ = false;
  bool shutting_down_ = false;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<const ServerContext> context) {
  auto connection =
      std::make_shared<Http1Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), peer, std::move(context));
  co_await connection->run();
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, tcp::endpoint peer,
                                           std::shared_ptr<const ServerContext> context) {
  TlsStream stream(beast::tcp_stream(std::move(socket)), context->options.tls->native());
  // The handshake counts as part of the first request's head.
  beast::get_lowest_layer(stream).expires_after(context->options.header_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(stream).expires_never();
  if (ec) {
    trace_failure(ec.message());
    co_return;
  }
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &protocol_length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol != nullptr ? protocol_length : 0) == "h2") {
    co_await serve_http2(std::move(stream), peer, std::move(context), std::string());
    co_return;
  }
  auto connection = std::make_shared<Http1Connection<TlsStream>>(std::move(stream), peer, std::move(context));
  co_await connection->run();
}

}  // namespace vellmor::http::detail
