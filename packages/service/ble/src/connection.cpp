/*
 * Drives one Bluetooth peripheral through BlueZ: connecting, finding its characteristics, reading,
 * writing and receiving notifications. connect_peripheral comes first, because it fills the
 * characteristic list in the peripheral's shared state, which the UUID lookups and the
 * notification callback search. Bus calls go through the bounded helpers, which turn a late answer
 * into a timed_out error that the callers word for their own step. For notifications, callbacks
 * push values into a mutex-guarded State, and NotificationStream::next takes them out, waiting up
 * to a limit when the queue is empty.
 */
#include "vellmor/ble/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "central_impl.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/retry_backoff.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;
using detail::bounded;
using detail::StepResult;

constexpr std::string_view target = "vellmor_core::ble::connection";
constexpr const char* device_interface = "org.bluez.Device1";
// Pause between two looks at ServicesResolved while discovery waits.
constexpr auto services_poll = std::chrono::milliseconds(50);

// Suspends the coroutine without blocking its thread. The timer lives in the coroutine frame and
// so outlasts the wait.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Calls a Device1 method that returns nothing. The lambda holds its own central and path, but
// method is kept as a bare pointer, so pass a string literal.
asio::awaitable<StepResult<void>> device_call(const PeripheralHandle& p, const char* method,
                                              std::chrono::nanoseconds limit) {
  auto central = p.central_;
  const auto path = p.path();
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  auto call = [central, path, method](bluez::Reply<void> reply) {
    return central->bus->call(path, device_interface, method, std::move(reply));
  };
  co_return co_await bounded<void>(limit, std::move(call));
}

// Reads one boolean Device1 property. As in device_call, name is kept as a bare pointer and should
// be a literal.
asio::awaitable<StepResult<bool>> device_flag(const std::shared_ptr<detail::Central>& central, const std::string& path,
                                              const char* name, std::chrono::nanoseconds limit) {
  auto flag_call = [central, path, name](bluez::Reply<bool> reply) {
    return central->bus->bool_property(path, device_interface, name, std::move(reply));
  };
  co_return co_await bounded<bool>(limit, std::move(flag_call));
}

// BlueZ resolves the services itself after a connect; discovery waits for that and then takes
// the device's services and characteristics from the object tree.
asio::awaitable<StepResult<std::vector<Characteristic>>> discover(const PeripheralHandle& p) {
  auto central = p.central_;
  const auto path = p.path();
  // Captures nothing and takes its arguments by value, because a coroutine copies its parameters
  // into its frame but not the captures of the lambda it came from.
  auto run = [](std::shared_ptr<detail::Central> central,
                std::string path) -> asio::awaitable<StepResult<std::vector<Characteristic>>> {
    for (;;) {
      // This limit covers a single property read. The loop as a whole is bounded by with_timeout
      // below.
      auto resolved = co_await device_flag(central, path, "ServicesResolved", central->timings.discovery);
      if (!resolved) co_return make_unexpected(resolved.error());
      if (*resolved) break;
      co_await sleep_for(services_poll);
    }
    auto list = [central](bluez::Reply<bluez::ObjectTree> reply) {
      return central->bus->managed_objects(std::move(reply));
    };
    auto tree = co_await bounded<bluez::ObjectTree>(central->timings.discovery, std::move(list));
    if (!tree) co_return make_unexpected(tree.error());
    // Maps a service's object path to its UUID. Characteristics name their service by path, so
    // this map is what links the two.
    std::map<std::string, Uuid> services;
    for (const auto& s : tree->services) {
      auto uuid = Uuid::parse(s.uuid);
      // The tree can hold other devices' services; keeping those of this path also filters the
      // characteristics below, whose service must be in the map.
      if (s.device == path && uuid) services.emplace(s.path, *uuid);
    }
    std::vector<Characteristic> out;
    for (const auto& c : tree->characteristics) {
      auto service = services.find(c.service);
      auto uuid = Uuid::parse(c.uuid);
      if (service == services.end() || !uuid) continue;
      out.push_back({*uuid, service->second, c.flags, c.path});
    }
    co_return out;
  };
  // Without an overall limit the loop would poll for as long as ServicesResolved stays false.
  auto found = co_await runtime::with_timeout(run(central, path), central->timings.discovery);
  // Marked as timed out with no further detail, so that step_failure reports it like a single call
  // that ran late.
  if (!found) co_return make_unexpected(detail::StepError{true, {}});
  co_return std::move(*found);
}

