#include "vellmor/runtime/detail/wait_list.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace vellmor::runtime::detail {

WaitList::~WaitList() {
  // Like a destroyed timer, a destroyed notification does not leave its waiters hanging.
  complete_all(take_all(), boost::asio::error::operation_aborted);
}

void WaitList::add(WaitHandler handler) {
  const std::uint64_t id = next_id_++;
  auto slot = handler->cancellation_slot();
  if (slot.is_connected()) {
    // The hook keeps the list alive: the slot may outlive the object that owns the list. It stays
    // in the slot once fire() or take_all() has taken the waiter, and then finds nothing. Only the
    // slot's owner clears it (an awaitable does on completion): clearing it from the firing
    // thread would race the owner's own use of the slot.
    slot.assign([self = shared_from_this(), id](boost::asio::cancellation_type) { self->cancel(id); });
  }
  waiters_.emplace_back(id, std::move(handler));
}

std::vector<WaitHandler> WaitList::take_all() {
  std::vector<WaitHandler> out;
  out.reserve(waiters_.size());
  for (auto& entry : waiters_) out.push_back(std::move(entry.second));
  waiters_.clear();
  return out;
}

void WaitList::cancel(std::uint64_t id) {
  WaitHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& e) { return e.first == id; });
    // Already completed: the hook outlived its waiter, nothing to do.
    if (it == waiters_.end()) return;
    handler = std::move(it->second);
    waiters_.erase(it);
  }
  complete(std::move(handler), boost::asio::error::operation_aborted);
}

void WaitList::complete_all(std::vector<WaitHandler> handlers, boost::system::error_code ec) {
  for (auto& handler : handlers) complete(std::move(handler), ec);
}

}  // namespace vellmor::runtime::detail
