#include "vellmor/runtime/own_strand.hpp"

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::runtime {

namespace {

using OwnStrand = boost::asio::strand<boost::asio::any_io_executor>;

// Starts the coroutine on a strand of its own and completes the caller's handler with its end.
// The caller's cancellation is forwarded to the strand through a signal that every forward in
// flight shares: co_spawn's own forward (Boost 1.81) keeps a bare pointer to a signal that is
// freed as soon as the coroutine completes, so a cancellation arriving as the coroutine ended
// wrote to freed memory.
struct LaunchOnOwnStrand {
  template <class Handler>
  void operator()(Handler handler, boost::asio::awaitable<void> op) const {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    OwnStrand strand = boost::asio::make_strand(work.get_executor());
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, signal](boost::asio::cancellation_type type) {
        boost::asio::dispatch(strand, [signal, type] { signal->emit(type); });
      });
    }
    auto done = [handler = std::move(handler), work = std::move(work), signal](std::exception_ptr error) mutable {
      // Back on the caller's executor, where its slot may be touched, before the handler runs.
      auto caller = work.get_executor();
      boost::asio::dispatch(caller, [handler = std::move(handler), work = std::move(work), error]() mutable {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(error);
      });
    };
    auto& own_signal = *signal;
    boost::asio::co_spawn(strand, std::move(op), boost::asio::bind_cancellation_slot(own_signal.slot(), std::move(done)));
  }
};

}  // namespace

boost::asio::awaitable<void> on_own_strand(boost::asio::awaitable<void> op) {
  // An exception of `op` is rethrown in the caller by the awaitable's completion.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      LaunchOnOwnStrand{}, boost::asio::use_awaitable, std::move(op));
}

}  // namespace vellmor::runtime