// bound serves the message alone, so pass the limit the call really ran with: 10 seconds gives
// "read timed out after 10s".
BleError step_failure(const char* call, const detail::StepError& e, std::chrono::nanoseconds bound) {
  if (e.timed_out) return BleError::ble(fmt::format("{} timed out after {}s", call, detail::whole_seconds(bound)));
  return BleError::ble(fmt::format("{} failed: {}", call, e.text()));
}

// Shared by the writes that name their target by UUID. The peripheral is held by reference and
// must live until the write ends; the bytes and UUIDs are held by value.
asio::awaitable<expected<void, BleError>> write_bounded(std::chrono::nanoseconds bound, const PeripheralHandle& p,
                                                        Bytes bytes, Uuid service, Uuid characteristic) {
  // The lookup result is tested after the write start is built. When nothing was found, that start
  // has an empty path and is dropped without being passed to bounded.
  auto found = find_characteristic(p, service, characteristic);
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  auto write = detail::write_start(p.central_, found ? found->path : std::string(), std::move(bytes), true);
  if (!found) co_return make_unexpected(found.error());
  auto written = co_await bounded<void>(bound, std::move(write));
  if (written) co_return expected<void, BleError>{};
  if (written.error().timed_out) {
    co_return make_unexpected(BleError::ble(fmt::format("write timed out after {}ms", detail::whole_millis(bound))));
  }
  co_return make_unexpected(BleError::ble("write failed: " + written.error().text()));
}

}  // namespace

// Searches the list that connect_peripheral stored and returns a copy of the entry. If several
// entries share both UUIDs, the first wins.
expected<Characteristic, BleError> find_characteristic(const PeripheralHandle& peripheral, Uuid service,
                                                       Uuid characteristic) {
  for (const auto& c : peripheral.characteristics()) {
    if (c.uuid == characteristic && c.service == service) return c;
  }
  return make_unexpected(BleError::ble(
      fmt::format("characteristic {} not found in service {}", characteristic.to_string(), service.to_string())));
}

// Retries Connect with growing pauses while it fails with an error, but gives up at once when it
// times out. With max_attempts 3, three errors mean two pauses and a connection_failed carrying
// attempt 3. The count is tested after a failure, so even 0 allows one attempt.
asio::awaitable<expected<void, BleError>> connect_peripheral(const PeripheralHandle& peripheral,
                                                             std::uint32_t max_attempts) {
  const auto& timings = peripheral.central_->timings;
  proto::RetryBackoff backoff(timings.backoff_initial, timings.backoff_max);
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    log::debug(target, "connecting to peripheral", {{"attempt", attempt}, {"max_attempts", max_attempts}});
    auto connected = co_await device_call(peripheral, "Connect", timings.connect_attempt);
    if (connected) {
      log::info(target, fmt::format("connected on attempt {}", attempt));
      break;
    }
    if (connected.error().timed_out) {
      log::warn(target, "connect timed out; cancelling the request", {{"attempt", attempt}});
      // The Connect request may still be pending in BlueZ after the local wait ended, and
      // Disconnect calls it off. The outcome is just logged; the caller gets the connect timeout
      // either way.
      auto cancelled = co_await device_call(peripheral, "Disconnect", timings.connect_cancel);
      if (!cancelled && cancelled.error().timed_out) {
        log::debug(target, "connect cancel not confirmed in time");
      } else if (!cancelled) {
        const auto text = cancelled.error().text();
        log::debug(target, "connect cancel reported an error", {{"error", text}});
      }
      co_return make_unexpected(BleError::connection_failed(
          attempt, fmt::format("connect timed out after {}s", detail::whole_seconds(timings.connect_attempt))));
    }
    const auto error = BleError::ble("connect failed: " + connected.error().text()).to_string();
    log::warn(target, "connection attempt failed", {{"attempt", attempt}, {"error", error}});
    // Tested before the pause, so the last failure returns without a further wait.
    if (attempt >= max_attempts) co_return make_unexpected(BleError::connection_failed(attempt, error));
    co_await sleep_for(proto::next_backoff(backoff));
  }

  // Discovery is not retried: if it fails, the whole call fails although Connect succeeded.
  auto discovered = co_await discover(peripheral);
  if (!discovered) co_return make_unexpected(step_failure("service discovery", discovered.error(), timings.discovery));
  // Taken after the last co_await, so the mutex is not held across a suspension. The notification
  // callback reads this list under the same mutex.
  std::lock_guard lock(peripheral.state_->mutex);
  peripheral.state_->characteristics = std::move(*discovered);
  co_return expected<void, BleError>{};
}

