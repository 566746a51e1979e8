/*
 * Runs child programs for coroutine callers in two ways. A one-shot run reads both output pipes to
 * their end, then polls for the exit status, all of it racing a deadline that ends in SIGKILL. A
 * held child instead keeps running behind an object that owns its pid and error pipe, and
 * destroying that object stops and reaps it. Both ways start through the same spawn helper. The
 * order matters throughout: a pid is waited for successfully once, and no signal is sent after a
 * successful wait has been recorded.
 */
#include "vellmor/edge_install/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "child_spawn.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::edge_install {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values beside the result, so end of file, a cancelled read and an expired
// timer are handled without exceptions.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> read_all(asio::posix::stream_descriptor& from, std::string& into) {
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    // End of file arrives as an error too and is the normal way out.
    into.append(buffer.data(), n);
    if (ec) co_return;
  }
}

// Folds both endings into one number, as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137. Anything else gives -1.
int decoded_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The child closes its output as it ends; the status follows within moments, so a short poll
// costs nothing and needs no SIGCHLD handler that would take other children's statuses.
asio::awaitable<int> wait_exit(pid_t pid) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) co_return decoded_status(status);
    // waitpid gives 0 while the child still runs and falls through to the pause; an interrupted
    // call is retried the same way. Other errors mean there is no status to get.
    if (done < 0 && errno != EINTR) co_return -1;
    pause.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await pause.async_wait(tuple_awaitable);
    if (ec) co_return -1;
  }
}

asio::awaitable<int> collect(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                             ChildOutput& output, pid_t pid) {
  // Both pipes must be drained at the same time: read one after the other, a child that fills the
  // second pipe would block on its write and never close the first.
  co_await (read_all(out, output.out) && read_all(err, output.err));
  co_return co_await wait_exit(pid);
}

// The call's program started with its arguments, environment and folder, or the system's error.
expected<detail::SpawnedChild, std::string> spawn_call(ChildCall& call) {
  if (!call.program.is_absolute()) return make_unexpected(std::string(std::strerror(EINVAL)));
  std::vector<std::string> argv{call.program.string()};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  auto child = detail::spawn_child({.file = call.program.string(),
                                    .argv = std::move(argv),
                                    .env = std::move(call.env),
                                    .cwd = std::move(call.cwd),
                                    .discard_output = call.discard_output,
                                    .close_inherited = true});
  if (!child) return make_unexpected(std::string(std::strerror(child.error())));
  return std::move(*child);
}

}  // namespace

std::string child_error_text(const ChildOutput& output) { return json::replace_invalid_utf8_bytes(output.err); }

asio::awaitable<expected<ChildOutput, std::string>> run_child(ChildCall call) {
  auto child = spawn_call(call);
  if (!child) co_return make_unexpected(std::move(child.error()));
  const pid_t pid = child->pid;

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_reader(executor, child->out.release());
  asio::posix::stream_descriptor err_reader(executor, child->err.release());
  asio::steady_timer deadline(executor, call.timeout);
  ChildOutput output;
  // Whichever side finishes first cancels the other, and the operator waits for both to end, so
  // the references to the readers and output held by collect stay valid. Index 0 means the child
  // ended in time.
  auto ended = co_await (collect(out_reader, err_reader, output, pid) || deadline.async_wait(tuple_awaitable));
  if (ended.index() == 0) {
    output.exit_status = std::get<0>(ended);
    co_return output;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait is expected to be brief; without it the child
  // would stay a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output.exit_status = -1;
  // Replaces whatever the child had written to its error stream; the partial standard output is
  // kept.
  output.err = fmt::format("{} did not finish within {:.1f} s", call.program.filename().string(),
                           std::chrono::duration<double>(call.timeout).count());
  co_return output;
}

expected<HeldChild, std::string> HeldChild::start(ChildCall call) {
  // Forced off because the error pipe is what ended() later reports from.
  call.discard_output = false;
  auto child = spawn_call(call);
  if (!child) return make_unexpected(std::move(child.error()));
  return HeldChild(child->pid, child->err.release());
}

// The source is left with pid and descriptor at -1, so its destructor neither signals the child
// nor closes the pipe now owned here.
HeldChild::HeldChild(HeldChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), err_fd_(std::exchange(other.err_fd_, -1)), reaped_(other.reaped_) {}

HeldChild::~HeldChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A second to go by itself; an SSH client closing its channels needs far less.
    for (int tries = 0; tries < 100; ++tries) {
      // 100 tries with 10 ms between them make up the second; a child that ends sooner is reaped
      // at the next try.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      ::usleep(10'000);
    }
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Gives nothing while the child runs, and its error text once it has ended. The reaped flag keeps
// later calls from waiting on a pid the system may have reused; they find the pipe already
// drained.
std::optional<std::string> HeldChild::ended() {
  if (!reaped_) {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
  }
  ChildOutput output;
  // The child is gone, so its end of the pipe is closed and this read ends.
  std::array<char, 4096> buffer{};
  for (ssize_t n; err_fd_ >= 0 && (n = ::read(err_fd_, buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.err.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return child_error_text(output);
}

}  // namespace vellmor::edge_install
