/*
 * Runs Redis commands for coroutines over a hiredis async context that is rebuilt when it breaks.
 * A command goes to the link's executor, where execute() makes sure a link is up, queue() hands
 * the arguments to hiredis and wait_for() sleeps until on_reply() delivers or the deadline passes.
 * The hiredis callbacks, the commands and the background reconnect cycle share link_, connecting_,
 * reconnecting_ and closed_ without a lock, so they must stay on that executor. The public methods
 * wrap this and turn a generic Reply into the type that their command gives.
 */
#include "vellmor/redis/connection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "asio_event_adapter.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::redis {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "vellmor_redis::connection";

// Copies the reply into owned memory, since hiredis frees its own reply object once the callback
// returns. Arrays are copied recursively, so an error inside an array stays an element instead of
// failing the whole command.
Reply to_reply(const redisReply& raw) {
  Reply reply;
  switch (raw.type) {
    case REDIS_REPLY_STRING:
      reply.type = ReplyType::String;
      // The length comes from hiredis, not from a terminator, so a value with zero bytes in it
      // arrives whole.
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_STATUS:
      reply.type = ReplyType::Status;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_ERROR:
      reply.type = ReplyType::Error;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.type = ReplyType::Integer;
      reply.integer = raw.integer;
      break;
    case REDIS_REPLY_ARRAY:
      reply.type = ReplyType::Array;
      reply.elements.reserve(raw.elements);
      for (std::size_t i = 0; i < raw.elements; ++i) reply.elements.push_back(to_reply(*raw.element[i]));
      break;
    default:
      // Besides a real nil, a reply type not listed above also ends up here and reads as Nil.
      reply.type = ReplyType::Nil;
      break;
  }
  return reply;
}

// Returns a copy because callers go on to free the context, or hiredis does, and errstr points
// into it. The fallback covers contexts that end without an error set, such as those freed on our
// side.
std::string context_error(const redisAsyncContext* context, std::string_view fallback) {
  if (context->err != 0 && context->errstr != nullptr && context->errstr[0] != '\0') return context->errstr;
  return std::string(fallback);
}

Error closed_error() { return Error{ErrorKind::Closed, {}}; }

// Touches ASCII letters only, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// These switch the link into a push mode whose replies no longer pair with commands.
bool changes_link_mode(std::string_view name) {
  static constexpr std::string_view refused[] = {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE",
                                                 "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR"};
  // Redis takes command names in any case, so "subscribe" has to match "SUBSCRIBE" here.
  const std::string command = upper(name);
  return std::find(std::begin(refused), std::end(refused), command) != std::end(refused);
}

}  // namespace

// Doubles the factor once per retry and stops as soon as the cap is reached, so a large retry
// number cannot overflow the delay. With the defaults, retry 1 gives 200 ms and retry 4 gives 1600
// ms; retry 5 reaches 3200 ms and is cut to 3000 ms.
std::chrono::milliseconds retry_delay(const ConnectionOptions& options, unsigned retry) {
  auto delay = options.backoff_factor;
  for (unsigned i = 0; i < retry && delay < options.max_retry_delay; ++i) delay *= 2;
  return std::min(delay, options.max_retry_delay);
}

