#pragma once

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/http/handler.hpp"
#include "vellmor/http/server.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::lora::testing {

// Our own HTTP server on a loopback port with its own threads, for the stubs of the services
// the consumer talks to. The handler must stay valid while the server lives.
class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler handler) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io_.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    done_ = boost::asio::co_spawn(io_.context(), http::serve_http(std::move(acceptor), std::move(handler), shutdown_),
                                  boost::asio::use_future);
  }
  ~LoopbackServer() {
    shutdown_.fire();
    done_.wait_for(std::chrono::seconds(10));
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(std::string_view suffix) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(suffix);
  }

 private:
  unsigned short port_ = 0;
  runtime::Trigger shutdown_;
  std::future<void> done_;
  // Last, so its threads are joined before what the server refers to goes away.
  fixtures::IoThreads io_{2};
};

}  // namespace vellmor::lora::testing
