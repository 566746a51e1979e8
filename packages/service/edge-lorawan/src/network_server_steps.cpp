#include "vellmor/edge_lorawan/network_server_steps.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <functional>
#include <thread>
#include <utility>

namespace vellmor::edge {
namespace {

// Runs `work` on a new thread and completes on the awaiting coroutine's executor. The work
// guard keeps that executor's loop alive until the result is handed back; the work itself is
// bounded by the client's time-outs.
template <class T>
boost::asio::awaitable<T> on_own_thread(std::function<T()> work) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [](auto handler, std::function<T()> job) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        std::thread([handler = std::move(handler), job = std::move(job), guard = std::move(guard)]() mutable {
          T result = job();
          auto executor = guard.get_executor();
          boost::asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          guard.reset();
        }).detach();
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
  co_return co_await on_own_thread(std::move(work));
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
  co_return co_await on_own_thread(std::move(work));
}

}  // namespace vellmor::edge
