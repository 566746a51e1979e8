/*
 * Carries events from many senders to many receivers, and commands from senders to one receiver.
 * Events go into one bounded ring that receivers read at their own positions, so a slow reader
 * loses old events and is told how many, while senders do not wait. Commands sit in a bounded
 * queue that refuses more when full. In both, data lies under a mutex and a separate one-slot
 * channel only wakes the reader, which then looks at the data again.
 */
#include "vellmor/edge_daemon/channels.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::edge {

namespace asio = boost::asio;

namespace detail {

struct EventReceiverWake {
  explicit EventReceiverWake(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  // One pending wake-up is enough: the receiver looks at the whole ring when it wakes.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Shared by the senders and receivers of one event channel; the mutex guards the ring, the
// counters, the closed mark and the list.
struct EventChannelState {
  std::mutex mutex;
  std::size_t capacity = 0;
  std::deque<ServiceEvent> ring;
  std::uint64_t next_sequence = 0;  // of the next event sent; the ring holds the ones just before
  std::size_t senders = 1;
  bool closed = false;
  std::vector<std::weak_ptr<EventReceiverWake>> receivers;

  // After 10 sends into a capacity of 4 the ring holds events 6 to 9, and 10 - 4 = 6. With an
  // empty ring this equals next_sequence. Call it with the mutex held.
  std::uint64_t oldest() const { return next_sequence - ring.size(); }

  // Takes the mutex itself, so a caller must have let go of it first. Entries whose receiver is
  // gone are dropped on the way, and the shared pointers keep the others alive until they are
  // signalled.
  void wake_all() {
    std::vector<std::shared_ptr<EventReceiverWake>> awake;
    {
      std::lock_guard lock(mutex);
      std::erase_if(receivers, [&awake](const std::weak_ptr<EventReceiverWake>& weak) {
        auto wake = weak.lock();
        if (!wake) return true;
        awake.push_back(std::move(wake));
        return false;
      });
    }
    // Signalled outside the lock; a refusal because the slot is full is harmless, as that receiver
    // already has a wake-up pending.
    for (const auto& wake : awake) wake->channel.try_send(boost::system::error_code());
  }
};

// A queue with a wake-up beside it rather than a channel of commands: a wait for "something is
// queued" that loses a race (to a timer, say) then loses a wake-up, never a command.
struct CommandQueue {
  CommandQueue(asio::any_io_executor executor, std::size_t capacity) : capacity(capacity), wake(std::move(executor), 1) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<ServiceCommand> queue;
  bool closed = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

}  // namespace detail

ServiceEventSender::ServiceEventSender(std::size_t capacity) : state_(std::make_shared<detail::EventChannelState>()) {
  state_->capacity = capacity;
}

// Each copy counts as a sender, since the channel closes when the count reaches zero.
ServiceEventSender::ServiceEventSender(const ServiceEventSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

ServiceEventSender& ServiceEventSender::operator=(const ServiceEventSender& other) {
  if (this != &other) {
    // The copy raises the new state's count before the old one is released, so assigning between
    // two senders of the same channel cannot close it midway.
    ServiceEventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count stays as it is: the share moves over, and the emptied source releases nothing.
ServiceEventSender::ServiceEventSender(ServiceEventSender&& other) noexcept : state_(std::move(other.state_)) {}

ServiceEventSender& ServiceEventSender::operator=(ServiceEventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ServiceEventSender::~ServiceEventSender() { release(); }

// The last sender marks the channel closed and then wakes the receivers, so that those waiting can
// see the end. The state is let go last because wake_all needs it.
void ServiceEventSender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
    if (last) state_->closed = true;
  }
  if (last) state_->wake_all();
  state_.reset();
}

// Ring and counter change under one lock, which keeps oldest() right: with capacity 4, the fifth
// send drops event 0, and 5 - 4 = 1.
void ServiceEventSender::send(ServiceEvent event) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->ring.push_back(std::move(event));
    if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
    ++state_->next_sequence;
  }
  state_->wake_all();
}

// Joining the list and reading the position happen under one lock, so the receiver starts with the
// next event sent, misses none after it and sees none from before.
ServiceEventReceiver ServiceEventSender::subscribe(asio::any_io_executor executor) const {
  auto wake = std::make_shared<detail::EventReceiverWake>(std::move(executor));
  std::lock_guard lock(state_->mutex);
  state_->receivers.push_back(wake);
  return ServiceEventReceiver(state_, state_->next_sequence, std::move(wake));
}

std::size_t ServiceEventSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers.size();
}

ServiceEventReceiver::ServiceEventReceiver(std::shared_ptr<detail::EventChannelState> state, std::uint64_t next,
                                           std::shared_ptr<detail::EventReceiverWake> wake)
    : state_(std::move(state)), next_(next), wake_(std::move(wake)) {}
ServiceEventReceiver::ServiceEventReceiver(ServiceEventReceiver&&) noexcept = default;

ServiceEventReceiver& ServiceEventReceiver::operator=(ServiceEventReceiver&& other) noexcept {
  if (this != &other) {
    // Must come first: it finds the old list entry through the pointers replaced below.
    leave();
    state_ = std::move(other.state_);
    next_ = other.next_;
    wake_ = std::move(other.wake_);
  }
  return *this;
}

ServiceEventReceiver::~ServiceEventReceiver() { leave(); }

// Taken off the list at once: with nothing being sent, the list is not pruned on its own, and
// each entry would keep its wake-up's memory.
void ServiceEventReceiver::leave() {
  if (!state_ || !wake_) return;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->receivers, [this](const std::weak_ptr<detail::EventReceiverWake>& weak) {
    const auto wake = weak.lock();
    return !wake || wake == wake_;
  });
}

// The order of the checks matters: lag first, then a stored event, then the end, so events left in
// the ring are still delivered after the last sender has gone.
std::optional<ReceivedEvent> ServiceEventReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (next_ < state_->oldest()) {
    // A receiver at 3 when the oldest event is 6 is told of 3 skipped and goes on at 6.
    const auto skipped = state_->oldest() - next_;
    next_ = state_->oldest();
    return ReceivedEvent(Lagged{skipped});
  }
  if (next_ < state_->next_sequence) {
    const auto& event = state_->ring[static_cast<std::size_t>(next_ - state_->oldest())];
    ++next_;
    return ReceivedEvent(event);
  }
  if (state_->closed) return ReceivedEvent(ChannelClosed{});
  return std::nullopt;
}

