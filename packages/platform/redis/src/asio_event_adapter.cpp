#include "asio_event_adapter.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vellmor::redis {
namespace {

namespace asio = boost::asio;

// hiredis writes with write(2); once the server is gone that raises SIGPIPE, which would end
// the process. The signal is blocked on this thread for the write and a SIGPIPE it raised is
// consumed before the mask is restored.
class SigpipeSuppressed {
 public:
  SigpipeSuppressed() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeSuppressed() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeSuppressed(const SigpipeSuppressed&) = delete;
  SigpipeSuppressed& operator=(const SigpipeSuppressed&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

class EventAdapter : public std::enable_shared_from_this<EventAdapter> {
 public:
  EventAdapter(redisAsyncContext* context, const asio::any_io_executor& executor)
      : context_(context), executor_(executor), descriptor_(executor, context->c.fd) {}

  ~EventAdapter() {
    // hiredis owns the socket and closes it itself.
    if (descriptor_.is_open()) descriptor_.release();
  }

  static void add_read(void* data) { static_cast<EventAdapter*>(data)->want(Direction::Read, true); }
  static void del_read(void* data) { static_cast<EventAdapter*>(data)->want(Direction::Read, false); }
  static void add_write(void* data) { static_cast<EventAdapter*>(data)->want(Direction::Write, true); }
  static void del_write(void* data) { static_cast<EventAdapter*>(data)->want(Direction::Write, false); }

  // Called by hiredis as the context goes away; the context must not be touched after it.
  // hiredis 0.14 may call it twice on one context, so the hooks are unset here first.
  static void cleanup(void* data) {
    auto* adapter = static_cast<EventAdapter*>(data);
    if (adapter->context_ != nullptr) {
      auto& ev = adapter->context_->ev;
      ev.addRead = nullptr;
      ev.delRead = nullptr;
      ev.addWrite = nullptr;
      ev.delWrite = nullptr;
      ev.cleanup = nullptr;
      ev.data = nullptr;
    }
    adapter->detached_ = true;
    adapter->context_ = nullptr;
    if (adapter->descriptor_.is_open()) adapter->descriptor_.release();  // cancels the waits
    adapter->self_.reset();  // waits still queued keep the adapter until they complete
  }

  void keep_alive() { self_ = shared_from_this(); }

 private:
  enum class Direction { Read, Write };

  struct Interest {
    bool wanted = false;
    bool waiting = false;
  };

  Interest& interest(Direction direction) { return direction == Direction::Read ? read_ : write_; }

  void want(Direction direction, bool wanted) {
    interest(direction).wanted = wanted;
    if (wanted) arm(direction);
  }

  // Asio re-arms the descriptor for each wait, so a socket that is already ready completes
  // the wait at once; one wait per direction is enough.
  void arm(Direction direction) {
    Interest& state = interest(direction);
    if (state.waiting || detached_) return;
    state.waiting = true;
    const auto kind = direction == Direction::Read ? asio::posix::stream_descriptor::wait_read
                                                   : asio::posix::stream_descriptor::wait_write;
    descriptor_.async_wait(kind, asio::bind_executor(executor_, [self = shared_from_this(), direction](
                                                                  const boost::system::error_code& ec) {
                             self->on_ready(direction, ec);
                           }));
  }

  void on_ready(Direction direction, const boost::system::error_code& ec) {
    Interest& state = interest(direction);
    state.waiting = false;
    if (detached_ || ec == asio::error::operation_aborted || !state.wanted) return;
    // Other errors are left to hiredis, which finds the socket error and disconnects.
    if (direction == Direction::Read) {
      redisAsyncHandleRead(context_);
    } else {
      const SigpipeSuppressed no_sigpipe;
      redisAsyncHandleWrite(context_);
    }
    if (!detached_ && state.wanted) arm(direction);
  }

  redisAsyncContext* context_;
  asio::any_io_executor executor_;
  asio::posix::stream_descriptor descriptor_;
  Interest read_;
  Interest write_;
  bool detached_ = false;
  std::shared_ptr<EventAdapter> self_;
};

}  // namespace

bool attach_asio_events(redisAsyncContext* context, const asio::any_io_executor& executor) {
  if (context->ev.data != nullptr) return false;
  std::shared_ptr<EventAdapter> adapter;
  try {
    adapter = std::make_shared<EventAdapter>(context, executor);
  } catch (const std::exception&) {
    return false;
  }
  adapter->keep_alive();
  context->ev.addRead = &EventAdapter::add_read;
  context->ev.delRead = &EventAdapter::del_read;
  context->ev.addWrite = &EventAdapter::add_write;
  context->ev.delWrite = &EventAdapter::del_write;
  context->ev.cleanup = &EventAdapter::cleanup;
  context->ev.data = adapter.get();
  return true;
}

}  // namespace vellmor::redis
