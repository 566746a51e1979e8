#include "vellmor/bacnet_stack/server.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/bacnet_stack/dispatch.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kServerTarget = "vellmor_bacnet_stack::server";
constexpr std::size_t kReceiveBuffer = 1500;
// Datagrams handled for each turn of the strand.
constexpr std::size_t kReceiveBatch = 64;
// Writes held behind a busy output, over all outputs: as many as the command queue holds.
constexpr std::size_t kMaxWaitingWrites = 128;

udp::endpoint to_endpoint(const UdpSource& s) {
  if (s.address.v6) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(s.address.octets.begin(), s.address.octets.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), s.port};
  }
  return {asio::ip::address_v4({s.address.octets[0], s.address.octets[1], s.address.octets[2], s.address.octets[3]}),
          s.port};
}

UdpSource from_endpoint(const udp::endpoint& e) {
  UdpSource out;
  out.port = e.port();
  if (e.address().is_v4()) {
    const auto b = e.address().to_v4().to_bytes();
    out.address = IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    const auto b = e.address().to_v6().to_bytes();
    out.address.v6 = true;
    std::copy(b.begin(), b.end(), out.address.octets.begin());
  }
  return out;
}

// The receive batch: a buffer and a source for each datagram, as recvmmsg fills them.
struct Inbox {
  std::array<std::array<std::uint8_t, kReceiveBuffer>, kReceiveBatch> buffers{};
  std::array<udp::endpoint, kReceiveBatch> from{};
  std::array<iovec, kReceiveBatch> parts{};
  std::array<mmsghdr, kReceiveBatch> headers{};
};

