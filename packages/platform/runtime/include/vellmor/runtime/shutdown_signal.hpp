#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace vellmor::runtime {

// Installs handlers for SIGINT and SIGTERM when first awaited (until then both keep their
// default effect) and completes with the number of the first of them to arrive. When a handler
// cannot be installed it logs ERROR "failed to install Ctrl-C handler" or "failed to install
// SIGTERM handler" (with `error`) under `log_target` and completes at once with 0, so the
// caller shuts down rather than running without a way to stop it. Throws
// boost::system::system_error when cancelled; the handlers are removed again on completion.
boost::asio::awaitable<int> shutdown_signal(std::string log_target = "vellmor_runtime::signal");

// The same, with the handlers installed at construction: a program that must not die of a
// signal once it is reachable (listening, say) makes one of these first. A signal that arrives
// before wait() is kept for it. A failed installation is logged here and wait() gives 0 at once.
class ShutdownSignals {
 public:
  ShutdownSignals(boost::asio::any_io_executor executor, std::string log_target = "vellmor_runtime::signal");
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Throws boost::system::system_error when cancelled.
  boost::asio::awaitable<int> wait();

 private:
  boost::asio::signal_set signals_;
  bool installed_ = false;
};

}  // namespace vellmor::runtime
