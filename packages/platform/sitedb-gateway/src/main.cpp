/*
 * Process entry that reads the settings, then runs the gateway on a single-threaded io_context
 * until a shutdown signal or a failure. One coroutine turns the signal into the trigger, the other
 * serves until that trigger fires. The exit status is 2 for bad settings, 1 for a gateway failure
 * and 0 otherwise.
 */
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vellmor/runtime/shutdown_signal.hpp"
#include "vellmor/sitedb_gateway/gateway.hpp"

namespace {

// A plain function, not a lambda: the coroutine frame must not refer to a temporary closure.
boost::asio::awaitable<void> fire_on_signal(vellmor::runtime::ShutdownSignals& signals,
                                            vellmor::runtime::Trigger& shutdown) {
  co_await signals.wait();
  shutdown.fire();
}

}  // namespace

int main() {
  namespace gw = vellmor::sitedb_gateway;
  auto settings = gw::settings_from_environment();
  if (!settings) {
    std::fprintf(stderr, "Error: %s\n", settings.error().c_str());
    return 2;
  }
  boost::asio::io_context io;
  vellmor::runtime::Trigger shutdown;
  vellmor::runtime::ShutdownSignals signals(io.get_executor(), "vellmor_sitedb_gateway");
  boost::asio::co_spawn(io, fire_on_signal(signals, shutdown), boost::asio::detached);
  int status = 0;
  boost::asio::co_spawn(io, gw::run_gateway(std::move(*settings), shutdown),
                        [&](std::exception_ptr failure, vellmor::expected<void, std::string> result) {
                          if (failure) {
                            std::fputs("Error: unexpected failure\n", stderr);
                            status = 1;
                          } else if (!result) {
                            std::fprintf(stderr, "Error: %s\n", result.error().c_str());
                            status = 1;
                          }
                          // If the gateway fails before a signal arrives, the coroutine waiting
                          // for signals is still pending and would keep io.run() from returning.
                          io.stop();
                        });
  io.run();
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered standard
  // output is written out first.
  std::fflush(stdout);
  std::_Exit(status);
}