class Server final : public BacnetServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, BacnetServerSettings settings, std::shared_ptr<SharedRegistry> registry)
      : strand_(asio::make_strand(io)),
        socket_(strand_),
        readable_(strand_),
        timer_(strand_),
        settings_(std::move(settings)),
        registry_(std::move(registry)),
        bbmd_(create_bbmd_state(settings_.bdt_entries, settings_.bbmd_enabled)),
        inbox_(std::make_unique<Inbox>()) {}

  ~Server() override {
    if (fd_ >= 0) ::close(fd_);
  }

  expected<void, std::string> bind() {
    const std::string host = settings_.ip.empty() ? "0.0.0.0" : settings_.ip;
    const std::string text = fmt::format("{}:{}", host, settings_.port);
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (!error) {
      socket_.open(address.is_v4() ? udp::v4() : udp::v6(), error);
      if (!error) socket_.bind(udp::endpoint(address, settings_.port), error);
    }
    if (error) return bind_failed(text, error.message());
    socket_.set_option(asio::socket_base::broadcast(true), error);  // a failure only costs the broadcasts
    // Room for a burst while the strand works: the kernel drops what does not fit, from any source.
    socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20), error);
    local_port_ = socket_.local_endpoint(error).port();
    if (error) local_port_ = settings_.port;
    if (auto watched = watch_alone(text); !watched) return watched;
    log::info(kServerTarget, fmt::format("BACnet/IP server listening on {}", text));
    return {};
  }

  void run() {
    const std::string advertised = settings_.ip.empty() ? advertised_address() : settings_.ip;
    log::info(kServerTarget, fmt::format("BACnet device '{}' (ID={}) on {}:{}", settings_.device_name, settings_.device_id,
                                   advertised, local_port_));
    broadcast_ = UdpSource{IpAddress::v4(255, 255, 255, 255), local_port_};
    advertised_ = UdpSource{IpAddress::parse(advertised).value_or(IpAddress::v4(0, 0, 0, 0)), local_port_};
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      const Octets i_am = encode_i_am(self->settings_.device_id, self->settings_.vendor_id);
      self->send(Outgoing{self->broadcast_, i_am});
      for (auto& relay : bbmd_relay(self->bbmd_, self->advertised_, Bytes(i_am).subspan(4), now())) {
        self->send(std::move(relay));
      }
    });
    asio::co_spawn(strand_, [self]() { return self->receive_loop(); }, asio::detached);
    asio::co_spawn(strand_, [self]() { return self->tick_loop(); }, asio::detached);
  }

  std::uint16_t local_port() const override { return local_port_; }

  void notify_changes() override {
    asio::post(strand_, [self = shared_from_this()] { self->cov_check(); });
  }

  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->readable_.close(ignored);
      if (self->fd_ >= 0) ::close(self->fd_);
      self->fd_ = -1;
      self->timer_.cancel();
    });
  }

 private:
  static MonotonicTime now() { return std::chrono::steady_clock::now(); }

  ServerState state() {
    return ServerState{settings_, registry_->registry, cov_, bbmd_, broadcast_, advertised_, &write_denials_, &busy_};
  }

  // The socket leaves the reactor, which watches instead a set of our own holding the socket only
  // while the strand waits for it: in the reactor's edge-triggered set every datagram arriving
  // while the strand reads the queue woke an idle io thread, and every send touched the set.
  expected<void, std::string> watch_alone(const std::string& text) {
    boost::system::error_code error;
    fd_ = socket_.release(error);
    if (error) return bind_failed(text, error.message());
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return bind_failed(text, std::system_category().message(errno));
    readable_.assign(set, error);
    if (error) {
      ::close(set);
      return bind_failed(text, error.message());
    }
    return {};
  }

  static unexpected<std::string> bind_failed(const std::string& text, const std::string& why) {
    const std::string message = fmt::format("failed to bind BACnet/IP to {}: {}", text, why);
    log::error(kServerTarget, message);
    return make_unexpected(message);
  }

  // While a received batch is handled its datagrams go out together after it, else at once.
  void send(Outgoing out) {
    outbox_.push_back(std::move(out));
    if (!gathering_) flush();
  }

  void flush() {
    const std::size_t n = outbox_.size();
    if (n == 0 || fd_ < 0) {
      outbox_.clear();
      return;
    }
    sent_to_.resize(n);
    sent_parts_.resize(n);
    sent_headers_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      sent_to_[i] = to_endpoint(outbox_[i].destination);
      sent_parts_[i] = iovec{outbox_[i].datagram.data(), outbox_[i].datagram.size()};
      auto& header = sent_headers_[i].msg_hdr;
      header = msghdr{};
      header.msg_name = sent_to_[i].data();
      header.msg_namelen = static_cast<socklen_t>(sent_to_[i].size());
      header.msg_iov = &sent_parts_[i];
      header.msg_iovlen = 1;
    }
    // Send errors are not the peer's business: a datagram the socket refuses is skipped and the
    // next one goes on. The socket blocks, so a full send buffer waits for room.
    for (std::size_t i = 0; i < n;) {
      const int sent = ::sendmmsg(fd_, sent_headers_.data() + i, static_cast<unsigned>(n - i), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      i += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
    outbox_.clear();
  }

  asio::awaitable<void> receive_loop() {
    while (!stopped_) {
      // What is queued is read here, without a round through the reactor and the strand for each
      // datagram; a bounded batch, so that the strand's other work keeps its turn.
      std::size_t handled = 0;
      for (;;) {
        const std::size_t got = receive_queued(kReceiveBatch - handled);
        gathering_ = true;
        for (std::size_t i = 0; i < got && !stopped_; ++i) {
          const auto& header = inbox_->headers[i];
          auto& from = inbox_->from[i];
          from.resize(header.msg_hdr.msg_namelen);
          handle(Bytes(inbox_->buffers[i].data(), header.msg_len), from_endpoint(from));
        }
        gathering_ = false;
        flush();
        handled += got;
        if (got == 0 || handled == kReceiveBatch || stopped_) break;
      }
      if (stopped_) break;
      if (handled == kReceiveBatch) {
        co_await asio::post(strand_, asio::use_awaitable);
        continue;
      }
      const auto error = co_await wait_readable();
      if (stopped_) break;
      if (error) {
        if (error == asio::error::operation_aborted) break;
        log::error(kServerTarget, fmt::format("UDP recv error: {}", error.message()));
      }
    }
  }

  // Up to `most` datagrams that are waiting, without waiting for one; none when none is.
  std::size_t receive_queued(std::size_t most) {
    for (std::size_t i = 0; i < most; ++i) {
      auto& part = inbox_->parts[i];
      part.iov_base = inbox_->buffers[i].data();
      part.iov_len = kReceiveBuffer;
      auto& header = inbox_->headers[i].msg_hdr;
      header = msghdr{};
      header.msg_name = inbox_->from[i].data();
      header.msg_namelen = static_cast<socklen_t>(inbox_->from[i].capacity());
      header.msg_iov = &part;
      header.msg_iovlen = 1;
    }
    for (;;) {
      const int n = ::recvmmsg(fd_, inbox_->headers.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log::error(kServerTarget, fmt::format("UDP recv error: {}", std::system_category().message(errno)));
      }
      return 0;
    }
  }

  // Waits until the socket has a datagram. The reactor watches the set edge-triggered and drops a
  // readiness it sees while nothing waits, so the wait is queued before the socket joins the set:
  // a datagram that came after the last read makes the set ready as the socket joins, and the
  // queued wait hears of it.
  asio::awaitable<boost::system::error_code> wait_readable() {
    boost::system::error_code error;
    boost::system::error_code joined;
    auto token = asio::redirect_error(asio::use_awaitable, error);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &joined](auto handler) {
          readable_.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
          joined = watch(EPOLL_CTL_ADD);
          if (joined) readable_.cancel();
        },
        token);
    if (joined) co_return joined;
    if (!stopped_) watch(EPOLL_CTL_DEL);
    co_return error;
  }

  // Puts the socket into the watching set (a datagram already queued makes the set readable at
  // once) or takes it out.
  boost::system::error_code watch(int operation) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    if (::epoll_ctl(readable_.native_handle(), operation, fd_, &interest) == 0) return {};
    // Already in the set (a wait that ended before its removal): watched all the same.
    if (operation == EPOLL_CTL_ADD && errno == EEXIST) return {};
    return {errno, boost::system::system_category()};
  }

  asio::awaitable<void> tick_loop() {
    while (!stopped_) {
      timer_.expires_after(std::chrono::seconds(1));
      boost::system::error_code error;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (stopped_) break;
      cov_check();
      auto s = state();
      flush_log_summaries(s, now());
    }
  }

  void handle(Bytes datagram, const UdpSource& source) {
    const MonotonicTime t = now();
    if (!limiter_.admit(source.address, t)) return;
    if (++accepted_ % 1000 == 0) {
      limiter_.prune(t);
      prune_foreign_devices(bbmd_, t);
    }
    Dispatched out;
    {
      std::lock_guard lock(registry_->mutex);
      auto s = state();
      out = dispatch_datagram(s, datagram, source, t);
    }
    carry_out(std::move(out));
  }

  void carry_out(Dispatched out) {
    for (auto& o : out.sends) send(std::move(o));
    if (out.waiting) hold(std::move(*out.waiting));
    if (out.pending) forward(std::move(*out.pending));
    if (out.cov_due) cov_check();
  }

  // A write on an output whose command is with the worker waits for that command's answer, so
  // that writes to one output take effect in the order they were acknowledged.
  void hold(WaitingWrite write) {
    if (waiting_count_ < kMaxWaitingWrites) {
      ++waiting_count_;
      waiting_[write.output].push_back(std::move(write));
      return;
    }
    log::warn(kServerTarget, "BACnet WriteProperty command queue failed",
              {{"object_type", write.output.first}, {"instance", write.output.second}, {"error", "queue full"}});
    PendingAnswer refused{PendingWrite{write.output.first, write.output.second, 0, std::nullopt, {}}, write.destination,
                          write.route, write.invoke_id};
    Outgoing answer;
    {
      std::lock_guard lock(registry_->mutex);
      auto s = state();
      answer = finish_pending_write(s, refused, CommandOutcome{false, "queue full"});
    }
    send(std::move(answer));
  }

  // The output's command has been answered: the writes held behind it go on, in arrival order,
  // until one of them needs a command of its own.
  void release(const OutputKey& output) {
    busy_.erase(output);
    auto held = waiting_.find(output);
    while (held != waiting_.end() && !held->second.empty() && busy_.count(output) == 0) {
      WaitingWrite next = std::move(held->second.front());
      held->second.pop_front();
      --waiting_count_;
      Dispatched out;
      {
        std::lock_guard lock(registry_->mutex);
        auto s = state();
        out = resume_write(s, next, now());
      }
      carry_out(std::move(out));
      held = waiting_.find(output);
    }
    if (held != waiting_.end() && held->second.empty()) waiting_.erase(held);
  }

  // The worker's verdict comes back on the strand; a reply that never comes is a lost command.
  void forward(PendingAnswer pending) {
    struct Once {
      std::shared_ptr<Server> server;
      PendingAnswer pending;
      std::atomic<bool> done{false};
      void finish(CommandOutcome outcome) {
        if (done.exchange(true)) return;
        asio::post(server->strand_, [server = server, pending = pending, outcome = std::move(outcome)] {
          Outgoing answer;
          {
            std::lock_guard lock(server->registry_->mutex);
            auto s = server->state();
            answer = finish_pending_write(s, pending, outcome);
          }
          server->send(std::move(answer));
          server->release({pending.write.object_type, pending.write.instance});
          server->cov_check();
        });
      }
      ~Once() {
        if (!done.load()) {
          log::warn(kServerTarget, "BACnet WriteProperty command enqueue response dropped",
                    {{"object_type", pending.write.object_type}, {"instance", pending.write.instance}});
          finish(CommandOutcome{false, "response dropped"});
        }
      }
    };
    busy_.insert({pending.write.object_type, pending.write.instance});
    auto once = std::make_shared<Once>();
    once->server = shared_from_this();
    once->pending = pending;
    WritePropertyCommand command = pending.write.command;
    command.reply = [once](CommandOutcome outcome) {
      // Only the worker's own refusal: a full queue and a lost reply have their lines already.
      if (!outcome.accepted) {
        log::warn(kServerTarget, "BACnet WriteProperty command enqueue rejected",
                  {{"object_type", once->pending.write.object_type},
                   {"instance", once->pending.write.instance},
                   {"error", outcome.reason}});
      }
      once->finish(std::move(outcome));
    };
    if (!settings_.command_sink->offer(std::move(command))) {
      log::warn(kServerTarget, "BACnet WriteProperty command queue failed",
                {{"object_type", pending.write.object_type}, {"instance", pending.write.instance}, {"error", "queue full"}});
      once->finish(CommandOutcome{false, "queue full"});
    }
  }

  void cov_check() {
    std::vector<CovNotification> due;
    {
      std::lock_guard lock(registry_->mutex);
      due = collect_cov_notifications(cov_, registry_->registry, now());
    }
    for (const auto& n : due) {
      send(Outgoing{n.subscriber, encode_cov_notification(n, ++cov_invoke_id_, settings_.device_id)});
      log::debug(kServerTarget, "sent COV notification",
                 {{"subscriber", n.subscriber.to_string()}, {"object", n.instance}, {"value", n.value}});
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket socket_;  // binds; then the socket is fd_
  asio::posix::stream_descriptor readable_;  // the set that watches fd_
  asio::steady_timer timer_;
  BacnetServerSettings settings_;
  std::shared_ptr<SharedRegistry> registry_;
  CovTable cov_;
  BbmdState bbmd_;
  WriteDenialLogs write_denials_;
  RateLimiter limiter_;
  UdpSource broadcast_;
  UdpSource advertised_;
  std::set<OutputKey> busy_;
  std::map<OutputKey, std::deque<WaitingWrite>> waiting_;
  std::size_t waiting_count_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint8_t cov_invoke_id_ = 0;
  std::unique_ptr<Inbox> inbox_;
  // The datagrams to send, and what sendmmsg reads for them.
  std::vector<Outgoing> outbox_;
  std::vector<udp::endpoint> sent_to_;
  std::vector<iovec> sent_parts_;
  std::vector<mmsghdr> sent_headers_;
  bool gathering_ = false;
  int fd_ = -1;
  std::uint16_t local_port_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::string advertised_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "0.0.0.0";
  std::string found = "0.0.0.0";
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
    found = IpAddress::v4(b[0], b[1], b[2], b[3]).to_string();
    break;
  }
  ::freeifaddrs(list);
  return found;
}

expected<std::shared_ptr<BacnetServer>, std::string> BacnetServer::start(asio::io_context& io,
                                                                        BacnetServerSettings settings,
                                                                        std::shared_ptr<SharedRegistry> registry) {
  auto server = std::make_shared<Server>(io, std::move(settings), std::move(registry));
  if (auto bound = server->bind(); !bound) return make_unexpected(std::move(bound.error()));
  server->run();
  return std::shared_ptr<BacnetServer>(server);
}

}  // namespace vellmor::bacnet
