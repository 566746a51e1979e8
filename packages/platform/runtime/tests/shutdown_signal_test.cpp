#include "vellmor/runtime/shutdown_signal.hpp"

#include <signal.h>

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::runtime {
namespace {

using boost::asio::awaitable;

bool has_default_disposition(int number) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

// Raises the signal as soon as a handler for it is in place, so a signal never reaches the
// test process with its default (fatal) effect.
awaitable<void> raise_once_installed(int number) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (has_default_disposition(number)) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  ::raise(number);
}

class ShutdownSignal : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownSignal, CompletesWithTheSignalThatArrived) {
  using namespace boost::asio::experimental::awaitable_operators;
  const int number = GetParam();
  fixtures::IoThreads io;
  // Not installed before it is awaited.
  EXPECT_TRUE(has_default_disposition(SIGINT));
  EXPECT_TRUE(has_default_disposition(SIGTERM));
  const int received = io.run(shutdown_signal() && raise_once_installed(number));
  EXPECT_EQ(received, number);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignal, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace vellmor::runtime
