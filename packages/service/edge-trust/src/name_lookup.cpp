/*
 * Resolves a host name without letting a slow resolver hold up the calling coroutine.
 * look_up_within starts a detached thread, which stores its result in a shared Pending and then
 * fires the trigger that the coroutine awaits under the time limit.
 */
#include "name_lookup.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/runtime/trigger.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::edge_trust::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Owned jointly by the thread and the waiter, so whichever finishes last frees it. `result` is
// guarded by `mutex` and set before `done` fires.
struct Pending {
  std::mutex mutex;
  std::optional<LookupResult> result;
  runtime::Trigger done;
};

LookupResult blocking_look_up(const std::string& host, std::uint16_t port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return make_unexpected(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

// Takes the pointer by value to keep the trigger alive while waiting; as_tuple turns a cancelled
// wait into a value instead of an exception.
asio::awaitable<void> wait_done(std::shared_ptr<Pending> pending) {
  co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::optional<LookupResult>> look_up_within(const std::string& host, std::uint16_t port,
                                                            std::chrono::steady_clock::duration limit) {
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return LookupResult(std::vector<tcp::endpoint>{tcp::endpoint(literal, port)});

  auto pending = std::make_shared<Pending>();
  // Host and port are copied, since the caller's reference may be gone when a late look-up ends.
  std::thread([pending, host, port] {
    auto result = blocking_look_up(host, port);
    {
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
    }
    pending->done.fire();
  }).detach();
  if (!co_await runtime::with_timeout(wait_done(pending), limit)) co_return std::nullopt;
  std::lock_guard lock(pending->mutex);
  co_return std::move(pending->result);
}

}  // namespace vellmor::edge_trust::detail
