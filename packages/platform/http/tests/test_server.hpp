#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vellmor/http/server.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::http::testing {

// serve_http on 127.0.0.1 with a free port, on a four-thread io_context.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : guard_(boost::asio::make_work_guard(context_)) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    done_ = result_.get_future();
    boost::asio::co_spawn(context_, serve_http(std::move(acceptor), std::move(handler), shutdown_, options),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error) {
                            result_.set_value(error);
                          }));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~TestServer() {
    shutdown_.fire();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  runtime::Trigger& shutdown() { return shutdown_; }
  boost::asio::io_context& context() { return context_; }

  // True once serve_http has completed, waiting at most `limit`.
  bool finished_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  // Whether serve_http ended by an exception; call after finished_within().
  bool failed() { return done_.get() != nullptr; }

  // Cancels serve_http, as a drain deadline does.
  void cancel() {
    boost::asio::post(context_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  runtime::Trigger shutdown_;
  unsigned short port_ = 0;
  boost::asio::cancellation_signal cancel_;
  std::promise<std::exception_ptr> result_;
  std::future<std::exception_ptr> done_;
  std::vector<std::thread> threads_;
};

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

// Collects the lines of the process-wide logger for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    options.filter = log::Filter(log::LevelFilter::Trace);
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::install(std::move(options));
  }
  ~LogCapture() { log::install(log::Options{}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vellmor::http::testing
