#pragma once

// The channels start-up creates and hands out: the broadcast of service events, the bounded
// command channel and the shutdown flag.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_daemon/service_events.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::edge {

// Set once, seen by everyone who waits on it; setting it again changes nothing.
using ShutdownFlag = std::shared_ptr<runtime::Trigger>;
inline ShutdownFlag make_shutdown_flag() { return std::make_shared<runtime::Trigger>(); }

inline constexpr std::size_t service_event_capacity = 256;
inline constexpr std::size_t service_command_capacity = 32;

namespace detail {
struct EventChannelState;
struct EventReceiverWake;
struct CommandQueue;
}  // namespace detail

class ServiceEventReceiver;

// A sending side of the service event channel. Sends never wait: every receiver keeps its own
// place and loses the oldest events when it falls `capacity` behind. The channel closes when the
// last sender (copies included) is gone.
class ServiceEventSender {
 public:
  explicit ServiceEventSender(std::size_t capacity = service_event_capacity);
  ServiceEventSender(const ServiceEventSender& other);
  ServiceEventSender& operator=(const ServiceEventSender& other);
  ServiceEventSender(ServiceEventSender&& other) noexcept;
  ServiceEventSender& operator=(ServiceEventSender&& other) noexcept;
  ~ServiceEventSender();

  void send(ServiceEvent event) const;
  // A receiver that sees every event sent after this call.
  ServiceEventReceiver subscribe(boost::asio::any_io_executor executor) const;
  // The receivers that still exist: each one leaves when it is destroyed.
  std::size_t receiver_count() const;

 private:
  void release();
  std::shared_ptr<detail::EventChannelState> state_;
};

// What a receiver gets: an event, the number of events it lost, or the end of the channel.
struct Lagged {
  std::uint64_t skipped = 0;
};
struct ChannelClosed {};
using ReceivedEvent = std::variant<ServiceEvent, Lagged, ChannelClosed>;

class ServiceEventReceiver {
 public:
  ServiceEventReceiver(ServiceEventReceiver&&) noexcept;
  ServiceEventReceiver& operator=(ServiceEventReceiver&&) noexcept;
  ~ServiceEventReceiver();

  // Throws boost::system::system_error when cancelled.
  boost::asio::awaitable<ReceivedEvent> receive();
  // The next one when it is already there.
  std::optional<ReceivedEvent> try_receive();

 private:
  friend class ServiceEventSender;
  ServiceEventReceiver(std::shared_ptr<detail::EventChannelState> state, std::uint64_t next,
                       std::shared_ptr<detail::EventReceiverWake> wake);
  void leave();
  std::shared_ptr<detail::EventChannelState> state_;
  std::uint64_t next_ = 0;
  std::shared_ptr<detail::EventReceiverWake> wake_;
};

class CommandReceiver;

// The HTTP API's side of the command channel: a command is queued at once or refused.
class CommandSender {
 public:
  // True when queued; false when the channel is full or its receiver is gone.
  bool try_send(ServiceCommand command) const;

 private:
  friend struct CommandChannel;
  explicit CommandSender(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::CommandQueue> queue_;
};

// The BLE device service's side; dropping it closes the channel.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();

  // Throws boost::system::system_error when cancelled.
  boost::asio::awaitable<ServiceCommand> receive();
  // Completes once a command is queued, taking none; safe to race and cancel (a cancelled wait
  // loses no command). Throws boost::system::system_error when cancelled.
  boost::asio::awaitable<void> wait_ready();
  std::optional<ServiceCommand> try_receive();

 private:
  friend struct CommandChannel;
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::CommandQueue> queue_;
};

struct CommandChannel {
  static std::pair<CommandSender, CommandReceiver> make(boost::asio::any_io_executor executor,
                                                        std::size_t capacity = service_command_capacity);
};

}  // namespace vellmor::edge
