// Transfers on the caller's event loop: one curl multi handle per execution context, driven by
// its reactor through curl's socket and timer callbacks, all on one strand of that context.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client_impl.hpp"

namespace vellmor::http::detail {

namespace asio = boost::asio;

class CurlLoop;

struct LoopJob {
  std::shared_ptr<HttpClient::Impl> client;
  Prepared prepared;
  std::unique_ptr<LoopCompletion> completion;
  CURL* handle = nullptr;
  std::atomic<CurlLoop*> loop{nullptr};
  // Only touched on the loop's strand.
  bool active = false;  // in the multi handle
  bool queued = false;  // waiting for a turn of its client
};

namespace {

// The context's own executor under the caller's (a strand of it, say), for the loop's I/O
// objects; none for an executor of another kind.
asio::any_io_executor loop_executor_of(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  using PoolExecutor = asio::thread_pool::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return *io;
  if (const auto* pool = executor.target<PoolExecutor>()) return *pool;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<PoolExecutor>>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return loop_executor_of(strand->get_inner_executor());
  }
  return {};
}

constexpr int want_in = CURL_POLL_IN;
constexpr int want_out = CURL_POLL_OUT;

}  // namespace

class CurlLoop final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Made only through make_service, with the context's executor; use_service finds it then.
  explicit CurlLoop(asio::execution_context& context) : CurlLoop(context, refuse()) {}
  CurlLoop(asio::execution_context& context, asio::any_io_executor executor)
      : asio::execution_context::service(context),
        executor_(std::move(executor)),
        strand_(executor_),
        timer_(executor_),
        multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Connections kept open between transfers, whatever number of transfers is running.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
  }
  ~CurlLoop() override { close_all(); }
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  void start(std::shared_ptr<LoopJob> job) {
    job->loop.store(this);
    asio::dispatch(strand_, [this, job = std::move(job)]() mutable { add(std::move(job)); });
  }

  void cancel(std::weak_ptr<LoopJob> job) {
    asio::post(strand_, [this, job = std::move(job)] {
      auto locked = job.lock();
      if (locked && locked->queued) {
        auto& waiting = turns_[locked->client.get()].waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), locked), waiting.end());
        end(*locked, cancelled());
        return;
      }
      if (!locked || !locked->active) return;
      jobs_.erase(locked->handle);
      curl_multi_remove_handle(multi_, locked->handle);
      end(*locked, cancelled());
    });
  }

 private:
  // A socket curl watches. Those it opened through us are ours to close; any other (its
  // resolver's wake-up pair) is watched through a duplicate, so that closing ours never closes
  // curl's.
  struct Watch {
    Watch(const asio::any_io_executor& executor, int fd, bool owned) : descriptor(executor, fd), owned(owned) {}
    asio::posix::stream_descriptor descriptor;
    bool owned;
    int wanted = 0;
    bool waiting_in = false;
    bool waiting_out = false;
    bool probing = false;  // an action for a ready socket is posted
  };

  static Result cancelled() { return make_unexpected(client_error(ClientError::Kind::Cancelled, "request cancelled")); }

  static asio::any_io_executor refuse() { throw std::logic_error("the HTTP client's loop is made with its executor"); }

  void shutdown() override { close_all(); }

  // The jobs' handlers are dropped unrun, as the context drops its own pending operations.
  void close_all() {
    shut_down_ = true;
    ++timer_generation_;
    for (auto& [handle, job] : jobs_) {
      curl_multi_remove_handle(multi_, handle);
      job->active = false;
      job->client->release(handle);
      job->handle = nullptr;
    }
    jobs_.clear();
    turns_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the idle connections through close_socket
    multi_ = nullptr;
    boost::system::error_code ignored;
    for (auto& [fd, watch] : watches_) watch->descriptor.close(ignored);
    watches_.clear();
    timer_.cancel(ignored);
  }

  void add(std::shared_ptr<LoopJob> job) {
    if (shut_down_) return;
    if (multi_ == nullptr) {
      end(*job, make_unexpected(client_error(ClientError::Kind::Setup, "cannot create a curl multi handle")));
      return;
    }
    // As many of a client's transfers at once as it would have workers; the rest wait their turn,
    // so that a burst of requests reuses a few open connections instead of opening one each.
    const auto turns = turns_.find(job->client.get());
    if (turns != turns_.end() && turns->second.running >= turns_allowed(*job)) {
      job->queued = true;
      turns->second.waiting.push_back(std::move(job));
      return;
    }
    run(std::move(job));
  }

  static unsigned turns_allowed(const LoopJob& job) { return std::max(1U, job.client->options.workers); }

  void run(std::shared_ptr<LoopJob> job) {
    // Cancelled before its turn, while its cancellation is still on the way here.
    if (job->prepared.cancelled.load()) {
      end(*job, cancelled());
      return;
    }
    CURL* handle = job->handle;
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::open_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::close_socket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
    jobs_.emplace(handle, job);
    if (const CURLMcode code = curl_multi_add_handle(multi_, handle); code != CURLM_OK) {
      jobs_.erase(handle);
      end(*job, make_unexpected(client_error(ClientError::Kind::Setup,
                                             std::string("cannot start the transfer: ") + curl_multi_strerror(code))));
      return;
    }
    job->active = true;
    ++turns_[job->client.get()].running;
  }

  // The handle is out of the multi handle: it goes back to its client, the result to the caller,
  // and the client's next waiting transfer gets its turn.
  void end(LoopJob& job, Result result) {
    const bool was_running = job.active;
    job.active = false;
    job.queued = false;
    if (job.handle != nullptr) job.client->release(job.handle);
    job.handle = nullptr;
    auto completion = std::move(job.completion);
    if (completion) completion->complete(std::move(result));
    if (was_running) next_turn(job.client.get());
    // No transfer left: no time-out of curl's can matter, and a pending wait would keep the
    // context running.
    if (jobs_.empty()) stop_timer();
  }

  void next_turn(const HttpClient::Impl* client) {
    const auto found = turns_.find(client);
    if (found == turns_.end()) return;
    auto& turns = found->second;
    --turns.running;
    while (!turns.waiting.empty() && turns.running < turns_allowed(*turns.waiting.front())) {
      auto next = std::move(turns.waiting.front());
      turns.waiting.pop_front();
      next->queued = false;
      run(std::move(next));
    }
    if (turns.running == 0 && turns.waiting.empty()) turns_.erase(found);
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode code = message->data.result;
      auto found = jobs_.find(handle);
      if (found == jobs_.end()) continue;
      auto job = std::move(found->second);
      jobs_.erase(found);
      curl_multi_remove_handle(multi_, handle);
      Result result = [&]() -> Result {
        try {
          return job->client->finish(handle, code, job->prepared);
        } catch (const std::exception& failure) {
          return make_unexpected(client_error(ClientError::Kind::Setup, failure.what()));
        }
      }();
      end(*job, std::move(result));
    }
  }

  void act(curl_socket_t fd, int events) {
    if (shut_down_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_done();
  }

  // Waits for what curl wants of the socket. The reactor reports a change of readiness once, and
  // curl reads or writes one buffer per call: a socket that is ready already (bytes left after
  // curl's read, or an answer that came while only writing was watched) would never be reported
  // again, so a zero-time poll acts on it at once. The waits stay queued: acting twice on a ready
  // socket costs curl one read that finds nothing.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    wait(fd, watch, want_in);
    wait(fd, watch, want_out);
    const int wanted = watch->wanted & (want_in | want_out);
    if (wanted == 0 || watch->probing) return;
    pollfd probe{watch->descriptor.native_handle(),
                 static_cast<short>(((wanted & want_in) != 0 ? POLLIN : 0) | ((wanted & want_out) != 0 ? POLLOUT : 0)), 0};
    if (::poll(&probe, 1, 0) <= 0) return;
    int now = 0;
    if ((probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0) now |= wanted & want_in;
    if ((probe.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) now |= wanted & want_out;
    if (now == 0) return;
    watch->probing = true;
    asio::post(strand_, [this, fd, watch, now] {
      watch->probing = false;
      ready(fd, watch, now, {});
    });
  }

  // One wait per direction that curl wants and nobody waits for yet.
  void wait(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int direction) {
    bool& waiting = direction == want_in ? watch->waiting_in : watch->waiting_out;
    if ((watch->wanted & direction) == 0 || waiting) return;
    waiting = true;
    const auto type =
        direction == want_in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
    watch->descriptor.async_wait(type, asio::bind_executor(strand_, [this, fd, watch, direction](boost::system::error_code ec) {
                                   (direction == want_in ? watch->waiting_in : watch->waiting_out) = false;
                                   ready(fd, watch, direction, ec);
                                 }));
  }

  void ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int which, boost::system::error_code ec) {
    if (shut_down_) return;
    const auto found = watches_.find(fd);
    if (found == watches_.end() || found->second != watch) return;  // closed, or the number reused
    if (ec == asio::error::operation_aborted) {
      // Cancelled when curl let go of the socket; it may have asked for it again since.
      arm(fd, watch);
      return;
    }
    const int wanted = which & watch->wanted;
    if (wanted == 0) return;
    int events = ((wanted & want_in) != 0 ? CURL_CSELECT_IN : 0) | ((wanted & want_out) != 0 ? CURL_CSELECT_OUT : 0);
    if (ec) events |= CURL_CSELECT_ERR;
    act(fd, events);
    // curl tells only of changes: what it still wants is waited for again.
    const auto still = watches_.find(fd);
    if (still != watches_.end() && still->second == watch) arm(fd, watch);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& self = *static_cast<CurlLoop*>(user);
    auto found = self.watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == self.watches_.end()) return 0;
      auto& watch = *found->second;
      watch.wanted = 0;
      boost::system::error_code ignored;
      // A duplicate is closed now; a socket of ours stays open for curl to reuse or close.
      if (!watch.owned) {
        watch.descriptor.close(ignored);
        self.watches_.erase(found);
      } else if (watch.waiting_in || watch.waiting_out) {
        watch.descriptor.cancel(ignored);
      }
      return 0;
    }
    if (found == self.watches_.end()) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      try {
        found = self.watches_.emplace(fd, std::make_shared<Watch>(self.executor_, copy, false)).first;
      } catch (...) {
        ::close(copy);
        return -1;
      }
    }
    found->second->wanted = what & (want_in | want_out);
    self.arm(fd, found->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<CurlLoop*>(user);
    self.stop_timer();
    if (timeout_ms < 0) return 0;
    const auto generation = self.timer_generation_;
    // curl may not be called from inside its callbacks: the time-out runs as its own handler.
    if (timeout_ms == 0) {
      asio::post(self.strand_, [&self, generation] {
        if (generation == self.timer_generation_) self.act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self.timer_armed_ = true;
    self.timer_.async_wait(asio::bind_executor(self.strand_, [&self, generation](boost::system::error_code ec) {
      if (ec || generation != self.timer_generation_) return;
      self.timer_armed_ = false;
      self.act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  void stop_timer() {
    ++timer_generation_;
    if (!timer_armed_) return;
    timer_armed_ = false;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
  }

  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& self = *static_cast<CurlLoop*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    try {
      auto watch = std::make_shared<Watch>(self.executor_, fd, true);
      auto [at, added] = self.watches_.emplace(fd, watch);
      if (!added) {
        // A number curl closed behind a duplicate we still hold: curl counts the watch it asked
        // for as this socket's.
        boost::system::error_code ignored;
        at->second->descriptor.close(ignored);
        watch->wanted = at->second->wanted;
        at->second = watch;
        if (watch->wanted != 0) self.arm(fd, watch);
      }
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int close_socket(void* user, curl_socket_t fd) {
    auto& self = *static_cast<CurlLoop*>(user);
    const auto found = self.watches_.find(fd);
    if (found != self.watches_.end()) {
      const bool owned = found->second->owned;
      boost::system::error_code ignored;
      found->second->descriptor.close(ignored);
      self.watches_.erase(found);
      if (owned) return 0;
    }
    return ::close(fd);
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<LoopJob>> jobs_;
  struct Turns {
    unsigned running = 0;
    std::deque<std::shared_ptr<LoopJob>> waiting;
  };
  std::unordered_map<const HttpClient::Impl*, Turns> turns_;
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
  bool shut_down_ = false;
};

asio::execution_context::id CurlLoop::id;

namespace {

CurlLoop& loop_of(asio::execution_context& context, const asio::any_io_executor& executor) {
  if (asio::has_service<CurlLoop>(context)) return asio::use_service<CurlLoop>(context);
  {
    // The reactor's services first, so that they are shut down after the loop, which closes its
    // sockets and timer then.
    asio::steady_timer timer(executor);
    asio::posix::stream_descriptor descriptor(executor);
  }
  try {
    return asio::make_service<CurlLoop>(context, executor);
  } catch (const asio::service_already_exists&) {
    return asio::use_service<CurlLoop>(context);
  }
}

}  // namespace

std::shared_ptr<LoopJob> new_loop_job(std::shared_ptr<HttpClient::Impl> client, ClientRequest request,
                                      std::unique_ptr<LoopCompletion> completion) {
  auto job = std::make_shared<LoopJob>();
  job->client = std::move(client);
  job->prepared.request = std::move(request);
  job->completion = std::move(completion);
  return job;
}

void start_loop_job(const std::shared_ptr<LoopJob>& job, const asio::any_io_executor& executor) {
  const auto fail = [&](ClientError failure) {
    if (auto completion = std::move(job->completion)) completion->complete(make_unexpected(std::move(failure)));
  };
  try {
    if (auto ready = job->client->prepare(job->prepared); !ready) return fail(ready.error());
    auto base = loop_executor_of(executor);
    if (!base) return fail(client_error(ClientError::Kind::Setup, "the caller's executor has no event loop for the transfer"));
    auto& loop = loop_of(asio::query(base, asio::execution::context), base);
    job->handle = job->client->acquire();
    if (job->handle == nullptr) return fail(client_error(ClientError::Kind::Setup, "cannot create a curl handle"));
    job->client->apply(job->handle, job->prepared);
    loop.start(job);
  } catch (const std::exception& failure) {
    if (job->handle != nullptr) job->client->release(job->handle);
    job->handle = nullptr;
    fail(client_error(ClientError::Kind::Setup, failure.what()));
  }
}

void cancel_loop_job(const std::weak_ptr<LoopJob>& job) {
  auto locked = job.lock();
  if (!locked) return;
  locked->prepared.cancelled.store(true);
  if (CurlLoop* loop = locked->loop.load()) loop->cancel(job);
}

}  // namespace vellmor::http::detail
