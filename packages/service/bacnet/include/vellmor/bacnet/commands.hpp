#pragma once

// Writes on controller outputs, forwarded one at a time to the time-series API's command route.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bacnet_stack/config.hpp"
#include "vellmor/bacnet_stack/server_settings.hpp"
#include "vellmor/bridge_core/bounded_queue.hpp"

namespace vellmor::bacnet {

inline constexpr std::size_t kCommandQueueCapacity = 128;

using CommandQueue = bridge_core::BoundedQueue<WritePropertyCommand>;

// The server's side of the queue: a command that finds the queue full or closed is refused.
class QueueCommandSink final : public CommandSink {
 public:
  explicit QueueCommandSink(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  bool offer(WritePropertyCommand command) override { return queue_->try_push(std::move(command)); }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

// The endpoint URL without its trailing slashes.
std::string command_endpoint_url(std::string_view endpoint_url);

// The POST body: device_id, source, command {type, payload {ch[, value]}}, bacnet {object_type,
// instance, value}; compact, floats in their shortest 32-bit form, non-finite ones as null.
std::string command_request_body(const WritePropertyCommand& command, std::string_view source);

// The verdict on a 2xx reply's body: nothing for acceptance (success and accepted both true,
// accepted at the top or in `data`), else the rejection text.
std::optional<std::string> command_reply_rejection(std::string_view body);

struct CommandWorkerOptions {
  // Bounded by the whole-request limit of commands.timeout_secs as well.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// Takes commands from the queue until it is closed and empty, posts each and answers it. The
// caller races it against the shutdown; a command in flight then goes unanswered, which the
// server counts as a lost reply.
boost::asio::awaitable<void> run_command_worker(CommandConfig config, std::shared_ptr<CommandQueue> queue,
                                                CommandWorkerOptions options = {});

}  // namespace vellmor::bacnet
