#include "vellmor/runtime/event_loops.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vellmor::runtime {

namespace asio = boost::asio;

struct EventLoops::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

EventLoops::EventLoops(unsigned count) {
  for (unsigned i = 0; i < std::max(1U, count); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([&io = loop->io] { io.run(); });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop->io.stop();
  for (auto& loop : loops_) loop->thread.join();
}

std::vector<asio::any_io_executor> EventLoops::executors() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& loop : loops_) executors.emplace_back(loop->io.get_executor());
  return executors;
}

}  // namespace vellmor::runtime
