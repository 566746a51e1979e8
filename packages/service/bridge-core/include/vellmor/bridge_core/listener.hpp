#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::bridge_core {

// Doubles from 100 ms up to 1 s while accepts keep failing, so a persistent error neither
// spins nor floods the log.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next();
  void reset() { current_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds current_{0};
};

// A listening socket on `address`:`port` (0 picks a free port), with address reuse.
expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> open_listener(
    const boost::asio::any_io_executor& executor, const std::string& address, std::uint16_t port);

}  // namespace vellmor::bridge_core
