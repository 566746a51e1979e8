#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace vellmor::runtime {

// Event loops of their own, one thread each, for connections whose requests are a few
// microseconds of work: handing every completion between the threads of a shared pool costs
// more than the work, so a connection stays on one loop instead. Stopped and joined on
// destruction.
class EventLoops {
 public:
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::vector<boost::asio::any_io_executor> executors() const;

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace vellmor::runtime
