#include "vellmor/runtime/with_timeout.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<int> value_after(std::chrono::milliseconds delay, int value, boost::system::error_code* seen = nullptr) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (seen != nullptr) *seen = ec;
  co_return value;
}

awaitable<void> sleep_for(std::chrono::milliseconds delay) { co_await value_after(delay, 0); }

awaitable<void> fail_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("broken");
}

TEST(WithTimeout, ReturnsTheValueWhenInTime) {
  fixtures::IoThreads io;
  EXPECT_EQ(io.run(with_timeout(value_after(1ms, 7), 5s)), std::optional<int>(7));
  EXPECT_TRUE(io.run(with_timeout(sleep_for(1ms), 5s)));
}

TEST(WithTimeout, CancelsTheOperationAtTheDeadline) {
  fixtures::IoThreads io;
  boost::system::error_code seen;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io.run(with_timeout(value_after(10s, 7, &seen), 20ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(seen, boost::asio::error::operation_aborted);

  EXPECT_FALSE(io.run(with_deadline(sleep_for(10s), std::chrono::steady_clock::now() + 20ms)));
}

TEST(WithTimeout, PropagatesTheOperationsException) {
  fixtures::IoThreads io;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(io.run(with_timeout(fail_after(1ms), 5s)), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace vellmor::runtime
