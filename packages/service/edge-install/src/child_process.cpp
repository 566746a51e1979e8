#include "vellmor/edge_install/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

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
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> read_all(asio::posix::stream_descriptor& from, std::string& into) {
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
    into.append(buffer.data(), n);
    if (ec) co_return;
  }
}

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
    if (done < 0 && errno != EINTR) co_return -1;
    pause.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await pause.async_wait(tuple_awaitable);
    if (ec) co_return -1;
  }
}

asio::awaitable<int> collect(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                             ChildOutput& output, pid_t pid) {
  co_await (read_all(out, output.out) && read_all(err, output.err));
  co_return co_await wait_exit(pid);
}

}  // namespace

std::string child_error_text(const ChildOutput& output) { return json::replace_invalid_utf8_bytes(output.err); }

asio::awaitable<expected<ChildOutput, std::string>> run_child(ChildCall call) {
  if (!call.program.is_absolute()) co_return make_unexpected(std::string(std::strerror(EINVAL)));
  std::vector<std::string> argv{call.program.string()};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  auto child = detail::spawn_child({.file = call.program.string(),
                                    .argv = std::move(argv),
                                    .env = std::move(call.env),
                                    .cwd = std::move(call.cwd),
                                    .discard_output = call.discard_output,
                                    .close_inherited = true});
  if (!child) co_return make_unexpected(std::string(std::strerror(child.error())));
  const pid_t pid = child->pid;

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_reader(executor, child->out.release());
  asio::posix::stream_descriptor err_reader(executor, child->err.release());
  asio::steady_timer deadline(executor, call.timeout);
  ChildOutput output;
  auto ended = co_await (collect(out_reader, err_reader, output, pid) || deadline.async_wait(tuple_awaitable));
  if (ended.index() == 0) {
    output.exit_status = std::get<0>(ended);
    co_return output;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output.exit_status = -1;
  output.err = fmt::format("{} did not finish within {:.1f} s", call.program.filename().string(),
                           std::chrono::duration<double>(call.timeout).count());
  co_return output;
}

}  // namespace vellmor::edge_install
