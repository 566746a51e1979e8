#include "connection_workers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"

namespace vellmor::modbus {
namespace {

constexpr std::string_view kTarget = "vellmor_modbus::server";
// Ready connections one thread takes per wait; those it does not serve at once are queued for any
// free thread. Fewer measured slower under load, as the threads then meet in epoll more often.
constexpr int kEventsPerWait = 16;
// How long one thread at a time polls for ready connections before it sleeps. A thread that
// sleeps leaves its core to halt: the client's next request then pays for waking it, and waits
// while the core comes back.
constexpr std::chrono::microseconds kPollFor{50};
// Replies gathered before a send: pipelined requests that arrive together leave in one send.
constexpr std::size_t kReplyBytes = 16 * kMaxFrameBytes;

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::int64_t ticks(std::chrono::steady_clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

struct ConnectionWorkers::Connection {
  int fd = -1;
  boost::asio::ip::address address;
  RequestFramer framer;
  std::array<std::uint8_t, kReplyBytes> replies{};
  std::size_t reply_size = 0;
  std::size_t reply_sent = 0;
  // Read by the sweeper while a worker serves the connection.
  std::atomic<std::int64_t> last_request{0};
  std::atomic<std::int64_t> write_deadline{0};  // 0: no reply waiting on the client
  std::atomic<Verdict> verdict{Verdict::None};
  // Which thread serves it: events come edge-triggered to any thread, and the one that finds it
  // idle serves it; one that finds it busy leaves word to look again.
  std::atomic<Claim> claim{Claim::Closed};
  // The client has closed or failed: a short read no longer means nothing more is to come.
  std::atomic<bool> peer_closed{false};
};

expected<std::unique_ptr<ConnectionWorkers>, std::string> ConnectionWorkers::start(
    Settings settings, std::shared_ptr<const RegisterTable> table, std::shared_ptr<ConnectionLimiter> limiter) {
  std::unique_ptr<ConnectionWorkers> workers(new ConnectionWorkers(settings, std::move(table), std::move(limiter)));
  if (workers->epoll_fd_ < 0 || workers->stop_fd_ < 0) return make_unexpected(errno_text(errno));
  epoll_event stop{};
  stop.events = EPOLLIN;  // level-triggered: once written it wakes every thread in turn
  stop.data.ptr = nullptr;
  if (::epoll_ctl(workers->epoll_fd_, EPOLL_CTL_ADD, workers->stop_fd_, &stop) != 0) {
    return make_unexpected(errno_text(errno));
  }
  try {
    for (unsigned i = 0; i < std::max(1U, settings.threads); ++i) {
      workers->threads_.emplace_back([raw = workers.get()] { raw->work(); });
    }
    workers->sweeper_ = std::thread([raw = workers.get()] { raw->sweep_until_stopped(); });
  } catch (const std::system_error& failure) {
    return make_unexpected(std::string(failure.what()));  // the destructor joins those started
  }
  return workers;
}

ConnectionWorkers::ConnectionWorkers(Settings settings, std::shared_ptr<const RegisterTable> table,
                                     std::shared_ptr<ConnectionLimiter> limiter)
    : settings_(settings),
      table_(std::move(table)),
      limiter_(std::move(limiter)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionWorkers::~ConnectionWorkers() {
  {
    std::lock_guard lock(sweep_mutex_);
    stopping_ = true;
  }
  sweep_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
  }
  for (auto& thread : threads_) thread.join();
  for (Connection* connection : live_) {
    limiter_->release(connection->address);
    ::close(connection->fd);
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void ConnectionWorkers::add(int fd, const boost::asio::ip::address& address) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Replies go out whole in one segment each; without this, a client that sends its requests
  // back to back would see every second reply held for its delayed acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection* connection = nullptr;
  {
    std::lock_guard lock(connections_mutex_);
    if (free_.empty()) {
      slots_.push_back(std::make_unique<Connection>());
      free_.push_back(slots_.back().get());
    }
    connection = free_.back();
    free_.pop_back();
  }
  // A slot is reused, never freed while the threads run: an event taken just before its last
  // connection closed finds it closed, or serves the next one for nothing.
  connection->fd = fd;
  connection->address = address;
  connection->framer = RequestFramer();
  connection->reply_size = 0;
  connection->reply_sent = 0;
  connection->last_request = ticks(Clock::now());
  connection->write_deadline = 0;
  connection->verdict = Verdict::None;
  connection->peer_closed = false;
  {
    std::lock_guard lock(connections_mutex_);
    live_.insert(connection);
  }
  connection->claim.store(Claim::Idle, std::memory_order_release);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    log::debug(kTarget, fmt::format("Modbus TCP connection setup error: {}", errno_text(errno)));
    // A thread that took a stale event for the slot may be looking at it; it lets go at once.
    for (Claim idle = Claim::Idle; !connection->claim.compare_exchange_weak(idle, Claim::Busy); idle = Claim::Idle) {
      std::this_thread::yield();
    }
    close(*connection);
  }
}

void ConnectionWorkers::work() {
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    if (const auto queued = next_queued()) {
      take(*queued->connection, queued->events);
      continue;
    }
    const int count = wait_for_events(events);
    if (count < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, fmt::format("Modbus TCP connection thread stopped: {}", errno_text(errno)));
      return;
    }
    const std::span<const epoll_event> ready(events.data(), static_cast<std::size_t>(std::max(count, 0)));
    if (ready.empty()) continue;
    for (const auto& event : ready) {
      if (event.data.ptr == nullptr) return;  // stopping; the destructor closes every connection
    }
    if (ready.size() > 1) {
      // This thread comes back for them itself once it has served the first, unless another
      // thread has taken them by then.
      std::lock_guard lock(queue_mutex_);
      for (const auto& event : ready.subspan(1)) {
        queue_.push_back({static_cast<Connection*>(event.data.ptr), event.events});
      }
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    take(*static_cast<Connection*>(ready[0].data.ptr), ready[0].events);
  }
}

std::optional<ConnectionWorkers::Ready> ConnectionWorkers::next_queued() {
  if (queued_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  const Ready next = queue_.front();
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return next;
}

int ConnectionWorkers::wait_for_events(std::span<epoll_event> events) {
  const int most = static_cast<int>(events.size());
  bool polling = false;
  if (!polling_.load(std::memory_order_relaxed) && polling_.compare_exchange_strong(polling, true)) {
    int count = 0;
    const auto until = Clock::now() + kPollFor;
    // Connections another thread has queued come before new ones.
    do {
      count = ::epoll_wait(epoll_fd_, events.data(), most, 0);
    } while (count == 0 && queued_.load(std::memory_order_relaxed) == 0 && Clock::now() < until);
    polling_.store(false, std::memory_order_relaxed);
    if (count != 0 || queued_.load(std::memory_order_relaxed) != 0) return count;
  }
  return ::epoll_wait(epoll_fd_, events.data(), most, -1);
}

void ConnectionWorkers::take(Connection& connection, std::uint32_t events) {
  // Edge-triggered, the end of the stream gets no event of its own after a read that took the
  // last bytes, so it is noted here, for the thread that serves the connection to read on.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) connection.peer_closed.store(true, std::memory_order_relaxed);
  Claim seen = connection.claim.load(std::memory_order_acquire);
  for (;;) {
    if (seen == Claim::Closed || seen == Claim::Again) return;
    const Claim next = seen == Claim::Idle ? Claim::Busy : Claim::Again;
    if (connection.claim.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) {
      if (next == Claim::Again) return;  // its thread looks once more before letting it go
      break;
    }
  }
  for (;;) {
    if (!serve(connection)) return;
    Claim busy = Claim::Busy;
    if (connection.claim.compare_exchange_strong(busy, Claim::Idle, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
      return;
    }
    connection.claim.store(Claim::Busy, std::memory_order_relaxed);
  }
}

// One ready connection, in the hands of this thread alone.
bool ConnectionWorkers::serve(Connection& connection) {
  if (connection.verdict.load() != Verdict::None) return close(connection), false;
  // A reply the client had not taken comes first: nothing more is read until it has.
  Flushed state = connection.reply_sent < connection.reply_size ? flush(connection) : Flushed::Done;
  if (state == Flushed::Done) {
    if (!read_requests(connection)) return close(connection), false;
    state = flush(connection);
  }
  if (state == Flushed::Failed) return close(connection), false;
  return true;
}

ConnectionWorkers::Answered ConnectionWorkers::answer_buffered(Connection& connection) {
  for (;;) {
    if (connection.reply_size + kMaxFrameBytes > connection.replies.size()) {
      // A long burst of pipelined requests: what is gathered goes first.
      switch (flush(connection)) {
        case Flushed::Failed:
          return Answered::Close;
        case Flushed::Pending:
          return Answered::Full;
        case Flushed::Done:
          break;
      }
    }
    const auto next = connection.framer.next();
    if (next.status == RequestFramer::Status::NeedMore) return Answered::All;
    if (next.status == RequestFramer::Status::BadHeader) {
      log::debug(kTarget, "malformed MBAP header, closing connection", {{"peer", connection.address.to_string()}});
      return Answered::Close;
    }
    connection.last_request = ticks(Clock::now());
    const std::span<std::uint8_t, kMaxFrameBytes> out(connection.replies.data() + connection.reply_size,
                                                       kMaxFrameBytes);
    const std::size_t size = modbus_reply_into(next.frame, *table_, out);
    if (size == 0) {
      log::debug(kTarget, fmt::format("short Modbus TCP frame ({} bytes), ignoring", next.frame.size()));
      continue;
    }
    connection.reply_size += size;
  }
}

bool ConnectionWorkers::read_requests(Connection& connection) {
  for (;;) {
    // Requests left over from before a reply had to wait come first.
    switch (answer_buffered(connection)) {
      case Answered::Close:
        return false;
      case Answered::Full:
        return true;
      case Answered::All:
        break;
    }
    const auto space = connection.framer.space();
    const ssize_t count = ::recv(connection.fd, space.data(), space.size(), 0);
    if (count == 0) {
      // The client is done sending; what it asked before still gets its answer.
      flush(connection);
      return false;
    }
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      if (connection.verdict.load() == Verdict::None) {
        log::debug(kTarget, fmt::format("Modbus TCP read error: {}", errno_text(errno)));
      }
      return false;
    }
    connection.framer.filled(static_cast<std::size_t>(count));
    // A read that did not fill the space took everything there was; all but the end of the
    // stream, which a later event marks.
    if (static_cast<std::size_t>(count) < space.size() && !connection.peer_closed.load(std::memory_order_relaxed)) {
      return answer_buffered(connection) != Answered::Close;
    }
  }
}

ConnectionWorkers::Flushed ConnectionWorkers::flush(Connection& connection) {
  while (connection.reply_sent < connection.reply_size) {
    const ssize_t sent = ::send(connection.fd, connection.replies.data() + connection.reply_sent,
                                connection.reply_size - connection.reply_sent, MSG_NOSIGNAL);
    if (sent > 0) {
      connection.reply_sent += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only a client that stops reading gets here; the sweeper ends its wait.
      if (connection.write_deadline.load() == 0) {
        connection.write_deadline = ticks(Clock::now() + settings_.write_timeout);
      }
      return Flushed::Pending;
    }
    if (connection.verdict.load() == Verdict::None) {
      log::debug(kTarget, fmt::format("Modbus TCP write error: {}", errno_text(sent < 0 ? errno : EPIPE)));
    }
    return Flushed::Failed;
  }
  connection.reply_size = 0;
  connection.reply_sent = 0;
  connection.write_deadline = 0;
  return Flushed::Done;
}

void ConnectionWorkers::close(Connection& connection) {
  switch (connection.verdict.load()) {
    case Verdict::Idle:
      // Silent clients would otherwise hold their address's places until they go away.
      log::debug(kTarget, "closing idle Modbus TCP connection",
                 {{"peer", connection.address.to_string()},
                  {"idle_ms", static_cast<std::uint64_t>(settings_.idle_timeout.count())}});
      break;
    case Verdict::WriteTimedOut:
      log::debug(kTarget, "Modbus TCP write error: timed out");
      break;
    case Verdict::None:
      break;
  }
  {
    std::lock_guard lock(connections_mutex_);
    live_.erase(&connection);
  }
  // The place is free before the client can see the close and come again.
  limiter_->release(connection.address);
  ::close(connection.fd);
  connection.claim.store(Claim::Closed, std::memory_order_release);
  std::lock_guard lock(connections_mutex_);
  free_.push_back(&connection);
}

void ConnectionWorkers::sweep_until_stopped() {
  const auto shortest = settings_.idle_timeout > std::chrono::milliseconds::zero()
                            ? std::min(settings_.idle_timeout, settings_.write_timeout)
                            : settings_.write_timeout;
  // Time-outs are seconds in practice; a tenth of the shortest keeps them close to exact.
  const auto period = std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(500));
  std::unique_lock lock(sweep_mutex_);
  while (!sweep_wake_.wait_for(lock, period, [this] { return stopping_; })) {
    const auto now = ticks(Clock::now());
    const auto idle_ticks = std::chrono::duration_cast<Clock::duration>(settings_.idle_timeout).count();
    std::lock_guard connections(connections_mutex_);
    for (Connection* connection : live_) {
      if (connection->verdict.load() != Verdict::None) continue;
      Verdict verdict = Verdict::None;
      if (const auto deadline = connection->write_deadline.load(); deadline != 0 && now >= deadline) {
        verdict = Verdict::WriteTimedOut;
      } else if (idle_ticks > 0 && now - connection->last_request.load() >= idle_ticks) {
        verdict = Verdict::Idle;
      }
      if (verdict == Verdict::None) continue;
      connection->verdict = verdict;
      // Wakes the connection's wait, or ends the reads and sends of the thread serving it.
      ::shutdown(connection->fd, SHUT_RDWR);
    }
  }
}

}  // namespace vellmor::modbus