asio::awaitable<ReceivedEvent> ServiceEventReceiver::receive() {
  for (;;) {
    if (auto received = try_receive()) co_return std::move(*received);
    // A send between the look above and this wait leaves its wake-up in the channel.
    co_await wake_->channel.async_receive(asio::use_awaitable);
  }
}

// False when the queue is full or the receiver is gone; the command is then dropped.
bool CommandSender::try_send(ServiceCommand command) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed || queue_->queue.size() >= queue_->capacity) return false;
    queue_->queue.push_back(std::move(command));
  }
  queue_->wake.try_send(boost::system::error_code());
  return true;
}

// Closing under the lock makes later sends fail, and commands not yet taken are discarded. A
// moved-from receiver has no queue to close.
CommandReceiver::~CommandReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  queue_->queue.clear();
}

asio::awaitable<ServiceCommand> CommandReceiver::receive() {
  for (;;) {
    if (auto command = try_receive()) co_return std::move(*command);
    co_await queue_->wake.async_receive(asio::use_awaitable);
  }
}

// Leaves the command in the queue. It may use up the wake-up, which does no harm, because
// receive() looks at the queue before it waits.
asio::awaitable<void> CommandReceiver::wait_ready() {
  for (;;) {
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->queue.empty()) co_return;
    }
    // A send between the look above and this wait leaves its wake-up in the channel.
    co_await queue_->wake.async_receive(asio::use_awaitable);
  }
}

std::optional<ServiceCommand> CommandReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->queue.empty()) return std::nullopt;
  auto command = std::move(queue_->queue.front());
  queue_->queue.pop_front();
  return command;
}

std::pair<CommandSender, CommandReceiver> CommandChannel::make(asio::any_io_executor executor, std::size_t capacity) {
  auto queue = std::make_shared<detail::CommandQueue>(std::move(executor), capacity);
  return {CommandSender(queue), CommandReceiver(queue)};
}

}  // namespace vellmor::edge
