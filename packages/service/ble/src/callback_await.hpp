#pragma once

// Awaiting work that completes through a callback on a thread of its own (the D-Bus event
// thread, the blocking pool). The awaiting side can be cancelled at any time: it then resumes at
// once with nothing, and a value delivered later is dropped, which is how a late result (a
// lock file, a permit) releases what it holds. Until it has resumed the awaiting side, the work
// counts as outstanding work of its executor, as an operation of Asio's own does: the context
// neither runs out of work nor ends under the delivering thread.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vellmor::ble::detail {

// start(deliver) begins the work and returns how to abandon it (may be empty); deliver may be
// called from any thread, at most once counts.
template <class T>
using StartWork = std::function<std::function<void()>(std::function<void(T)> deliver)>;

template <class T>
boost::asio::awaitable<std::optional<T>> await_callback(StartWork<T> start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [](auto handler, StartWork<T> start) {
        using Handler = decltype(handler);
        using Work = std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                               boost::asio::execution::outstanding_work.tracked))>;
        // The handler before the work in reverse order of destruction, as in `finish`.
        struct State {
          std::mutex mutex;
          std::optional<Work> work;
          std::optional<Handler> handler;
          std::function<void()> abandon;
          bool abandoned = false;
        };
        auto state = std::make_shared<State>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        state->work.emplace(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                boost::asio::execution::outstanding_work.tracked));
        state->handler.emplace(std::move(handler));

        auto finish = [state](std::optional<T> value) {
          // Declared first, so dropped last: only after this thread's other copies of the
          // executor are gone may the context run out of work and end.
          std::optional<Work> work;
          std::optional<Handler> h;
          {
            std::lock_guard lock(state->mutex);
            if (!state->handler) return;
            h.emplace(std::move(*state->handler));
            state->handler.reset();
            work.emplace(std::move(*state->work));
            state->work.reset();
          }
          auto executor = boost::asio::get_associated_executor(*h);
          boost::asio::post(executor, [h = std::move(*h), value = std::move(value)]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(value));
          });
        };

        if (slot.is_connected()) {
          slot.assign([state, finish](boost::asio::cancellation_type) {
            finish(std::nullopt);
            std::function<void()> abandon;
            {
              std::lock_guard lock(state->mutex);
              state->abandoned = true;
              abandon.swap(state->abandon);
            }
            if (abandon) abandon();
          });
        }
        auto abandon = start([finish](T value) { finish(std::optional<T>(std::move(value))); });
        bool run_now = false;
        {
          std::lock_guard lock(state->mutex);
          if (state->abandoned) {
            run_now = true;
          } else {
            state->abandon = std::move(abandon);
          }
        }
        if (run_now && abandon) abandon();
      },
      boost::asio::use_awaitable, std::move(start));
}

}  // namespace vellmor::ble::detail