// The shared state behind the copies of a Connection. Coroutines that use it hold a shared_ptr for
// as long as they run, so it can outlive the last Connection. A context belongs to it exactly
// while link_ or connecting_ points at it; whoever frees a context clears the pointer first.
class Connection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // On a loop the executor is used as it is; elsewhere the link takes a strand of it.
  Impl(const asio::any_io_executor& executor, bool on_loop, ConnectionInfo info, ConnectionOptions options)
      : executor_(on_loop ? executor : asio::any_io_executor(asio::make_strand(executor))),
        on_loop_(on_loop),
        info_(std::move(info)),
        options_(options),
        server_(fmt::format("{}:{}", info_.host, info_.port)),
        backoff_timer_(executor_) {}

  ~Impl() {
    // Raised before the contexts are freed, because redisAsyncFree calls on_reply for what is
    // still queued and that callback picks its error by this flag.
    closed_ = true;
    free_links();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  bool on_loop() const { return on_loop_; }
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // The loop's thread is known once the first attempt has run there.
  bool on_own_thread() const {
    // on_loop_ is tested first, so a link on a strand never counts as having a thread of its own,
    // even though first_connect() may have run on any thread.
    return on_loop_ && loop_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }

  // Callable from any thread. The work is posted rather than done here, so contexts are freed on
  // the executor and not in the middle of the caller's code; the captured pointer keeps the Impl
  // alive until shutdown() has run.
  void close_async() {
    asio::post(executor_, [self = shared_from_this()] { self->shutdown(); });
  }

  static asio::awaitable<expected<void, Error>> first_connect(std::shared_ptr<Impl> self) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // This coroutine already runs on the link's executor, which for a loop means on its single
    // thread, so the current id is the one on_own_thread() must compare with.
    if (self->on_loop_) self->loop_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    try {
      self->reconnecting_ = true;
      auto outcome = co_await self->attempt(Clock::now() + self->options_.timeout);
      self->reconnecting_ = false;
      co_return outcome;
    } catch (const std::exception& e) {
      self->reconnecting_ = false;
      co_return make_unexpected(Error{ErrorKind::Io, e.what()});
    }
  }

  // The first attempt, on the link's executor; a failed link is closed.
  static asio::awaitable<expected<std::shared_ptr<Impl>, Error>> open(std::shared_ptr<Impl> self) {
    // Spawning on executor_ moves the attempt to where the link's state may be touched; the caller
    // resumes on its own executor afterwards.
    auto outcome = co_await asio::co_spawn(self->executor_, first_connect(self), asio::use_awaitable);
    if (!outcome) {
      self->close_async();
      co_return make_unexpected(std::move(outcome.error()));
    }
    co_return self;
  }

  static asio::awaitable<expected<Reply, Error>> run(std::shared_ptr<Impl> self, std::vector<std::string> args) {
    // Every command ends within the time-out; letting a caller abandon one half-way would
    // leave its reply unpaired, so cancellation is not taken.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    try {
      co_return co_await self->execute(std::move(args));
    } catch (const std::exception& e) {
      // Exceptions, for example from a failed allocation, are turned into an Io error so that
      // callers have a single failure path.
      co_return make_unexpected(Error{ErrorKind::Io, e.what()});
    }
  }

  // A command of a link on a loop: on the loop's thread with the link up, it is queued and
  // answered right here; anything else goes through the loop as run() does.
  static asio::awaitable<expected<Reply, Error>> submit(std::shared_ptr<Impl> self, std::vector<std::string> args) {
    // The order of the tests matters: link_ and closed_ may be read on the executor only, so they
    // are looked at only after the thread check has passed. A link that is down also takes the
    // long way, which puts the reconnection attempt under run()'s disabled cancellation.
    if (!self->on_own_thread() || self->link_ == nullptr || self->closed_) {
      co_return co_await asio::co_spawn(self->executor_, run(self, std::move(args)), asio::use_awaitable);
    }
    // The caller's cancellation state is its own and stays as it is; the wait ignores it, and a
    // caller cancelled before the wait leaves its command to be answered and dropped.
    try {
      co_return co_await self->execute(std::move(args));
    } catch (const std::exception& e) {
      co_return make_unexpected(Error{ErrorKind::Io, e.what()});
    }
  }

 private:
  // A reply (or the failure of its wait) handed from a hiredis callback to the coroutine
  // waiting for it; the timer is both the wake-up call and the time-out.
  template <class T>
  struct Rendezvous {
    // The timer starts with no real expiry; wait_for() sets the deadline once somebody waits.
    explicit Rendezvous(const asio::any_io_executor& executor) : signal(executor, Clock::time_point::max()) {}

    // The value is stored before the timer is cancelled, since the waiter tells a reply from a
    // time-out by whether value is set. Cancelling only queues the waiter's completion, so the
    // coroutine does not resume inside the hiredis callback that delivers.
    void deliver(T result) {
      value = std::move(result);
      signal.cancel();
    }

    asio::steady_timer signal;
    std::optional<T> value;
  };
  using Pending = Rendezvous<expected<Reply, Error>>;

  template <class T>
  static asio::awaitable<void> wait_for(Rendezvous<T>& rendezvous, Clock::time_point deadline) {
    // A result may arrive before anyone waits, as with a command that queue() could not send or a
    // later step of the greeting. Cancelling a timer without a waiter leaves no trace, so without
    // this check the wait would last until the deadline.
    if (rendezvous.value) co_return;
    rendezvous.signal.expires_at(deadline);
    boost::system::error_code ignored;
    // Only the reply or the deadline ends the wait, whoever the waiting coroutine belongs to.
    co_await rendezvous.signal.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
  }

  std::string timeout_text() const { return fmt::format("no reply within {} ms", options_.timeout.count()); }

  // Must run on the link's executor, with the caller holding the Impl alive. Refused commands
  // return before anything is sent, so they cost no link and leave no reply to pair.
  asio::awaitable<expected<Reply, Error>> execute(std::vector<std::string> args) {
    if (args.empty()) co_return make_unexpected(Error{ErrorKind::InvalidCommand, "no command name"});
    if (changes_link_mode(args.front())) {
      co_return make_unexpected(Error{ErrorKind::InvalidCommand, upper(args.front()) + " is not supported"});
    }
    if (closed_) co_return make_unexpected(closed_error());
    // One time-out bounds the whole command, a reconnection attempt included.
    const auto deadline = Clock::now() + options_.timeout;
    if (link_ == nullptr) {
      if (reconnecting_) {
        co_return make_unexpected(Error{ErrorKind::NotConnected, "the link is down; reconnecting"});
      }
      // The last cycle gave up: this command tries once itself and, failing, starts a new one.
      reconnecting_ = true;
      // Commands that arrive during this wait find reconnecting_ set and fail with NotConnected,
      // so two commands cannot open two links at once.
      auto outcome = co_await attempt(deadline);
      reconnecting_ = false;
      if (!outcome) {
        start_reconnect();
        co_return make_unexpected(std::move(outcome.error()));
      }
      log::info(log_target, "Redis connection re-established", {{"server", server_}});
    }

    // Remembered across the wait, because link_ may be null or a newer context by then and a late
    // command must not drop a link it was not sent on.
    redisAsyncContext* link = link_;
    auto pending = queue(link, args);
    co_await wait_for(*pending, deadline);
    // Checked before closed_ and before the time-out, so a reply that came in just ahead of either
    // still reaches the caller.
    if (pending->value) co_return std::move(*pending->value);
    if (closed_) co_return make_unexpected(closed_error());
    // A silent server: drop the link so that a late reply cannot answer a later command.
    if (link_ == link) drop_link(timeout_text());
    // Dropping the link has also put an Io failure into this command's own rendezvous. It is
    // passed over here, so the command that waited too long reports Timeout while the others in
    // flight report Io.
    co_return make_unexpected(Error{ErrorKind::Timeout, timeout_text()});
  }

  // One attempt, ending by the deadline: resolve, then each address in turn.
  asio::awaitable<expected<void, Error>> attempt(Clock::time_point deadline) {
    // The deadline is shared by the resolve and all addresses: an address that never answers can
    // use up the whole time and leave none for the next.
    auto addresses = co_await resolve(deadline);
    if (!addresses) co_return make_unexpected(std::move(addresses.error()));
    Error last{ErrorKind::Io, "the host has no address"};
    for (const auto& address : *addresses) {
      if (closed_) co_return make_unexpected(closed_error());
      auto link = co_await open_link(address, deadline);
      if (link) {
        // No suspension lies between the end of the greeting and this line, so the context cannot
        // go away before link_ owns it.
        link_ = *link;
        connected_.store(true, std::memory_order_release);
        co_return expected<void, Error>{};
      }
      last = std::move(link.error());
      if (last.kind != ErrorKind::Io) break;
    }
    co_return make_unexpected(std::move(last));
  }

  // hiredis would resolve a name with a blocking getaddrinfo; Asio's resolver does it off
  // the runtime threads. The resolve may outlive the deadline; its late result is dropped.
  asio::awaitable<expected<std::vector<std::string>, Error>> resolve(Clock::time_point deadline) {
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(info_.host, ec);
    // An address literal needs no lookup and goes straight to hiredis.
    if (!ec) co_return std::vector<std::string>{literal.to_string()};

    using Outcome = expected<std::vector<std::string>, Error>;
    // Shared with the detached lookup below, which works on copies of the host, port and executor
    // and never touches the Impl. It can therefore finish after the waiter has left, or after the
    // Impl is gone.
    auto rendezvous = std::make_shared<Rendezvous<Outcome>>(executor_);
    asio::co_spawn(
        executor_,
        [rendezvous, host = info_.host, port = std::to_string(info_.port),
         executor = executor_]() -> asio::awaitable<void> {
          asio::ip::tcp::resolver resolver(executor);
          boost::system::error_code error;
          auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, error));
          if (error) {
            rendezvous->deliver(make_unexpected(Error{ErrorKind::Io, "cannot resolve the host: " + error.message()}));
            co_return;
          }
          std::vector<std::string> addresses;
          for (const auto& entry : results) {
            auto text = entry.endpoint().address().to_string();
            // The resolver can list one address more than once; repeats are skipped so a dead
            // address is not tried twice. The order of first appearance is kept.
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
              addresses.push_back(std::move(text));
            }
          }
          rendezvous->deliver(std::move(addresses));
        },
        asio::detached);
    co_await wait_for(*rendezvous, deadline);
    if (!rendezvous->value) co_return make_unexpected(Error{ErrorKind::Timeout, "resolving the host: " + timeout_text()});
    co_return std::move(*rendezvous->value);
  }

  // Connects to one address and runs the greeting: AUTH, SELECT and PING, pipelined.
  asio::awaitable<expected<redisAsyncContext*, Error>> open_link(const std::string& address,
                                                                 Clock::time_point deadline) {
    // Starts a non-blocking connect; an err set already at this point is an immediate failure.
    // Later failures come through on_connect() and the queued commands.
    redisAsyncContext* context = redisAsyncConnect(address.c_str(), info_.port);
    if (context == nullptr) co_return make_unexpected(Error{ErrorKind::Io, "cannot allocate a connection"});
    if (context->err != 0) {
      Error error{ErrorKind::Io, context_error(context, "connect failed")};
      redisAsyncFree(context);
      co_return make_unexpected(std::move(error));
    }
    // Has to come before the connect callback is set: hiredis asks for a write event at that
    // moment to notice the end of the connect, and needs the event hooks in place for it.
    if (!attach_asio_events(context, executor_)) {
      redisAsyncFree(context);
      co_return make_unexpected(Error{ErrorKind::Io, "cannot watch the socket"});
    }
    // The callbacks find the Impl through this pointer, so it is set before a command is queued.
    context->data = this;
    redisAsyncSetConnectCallback(context, &Impl::on_connect);
    redisAsyncSetDisconnectCallback(context, &Impl::on_disconnect);
    // From here on shutdown() can find and free the context while this coroutine is suspended.
    connecting_ = context;

    std::vector<std::pair<std::string_view, std::shared_ptr<Pending>>> steps;
    if (info_.password) {
      std::vector<std::string> auth{"AUTH"};
      if (!info_.username.empty()) auth.push_back(info_.username);
      auth.push_back(*info_.password);
      steps.emplace_back("AUTH", queue(context, auth));
      // hiredis has formatted the command into its own buffer by now, so overwriting this copy
      // does not change what is sent. info_ keeps the password for later attempts.
      std::fill(auth.back().begin(), auth.back().end(), '\0');
    }
    if (info_.db != 0) steps.emplace_back("SELECT", queue(context, {"SELECT", std::to_string(info_.db)}));
    steps.emplace_back("PING", queue(context, {"PING"}));

    std::optional<Error> failure;
    // Replies come back in the order of sending, so the first failing step is the one reported: a
    // refused AUTH is named as such rather than hidden behind the errors of SELECT or PING that
    // follow from it.
    for (auto& [name, pending] : steps) {
      co_await wait_for(*pending, deadline);
      if (closed_) {
        failure = closed_error();
      } else if (!pending->value) {
        failure = Error{ErrorKind::Timeout, "connecting: " + timeout_text()};
      } else if (!*pending->value) {
        failure = std::move(pending->value->error());
        if (failure->kind == ErrorKind::Server) failure->detail = fmt::format("{} failed: {}", name, failure->detail);
      }
      if (failure) break;
    }
    // connecting_ tells whether the context still exists. A callback or shutdown() clears it when
    // the context goes away, which can happen even after the last reply was delivered; returning
    // the pointer then would hand out freed memory.
    if (!failure && connecting_ != context) failure = Error{ErrorKind::Io, "the link was dropped while connecting"};
    if (failure) {
      // If the pointer was already cleared, the context has been freed or hiredis is freeing it,
      // and a second free must not happen.
      if (connecting_ == context) {
        connecting_ = nullptr;
        redisAsyncFree(context);
      }
      co_return make_unexpected(std::move(*failure));
    }
    connecting_ = nullptr;
    co_return context;
  }

  // Sends one command and returns the rendezvous for its reply. It does not suspend, so commands
  // reach hiredis in call order. A refused command comes back with its failure already filled in,
  // and its waiter returns at once.
  std::shared_ptr<Pending> queue(redisAsyncContext* context, const std::vector<std::string>& args) {
    auto pending = std::make_shared<Pending>(executor_);
    // The cache's commands have a few arguments; those point into the stack, not the heap.
    constexpr std::size_t kOnStack = 8;
    std::array<const char*, kOnStack> argv_here{};
    std::array<std::size_t, kOnStack> lengths_here{};
    std::vector<const char*> argv_heap;
    std::vector<std::size_t> lengths_heap;
    const char** argv = argv_here.data();
    std::size_t* lengths = lengths_here.data();
    // Eight arguments still fit on the stack; a ninth moves both arrays to the heap.
    if (args.size() > kOnStack) {
      argv_heap.resize(args.size());
      lengths_heap.resize(args.size());
      argv = argv_heap.data();
      lengths = lengths_heap.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Only pointers and lengths are gathered, because hiredis copies the bytes while formatting
      // the command. The strings need to live no longer than this call.
      argv[i] = args[i].data();
      lengths[i] = args[i].size();
    }
    if (redisAsyncCommandArgv(context, &Impl::on_reply, pending.get(), static_cast<int>(args.size()), argv,
                              lengths) != REDIS_OK) {
      pending->value = make_unexpected(Error{ErrorKind::Io, context_error(context, "the link is closing")});
      return pending;
    }
    // hiredis holds just a raw pointer, so this entry keeps the rendezvous alive until on_reply()
    // takes it out, even when the waiter has timed out and gone.
    in_flight_.emplace(pending.get(), pending);
    return pending;
  }

  // hiredis calls back for every queued command exactly once, with a null reply when the
  // context goes away first.
  static void on_reply(redisAsyncContext* context, void* raw, void* privdata) {
    auto* self = static_cast<Impl*>(context->data);
    if (self == nullptr) return;
    // The pointer serves as a lookup key and is not dereferenced, so a callback without an entry
    // here is simply ignored.
    const auto found = self->in_flight_.find(static_cast<Pending*>(privdata));
    if (found == self->in_flight_.end()) return;
    std::shared_ptr<Pending> pending = std::move(found->second);
    self->in_flight_.erase(found);
    if (raw == nullptr) {
      // The context is going away. closed_ separates an end the owner asked for from a broken
      // link.
      pending->deliver(self->closed_ ? make_unexpected(closed_error())
                                     : make_unexpected(Error{ErrorKind::Io, context_error(context, "the link was dropped")}));
      return;
    }
    const auto& reply = *static_cast<const redisReply*>(raw);
    if (reply.type == REDIS_REPLY_ERROR) {
      pending->deliver(make_unexpected(Error{ErrorKind::Server, std::string(reply.str, reply.len)}));
    } else {
      pending->deliver(to_reply(reply));
    }
  }

  // A failed connect: hiredis frees the context right after this call.
  static void on_connect(const redisAsyncContext* context, int status) {
    auto* self = static_cast<Impl*>(context->data);
    // Clearing the pointer keeps open_link() from freeing a context that hiredis is about to free.
    // The greeting's queued commands then fail through on_reply(), which wakes the attempt.
    if (status != REDIS_OK && self != nullptr && self->connecting_ == context) self->connecting_ = nullptr;
  }

  // Any end of an established context; hiredis frees it right after this call. Links we
  // free ourselves are no longer ours by then and are ignored here.
  static void on_disconnect(const redisAsyncContext* context, int) {
    auto* self = static_cast<Impl*>(context->data);
    if (self == nullptr) return;
    // A loss during the greeting is left to the attempt that is waiting on it; whoever started
    // that attempt decides on the next try, so no cycle begins here.
    if (self->connecting_ == context) {
      self->connecting_ = nullptr;
      return;
    }
    if (self->link_ != context) return;
    self->link_ = nullptr;
    self->connected_.store(false, std::memory_order_release);
    if (self->closed_) return;
    log::warn(log_target, "Redis connection lost",
              {{"server", self->server_}, {"error", context_error(context, "the server closed the connection")}});
    self->start_reconnect();
  }

  void drop_link(const std::string& reason) {
    // link_ is cleared before the free because redisAsyncFree can call on_disconnect(), which
    // would otherwise take this for a new loss and report it a second time.
    redisAsyncContext* link = std::exchange(link_, nullptr);
    connected_.store(false, std::memory_order_release);
    redisAsyncFree(link);  // fails the other commands in flight on it
    log::warn(log_target, "Redis connection lost", {{"server", server_}, {"error", reason}});
    start_reconnect();
  }

  void start_reconnect() {
    // With this guard at most one cycle runs at a time, and none starts after a close.
    if (closed_ || reconnecting_) return;
    reconnecting_ = true;
    asio::co_spawn(executor_, reconnect_cycle(shared_from_this()), asio::detached);
  }

  // Holds the Impl through self for the whole cycle. With the default options the pauses are 200,
  // 400, 800 and 1600 ms and then six of 3000 ms, 21 s in all, plus the time of the attempts
  // themselves. With max_retries at 0 the loop is skipped and it gives up at once.
  static asio::awaitable<void> reconnect_cycle(std::shared_ptr<Impl> self) {
    std::string last_error = "no attempt made";
    try {
      for (unsigned retry = 1; retry <= self->options_.max_retries; ++retry) {
        self->backoff_timer_.expires_after(retry_delay(self->options_, retry));
        boost::system::error_code ignored;
        co_await self->backoff_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // shutdown() cancels the timer to cut the pause short. The wait's error code is ignored,
        // so this test is what ends the cycle.
        if (self->closed_) break;
        auto outcome = co_await self->attempt(Clock::now() + self->options_.timeout);
        if (outcome) {
          // Cleared as soon as the link is up; while it is set, start_reconnect() would ignore a
          // new loss.
          self->reconnecting_ = false;
          log::info(log_target, "Redis connection re-established", {{"server", self->server_}, {"retry", retry}});
          co_return;
        }
        last_error = outcome.error().to_string();
        log::debug(log_target, "Redis reconnection attempt failed",
                   {{"server", self->server_}, {"error", last_error}, {"retry", retry}});
      }
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    self->reconnecting_ = false;
    if (!self->closed_) {
      log::warn(log_target, "Redis reconnection gave up; the next command tries again",
                {{"server", self->server_}, {"error", last_error}, {"retries", self->options_.max_retries}});
    }
  }

  void shutdown() {
    // close() and the end of the last copy both lead here, so a second call has to do nothing.
    if (closed_) return;
    // Set before the contexts are freed, so commands in flight fail with Closed rather than Io and
    // nothing starts a reconnection.
    closed_ = true;
    connected_.store(false, std::memory_order_release);
    backoff_timer_.cancel();
    free_links();
  }

  void free_links() {
    // The pointer is emptied before the free, since the callbacks that redisAsyncFree runs compare
    // it with their context.
    if (redisAsyncContext* link = std::exchange(link_, nullptr)) redisAsyncFree(link);
    if (redisAsyncContext* link = std::exchange(connecting_, nullptr)) redisAsyncFree(link);
  }

  // Declaration order counts in this block: server_ is formatted from info_, and backoff_timer_ is
  // built on executor_, so both sources must stay above what uses them.
  const asio::any_io_executor executor_;
  const bool on_loop_;
  // A default id matches no running thread, so on_own_thread() is false until first_connect()
  // stores the real one.
  std::atomic<std::thread::id> loop_thread_{};
  const ConnectionInfo info_;
  const ConnectionOptions options_;
  const std::string server_;  // host:port for log lines; never the user-info

  // Touched on the executor only.
  redisAsyncContext* link_ = nullptr;        // greeted and in use
  redisAsyncContext* connecting_ = nullptr;  // an attempt under way
  // Commands sent but not yet answered, keyed by the raw pointer that hiredis hands back.
  std::unordered_map<Pending*, std::shared_ptr<Pending>> in_flight_;
  bool reconnecting_ = false;  // an attempt or a back-off cycle is running
  bool closed_ = false;
  asio::steady_timer backoff_timer_;

  // Follows link_ for threads that are not on the executor and so may not read link_ itself.
  std::atomic<bool> connected_{false};
};

