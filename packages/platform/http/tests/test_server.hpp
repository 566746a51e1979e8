#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/http/server.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::http::testing {

// serve_http on 127.0.0.1 with a free port, on a four-thread io_context.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io_.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    done_ = result_.get_future();
    boost::asio::co_spawn(io_.context(), serve_http(std::move(acceptor), std::move(handler), shutdown_, options),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error) {
                            result_.set_value(error);
                          }));
  }
  ~TestServer() {
    shutdown_.fire();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  runtime::Trigger& shutdown() { return shutdown_; }
  boost::asio::io_context& context() { return io_.context(); }

  // True once serve_http has completed, waiting at most `limit`.
  bool finished_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  // Whether serve_http ended by an exception; call after finished_within().
  bool failed() { return done_.get() != nullptr; }

  // Cancels serve_http, as a drain deadline does.
  void cancel() {
    boost::asio::post(io_.context(), [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
  }

 private:
  runtime::Trigger shutdown_;
  unsigned short port_ = 0;
  boost::asio::cancellation_signal cancel_;
  std::promise<std::exception_ptr> result_;
  std::future<std::exception_ptr> done_;
  // Last, so its threads are joined before what serve_http refers to goes away.
  fixtures::IoThreads io_{4};
};

// The messages the server logged at one level ("TRACE", "ERROR", ...), in order.
inline std::vector<std::string> server_messages(const fixtures::LogCapture& capture, std::string_view level) {
  std::vector<std::string> messages;
  for (auto& event : capture.target_events("vellmor_http::server")) {
    if (event["level"] == level) messages.push_back(event["fields"]["message"].get<std::string>());
  }
  return messages;
}

// True when a TCP connection to the port is refused within `limit` (the listener is closed).
inline bool connection_refused_within(unsigned short port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  boost::asio::io_context context;
  for (;;) {
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec == boost::asio::error::connection_refused) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A blocking client socket for the byte-exact cases curl hides.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(context_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // A read that the server never ends fails the test instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the server closes.
  std::string read_to_end() {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(out), ec);
    return out;
  }
  // Reads until `count` bytes have arrived, or the peer closed.
  std::string read_exactly(std::size_t count) {
    std::string out(count, '\0');
    boost::system::error_code ec;
    const auto n = boost::asio::read(socket_, boost::asio::buffer(out), ec);
    out.resize(n);
    return out;
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace vellmor::http::testing