// Best effort: failures are logged and not returned to the caller.
asio::awaitable<void> disconnect_peripheral(const PeripheralHandle& peripheral) {
  const auto& timings = peripheral.central_->timings;
  auto connected = co_await device_flag(peripheral.central_, peripheral.path(), "Connected", timings.connected_query);
  // A query that fails or times out is treated like "not connected", and no Disconnect is sent.
  if (!connected || !*connected) co_return;
  log::debug(target, "disconnecting peripheral");
  auto done = co_await device_call(peripheral, "Disconnect", timings.disconnect);
  if (done) co_return;
  if (done.error().timed_out) {
    log::warn(target, "disconnect timed out");
  } else {
    const auto text = done.error().text();
    log::warn(target, "disconnect error (may already be disconnected)", {{"error", text}});
  }
}

// Finds the characteristic by UUID, then reads it within the read timing. An unknown
// characteristic fails before the bus is used.
asio::awaitable<expected<Bytes, BleError>> read_characteristic(const PeripheralHandle& peripheral, Uuid service,
                                                               Uuid characteristic) {
  auto found = find_characteristic(peripheral, service, characteristic);
  if (!found) co_return make_unexpected(found.error());
  auto central = peripheral.central_;
  const auto path = found->path;
  auto read = [central, path](bluez::Reply<Bytes> reply) { return central->bus->read_value(path, std::move(reply)); };
  auto value = co_await bounded<Bytes>(central->timings.read, std::move(read));
  if (!value) co_return make_unexpected(step_failure("read", value.error(), central->timings.read));
  co_return std::move(*value);
}

// Not a coroutine itself: it returns write_bounded's awaitable, which starts when awaited, so
// peripheral must still be alive then.
asio::awaitable<expected<void, BleError>> write_characteristic(const PeripheralHandle& peripheral, Bytes bytes,
                                                               Uuid service, Uuid characteristic) {
  return write_bounded(peripheral.central_->timings.write, peripheral, std::move(bytes), service, characteristic);
}

// As write_characteristic, but with the caller's time limit in place of the configured one.
asio::awaitable<expected<void, BleError>> write_characteristic_core(std::chrono::nanoseconds bound,
                                                                    const PeripheralHandle& peripheral, Bytes bytes,
                                                                    Uuid service, Uuid characteristic) {
  return write_bounded(bound, peripheral, std::move(bytes), service, characteristic);
}

// The UUIDs are copied as write_bounded is called, so target_id need not outlive this call,
// whereas peripheral must.
asio::awaitable<expected<void, BleError>> write_ota_characteristic(const PeripheralHandle& peripheral, Bytes bytes,
                                                                   const GattCharacteristicId& target_id) {
  return write_bounded(peripheral.central_->timings.write, peripheral, std::move(bytes), target_id.service,
                       target_id.characteristic);
}

asio::awaitable<expected<Bytes, BleError>> read_security_control(const PeripheralHandle& peripheral) {
  return read_characteristic(peripheral, security::service, security::control);
}

// Uses the configured write limit and asks for a response, like the other writes by UUID.
asio::awaitable<expected<void, BleError>> write_security_control(const PeripheralHandle& peripheral, Bytes bytes) {
  return write_bounded(peripheral.central_->timings.write, peripheral, std::move(bytes), security::service,
                       security::control);
}

// Notifications arrive on the bus thread and wait here until the stream's reader takes them. A
// reader that falls behind loses the oldest: a device that keeps notifying cannot grow the queue
// without end.
struct NotificationStream::State {
  // With no reader waiting, the 257th value pushes out the first: the queue stays at 256 and
  // dropped becomes 1.
  static constexpr std::size_t queue_cap = 256;

  // Guards queue, dropped, ended and waiter, which the bus callbacks and the reader both touch.
  std::mutex mutex;
  std::deque<Notification> queue;
  std::size_t dropped = 0;  // in the run of drops that ends when the reader catches up
  bool ended = false;
  // Given nothing when the stream ends while the reader waits.
  std::function<void(std::optional<Notification>)> waiter;
  // Gives the value callback the characteristic list it needs to turn an object path into a UUID.
  std::shared_ptr<detail::PeripheralState> peripheral;
  // The callbacks behind both subscriptions hold weak pointers to this State; strong ones would
  // form a cycle and keep it alive.
  bluez::Subscription subscription;
  bluez::Subscription disconnection;

