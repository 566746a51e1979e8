#pragma once

// What the handles share, and the bounded call that every step on the central goes through.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "blocking_pool.hpp"
#include "callback_await.hpp"
#include "vellmor/ble/central.hpp"
#include "vellmor/bluez/bus.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::ble::detail {

struct Central {
  std::shared_ptr<bluez::Bus> bus;
  BleTimings timings;
};

struct PeripheralState {
  mutable std::mutex mutex;
  std::vector<Characteristic> characteristics;
};

// Why a step on the central failed: it ran out of time, or the central answered an error.
struct StepError {
  bool timed_out = false;
  bluez::Error error;
  std::string text() const { return error.to_string(); }
};

template <class T>
using StepResult = expected<T, StepError>;

template <class T>
using BusStart = std::function<bluez::Abandon(bluez::Reply<T>)>;

// One call on the central within `limit`; on time-out the pending call is abandoned.
template <class T>
boost::asio::awaitable<StepResult<T>> bounded(std::chrono::nanoseconds limit, BusStart<T> start) {
  using Answer = expected<T, bluez::Error>;
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  StartWork<Answer> work = [start = std::move(start)](std::function<void(Answer)> deliver) {
    return start([deliver](Answer a) { deliver(std::move(a)); });
  };
  auto answer = co_await runtime::with_timeout(await_callback<Answer>(std::move(work)), limit);
  if (!answer || !*answer) co_return make_unexpected(StepError{true, {}});
  if (!**answer) co_return make_unexpected(StepError{false, (**answer).error()});
  if constexpr (std::is_void_v<T>) {
    co_return StepResult<T>{};
  } else {
    co_return std::move(**answer).value();
  }
}

// A call that blocks (opening the bus, adding a match) runs on the blocking pool.
template <class T>
boost::asio::awaitable<StepResult<T>> bounded_blocking(std::chrono::nanoseconds limit,
                                                       std::function<expected<T, bluez::Error>()> work) {
  auto& pool = blocking_pool(boost::asio::query(co_await boost::asio::this_coro::executor,
                                                boost::asio::execution::context));
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  BusStart<T> start = [&pool, work = std::move(work)](bluez::Reply<T> reply) {
    boost::asio::post(pool, [work, reply] { reply(work()); });
    return bluez::Abandon{};
  };
  co_return co_await bounded<T>(limit, std::move(start));
}

// The start of one characteristic write. A written value may carry a key: the one copy that the
// start holds is wiped when the last holder lets go, whether the write was sent or not.
BusStart<void> write_start(std::shared_ptr<Central> central, std::string path, std::vector<std::uint8_t> bytes,
                           bool with_response);

std::shared_ptr<Central> make_central(std::shared_ptr<bluez::Bus> bus, BleTimings timings);
PeripheralHandle make_peripheral(const std::shared_ptr<Central>& central, const std::string& id,
                                 const std::string& path);

// Whole seconds and milliseconds of a bound, as the error texts show them.
long long whole_seconds(std::chrono::nanoseconds d);
long long whole_millis(std::chrono::nanoseconds d);

}  // namespace vellmor::ble::detail