// What the copies of a Connection really share. A running reconnect cycle or command holds the
// Impl too, so the Impl's own count cannot tell when the last copy is gone; the end of this handle
// does, and it closes the link.
struct Connection::Handle {
  explicit Handle(std::shared_ptr<Impl> connection) : impl(std::move(connection)) {}
  ~Handle() { impl->close_async(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  std::shared_ptr<Impl> impl;
};

namespace {

// Lets a plain function that returns an awaitable report an error it already knows, without
// becoming a coroutine itself.
template <class T>
asio::awaitable<expected<T, Error>> fail_with(Error error) {
  co_return make_unexpected(std::move(error));
}

asio::awaitable<expected<std::optional<std::string>, Error>> read_optional_text(
    asio::awaitable<expected<Reply, Error>> command) {
  auto reply = co_await std::move(command);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  // A missing key and an empty value stay apart: nil gives no value, while a zero-length string
  // gives an empty one.
  if (reply->type == ReplyType::Nil) co_return std::optional<std::string>{};
  if (reply->type == ReplyType::String) co_return std::optional<std::string>{std::move(reply->text)};
  co_return make_unexpected(Error{ErrorKind::UnexpectedReply, "expected a bulk string or nil"});
}

asio::awaitable<expected<std::string, Error>> read_text(asio::awaitable<expected<Reply, Error>> command) {
  auto reply = co_await std::move(command);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  if (reply->type != ReplyType::String) {
    co_return make_unexpected(Error{ErrorKind::UnexpectedReply, "expected a bulk string"});
  }
  co_return std::move(reply->text);
}

asio::awaitable<expected<void, Error>> read_ok(asio::awaitable<expected<Reply, Error>> command) {
  auto reply = co_await std::move(command);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  // Another status text is refused too, so success means that Redis answered exactly OK.
  if (reply->type != ReplyType::Status || reply->text != "OK") {
    co_return make_unexpected(Error{ErrorKind::UnexpectedReply, "expected OK"});
  }
  co_return expected<void, Error>{};
}

asio::awaitable<expected<std::uint64_t, Error>> read_count(asio::awaitable<expected<Reply, Error>> command) {
  auto reply = co_await std::move(command);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  // The sign is checked before the cast, which would turn -1 into a huge count.
  if (reply->type != ReplyType::Integer || reply->integer < 0) {
    co_return make_unexpected(Error{ErrorKind::UnexpectedReply, "expected a non-negative integer"});
  }
  co_return static_cast<std::uint64_t>(reply->integer);
}

}  // namespace

Connection::Connection(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

asio::awaitable<expected<Connection, Error>> Connection::connect(ConnectionInfo info, ConnectionOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // The Handle is made only after the attempt has succeeded; on failure open() has already posted
  // the close.
  auto impl = co_await Impl::open(std::make_shared<Impl>(executor, false, std::move(info), options));
  if (!impl) co_return make_unexpected(std::move(impl.error()));
  co_return Connection(std::make_shared<Handle>(std::move(*impl)));
}

asio::awaitable<expected<Connection, Error>> Connection::connect_on(asio::any_io_executor loop, ConnectionInfo info,
                                                                    ConnectionOptions options) {
  auto impl = co_await Impl::open(std::make_shared<Impl>(loop, true, std::move(info), options));
  if (!impl) co_return make_unexpected(std::move(impl.error()));
  co_return Connection(std::make_shared<Handle>(std::move(*impl)));
}

// Not a coroutine: the URL is parsed during the call itself, so the view may end before the result
// is awaited.
asio::awaitable<expected<Connection, Error>> Connection::connect(std::string_view url, ConnectionOptions options) {
  auto info = parse_url(url);
  if (!info) return fail_with<Connection>(std::move(info.error()));
  return connect(std::move(*info), options);
}

asio::awaitable<expected<Reply, Error>> Connection::command(std::vector<std::string> args) const {
  if (!handle_) return fail_with<Reply>(closed_error());
  // The coroutines below take their own copy of this pointer, so the Impl stays alive for the
  // command even if this Connection is destroyed first.
  const auto& impl = handle_->impl;
  if (impl->on_loop()) return Impl::submit(impl, std::move(args));
  return asio::co_spawn(impl->executor(), Impl::run(impl, std::move(args)), asio::use_awaitable);
}

asio::awaitable<expected<std::optional<std::string>, Error>> Connection::get(std::string_view key) const {
  // The key is copied before this returns, so the view need not last until the await. The other
  // wrappers do the same with their arguments.
  return read_optional_text(command({"GET", std::string(key)}));
}

asio::awaitable<expected<void, Error>> Connection::setex(std::string_view key, std::chrono::seconds ttl,
                                                         std::string_view value) const {
  // The ttl is passed on unchecked; Redis refuses zero or a negative number, which comes back as a
  // Server error.
  return read_ok(command({"SETEX", std::string(key), std::to_string(ttl.count()), std::string(value)}));
}

asio::awaitable<expected<std::string, Error>> Connection::info(std::string_view section) const {
  return read_text(command({"INFO", std::string(section)}));
}

asio::awaitable<expected<std::uint64_t, Error>> Connection::dbsize() const {
  return read_count(command({"DBSIZE"}));
}

bool Connection::is_connected() const { return handle_ && handle_->impl->connected(); }

bool Connection::runs_on_this_thread() const { return handle_ && handle_->impl->on_own_thread(); }

// Returns before the link is actually closed, so is_connected() may still be true for a moment.
// Calling it again, or on a connection that was never opened, does nothing.
void Connection::close() const {
  if (handle_) handle_->impl->close_async();
}

}  // namespace vellmor::redis