  // Marks the stream ended and wakes a waiting reader with nothing. Queued values stay for next to
  // hand out, and a second call finds no waiter and changes nothing.
  void end() {
    std::function<void(std::optional<Notification>)> deliver;
    {
      std::lock_guard lock(mutex);
      ended = true;
      deliver = std::exchange(waiter, nullptr);
    }
    // Called without the mutex, since the delivery may lead to code that locks it again.
    if (deliver) deliver(std::nullopt);
  }

  // Hands the value straight to a waiting reader, or queues it. Order is kept because next sets a
  // waiter only when the queue is empty. Values that come after the end are discarded.
  void push(Notification n) {
    std::function<void(std::optional<Notification>)> deliver;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      if (!waiter) {
        if (queue.size() >= queue_cap) {
          queue.pop_front();
          ++dropped;
        }
        queue.push_back(std::move(n));
        return;
      }
      deliver = std::move(waiter);
      // A moved-from std::function has an unspecified state, so it is emptied explicitly; the test
      // of waiter above relies on that.
      waiter = nullptr;
    }
    deliver(std::move(n));
  }
};

namespace {

// One line for a whole run of drops, written by the reader, never once per drop by the bus thread.
void report_dropped(std::size_t count) {
  if (count == 0) return;
  log::warn(target, "notification queue full; dropped the oldest notifications",
            {{"dropped", count}, {"kept", NotificationStream::State::queue_cap}});
}

}  // namespace

// Resets both subscriptions before collecting the drop count, then reports a run of drops that no
// later next call would report. The lock is still needed, as a callback that is under way can hold
// its own reference to the State. Logging happens after the unlock.
NotificationStream::~NotificationStream() {
  if (!state_) return;
  state_->subscription.reset();
  state_->disconnection.reset();
  std::unique_lock lock(state_->mutex);
  const auto dropped = std::exchange(state_->dropped, 0);
  lock.unlock();
  report_dropped(dropped);
}

// True does not mean empty: values queued before the end can still be fetched with next.
bool NotificationStream::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

