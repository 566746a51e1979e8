#include "vellmor/edge_lorawan/network_server_steps.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <utility>

namespace vellmor::edge {
namespace {

// The threads every network-server step runs on, and the count of steps taken in (running or
// waiting for a thread).
struct NetworkServerPool {
  boost::asio::thread_pool threads{network_server_threads};
  std::atomic<std::size_t> taken{0};

  bool try_take() {
    if (taken.fetch_add(1) < network_server_capacity) return true;
    taken.fetch_sub(1);
    return false;
  }
};

// Never destroyed: a step still blocked in a call at exit must not hold the process up.
NetworkServerPool& network_server_pool() {
  static auto* pool = new NetworkServerPool;
  return *pool;
}

// Runs `work` on the pool and completes on the awaiting coroutine's executor; refused with 503
// when the pool is full. The work guard keeps that executor's loop alive until the result is
// handed back; the work itself is bounded by the client's time-outs.
template <class T>
boost::asio::awaitable<expected<T, ProvisionError>> on_network_server_pool(
    std::function<expected<T, ProvisionError>()> work) {
  using Result = expected<T, ProvisionError>;
  auto& pool = network_server_pool();
  if (!pool.try_take()) co_return make_unexpected(ProvisionError{std::string(network_server_busy_text), 503});
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [&pool](auto handler, std::function<Result()> job) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool.threads, [&pool, handler = std::move(handler), job = std::move(job),
                                         guard = std::move(guard)]() mutable {
          Result result = job();
          pool.taken.fetch_sub(1);
          auto executor = guard.get_executor();
          boost::asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          guard.reset();
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace

boost::asio::awaitable<expected<ProvisionedDevice, ProvisionError>> provision_commission_async(
    CommissionProvisioning request, NetworkServerSettings settings) {
  std::function<expected<ProvisionedDevice, ProvisionError>()> work =
      [request = std::move(request), settings = std::move(settings)] {
        return provision_commission(request, settings);
      };
  co_return co_await on_network_server_pool(std::move(work));
}

expected<JoinState, ProvisionError> lora_join_state(const NetworkServerSettings& settings,
                                                    const std::string& dev_eui) {
  auto client = ChirpStackClient::connect(settings.api_url, settings.api_token, settings.channel);
  if (!client) {
    return make_unexpected(ProvisionError{fmt::format("ChirpStack connection failed: {}", client.error().message)});
  }
  auto state = query_join_state(*client, dev_eui);
  if (!state) {
    return make_unexpected(ProvisionError{fmt::format("ChirpStack activation query failed: {}", state.error())});
  }
  return std::move(*state);
}

boost::asio::awaitable<expected<JoinState, ProvisionError>> lora_join_state_async(NetworkServerSettings settings,
                                                                                  std::string dev_eui) {
  std::function<expected<JoinState, ProvisionError>()> work = [settings = std::move(settings),
                                                                dev_eui = std::move(dev_eui)] {
    return lora_join_state(settings, dev_eui);
  };
  co_return co_await on_network_server_pool(std::move(work));
}

}  // namespace vellmor::edge
