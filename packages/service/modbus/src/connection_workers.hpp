#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sys/epoll.h>

#include <boost/asio/ip/address.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/modbus/registers.hpp"
#include "vellmor/modbus/server.hpp"

namespace vellmor::modbus {

// The accepted Modbus TCP connections, served by a few threads over one epoll set. A thread takes
// several ready connections per wait but serves only the first at once; the others go to a queue
// that every free thread takes from first, so a thread the scheduler holds back stalls only the
// connection it is serving. Each connection is served for every request it has sent, with one
// send.
class ConnectionWorkers {
 public:
  struct Settings {
    unsigned threads = 2;
    std::chrono::milliseconds write_timeout{10000};
    std::chrono::milliseconds idle_timeout{120000};  // 0: never
  };

  static expected<std::unique_ptr<ConnectionWorkers>, std::string> start(Settings settings,
                                                                          std::shared_ptr<const RegisterTable> table,
                                                                          std::shared_ptr<ConnectionLimiter> limiter);
  // Closes every connection (an answer being written when this begins is finished first) and
  // joins the threads.
  ~ConnectionWorkers();
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  // Takes over `fd`, a connection admitted for `address`; its place is released when it closes.
  void add(int fd, const boost::asio::ip::address& address);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Verdict : std::uint8_t { None, Idle, WriteTimedOut };
  enum class Claim : std::uint8_t { Idle, Busy, Again, Closed };
  struct Connection;
  struct Ready {
    Connection* connection;
    std::uint32_t events;
  };

  ConnectionWorkers(Settings settings, std::shared_ptr<const RegisterTable> table,
                    std::shared_ptr<ConnectionLimiter> limiter);
  void work();
  // The oldest ready connection that a thread took from the epoll set and has not begun.
  std::optional<Ready> next_queued();
  // Ready connections into `events`; 0 when connections were queued meanwhile; -1 on a failure,
  // with errno.
  int wait_for_events(std::span<epoll_event> events);
  // Serves `connection` unless another thread is at it, and again while events come meanwhile.
  void take(Connection& connection, std::uint32_t events);
  // False once it is closed.
  bool serve(Connection& connection);
  // Answers the requests the framer holds, into the connection's replies. Full: a reply that
  // had to make room waits on the client.
  enum class Answered { All, Full, Close };
  Answered answer_buffered(Connection& connection);
  // Reads and answers until the socket is drained or a reply waits; false: close.
  bool read_requests(Connection& connection);
  enum class Flushed { Done, Pending, Failed };
  Flushed flush(Connection& connection);
  void close(Connection& connection);
  void sweep_until_stopped();

  const Settings settings_;
  const std::shared_ptr<const RegisterTable> table_;
  const std::shared_ptr<ConnectionLimiter> limiter_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> polling_{false};  // a thread is polling before it sleeps
  std::mutex queue_mutex_;
  std::deque<Ready> queue_;
  std::atomic<std::size_t> queued_{0};  // the queue's size, looked at without the lock
  std::vector<std::thread> threads_;

  // Every slot ever used, the open connections among them (the sweeper looks at them only while
  // it holds the lock, so none closes under it) and the closed ones, for reuse.
  std::mutex connections_mutex_;
  std::vector<std::unique_ptr<Connection>> slots_;
  std::unordered_set<Connection*> live_;
  std::vector<Connection*> free_;

  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace vellmor::modbus