// Returns the oldest queued value, or waits up to limit for one. An empty result means either that
// the limit passed or that the stream ended; ended() tells them apart. There is a single waiter
// slot, so use one reader at a time.
asio::awaitable<std::optional<Notification>> NotificationStream::next(std::chrono::nanoseconds limit) {
  auto state = state_;
  using Next = std::optional<Notification>;
  // Holds its own reference to the State, so the wait does not depend on the stream object staying
  // alive.
  detail::StartWork<Next> take = [state](std::function<void(Next)> deliver) {
    std::unique_lock lock(state->mutex);
    // Queued values go first even after the end, so the reader drains the queue before it gets the
    // empty result.
    if (!state->queue.empty() || state->ended) {
      Next n;
      if (!state->queue.empty()) {
        n = std::move(state->queue.front());
        state->queue.pop_front();
      }
      lock.unlock();
      deliver(std::move(n));
      // The value is already delivered, so there is nothing to cancel.
      return std::function<void()>{};
    }
    // An empty queue means the reader has caught up, which closes the run of drops; the count is
    // reset here and logged once the mutex is free.
    const auto dropped = std::exchange(state->dropped, 0);
    state->waiter = std::move(deliver);
    lock.unlock();
    report_dropped(dropped);
    // Undoes the wait. With waiter cleared, the next push queues its value instead of giving it to
    // a reader that has left.
    return std::function<void()>([state] {
      std::lock_guard guard(state->mutex);
      state->waiter = nullptr;
    });
  };
  auto got = co_await runtime::with_timeout(detail::await_callback<Next>(std::move(take)), limit);
  // Two layers: an empty outer result is the timeout, an empty inner one the end of the stream.
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// Sets up the value watch and then the disconnection watch, and returns a stream that owns both.
// It does not turn notifications on; subscribe does that for each characteristic. The list from
// connect_peripheral must be filled, or no incoming path can be matched.
asio::awaitable<expected<std::unique_ptr<NotificationStream>, BleError>> notification_stream(
    const PeripheralHandle& peripheral) {
  auto central = peripheral.central_;
  auto state = std::make_shared<NotificationStream::State>();
  state->peripheral = peripheral.state_;
  std::weak_ptr<NotificationStream::State> weak = state;
  const auto path = peripheral.path();
  auto watch = [central, path, weak] {
    return central->bus->watch_values(path, [weak](const std::string& char_path, Bytes value) {
      // The stream may be gone by the time a value arrives; the value is then ignored.
      auto s = weak.lock();
      if (!s) return;
      std::optional<Uuid> uuid;
      {
        std::lock_guard lock(s->peripheral->mutex);
        for (const auto& c : s->peripheral->characteristics) {
          if (c.path == char_path) uuid = c.uuid;
        }
      }
      // Pushed after the peripheral's mutex is released, so the two mutexes are not held together.
      // A path that is not in the list is skipped.
      if (uuid) s->push({*uuid, std::move(value)});
    });
  };
  auto subscription =
      co_await detail::bounded_blocking<bluez::Subscription>(central->timings.central_step, std::move(watch));
  if (!subscription) {
    if (subscription.error().timed_out) co_return make_unexpected(BleError::ble("timed out"));
    co_return make_unexpected(BleError::ble(subscription.error().text()));
  }
  // From here on incoming values are queued, even before the caller has the stream.
  state->subscription = std::move(*subscription);
  auto watch_down = [central, path, weak] {
    return central->bus->watch_disconnection(path, [weak] {
      if (auto s = weak.lock()) s->end();
    });
  };
  auto down = co_await detail::bounded_blocking<bluez::Subscription>(central->timings.central_step, std::move(watch_down));
  if (!down) {
    if (down.error().timed_out) co_return make_unexpected(BleError::ble("timed out"));
    // Leaving here also lets go of state, and with it the value subscription stored above.
    co_return make_unexpected(BleError::ble(down.error().text()));
  }
  state->disconnection = std::move(*down);
  std::unique_ptr<NotificationStream> stream(new NotificationStream());
  stream->state_ = std::move(state);
  co_return stream;
}

namespace {

// Shared by subscribe and unsubscribe. method is kept as a bare pointer, so pass a literal. Error
// texts do not name the step.
asio::awaitable<expected<void, BleError>> notify_call(const PeripheralHandle& peripheral,
                                                      const Characteristic& characteristic, const char* method) {
  auto central = peripheral.central_;
  const auto path = characteristic.path;
  auto call = [central, path, method](bluez::Reply<void> reply) {
    return central->bus->call(path, "org.bluez.GattCharacteristic1", method, std::move(reply));
  };
  auto done = co_await bounded<void>(central->timings.central_step, std::move(call));
  if (done) co_return expected<void, BleError>{};
  if (done.error().timed_out) co_return make_unexpected(BleError::ble("timed out"));
  co_return make_unexpected(BleError::ble(done.error().text()));
}

}  // namespace

// Open notification_stream first: a value notified before its watch is in place reaches no queue.
asio::awaitable<expected<void, BleError>> subscribe(const PeripheralHandle& peripheral,
                                                    const Characteristic& characteristic) {
  co_return co_await notify_call(peripheral, characteristic, "StartNotify");
}

// Stops this characteristic's notifications at the device level; an open stream stays open and
// keeps its queued values.
asio::awaitable<expected<void, BleError>> unsubscribe(const PeripheralHandle& peripheral,
                                                      const Characteristic& characteristic) {
  co_return co_await notify_call(peripheral, characteristic, "StopNotify");
}

// Writes to the given characteristic by its path, without a UUID lookup, and lets the caller
// choose whether to wait for the device's response.
asio::awaitable<expected<void, BleError>> write_value(const PeripheralHandle& peripheral,
                                                      const Characteristic& characteristic, Bytes bytes,
                                                      WriteKind kind) {
  const bool with_response = kind == WriteKind::WithResponse;
  auto write = detail::write_start(peripheral.central_, characteristic.path, std::move(bytes), with_response);
  // Without response BlueZ answers once the value is queued; the caller's bound is the only one.
  const auto bound =
      with_response ? peripheral.central_->timings.write : std::chrono::nanoseconds(std::chrono::hours(24));
  auto written = co_await bounded<void>(bound, std::move(write));
  if (written) co_return expected<void, BleError>{};
  if (written.error().timed_out) {
    // The limit is given in milliseconds: a 5-second write timing reads "timed out after 5000ms".
    co_return make_unexpected(BleError::ble(fmt::format("timed out after {}ms", detail::whole_millis(bound))));
  }
  co_return make_unexpected(BleError::ble(written.error().text()));
}

}  // namespace vellmor::ble
