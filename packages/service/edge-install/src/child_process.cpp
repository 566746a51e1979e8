#include "vellmor/edge_install/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/json/utf8.hpp"

extern char** environ;

namespace vellmor::edge_install {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Both ends close with the object; the read end stays open for the reader.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int take_read() { return std::exchange(fds[0], -1); }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
};

// The environment as the child gets it: this process's, with `call.env` replacing or added.
std::vector<std::string> child_environment(const ChildCall& call) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : call.env) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [key, value] : call.env) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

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
  Pipe out, err;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
    co_return make_unexpected(std::string(std::strerror(errno)));
  }
  std::vector<std::string> argv_text{call.program.string()};
  argv_text.insert(argv_text.end(), call.args.begin(), call.args.end());
  std::vector<std::string> env_text = child_environment(call);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (call.discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (call.cwd) posix_spawn_file_actions_addchdir_np(&actions, call.cwd->c_str());
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  out.close_write();
  err.close_write();
  if (spawned != 0) co_return make_unexpected(std::string(std::strerror(spawned)));

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_reader(executor, out.take_read());
  asio::posix::stream_descriptor err_reader(executor, err.take_read());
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
