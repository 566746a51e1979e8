/*
 * Starts a program through posix_spawn with its standard streams redirected and hands back its pid
 * and the pipe ends to read from. The pipes, environment and argument arrays are built first, then
 * a list of file actions that the child carries out in the order they were added. Failures come
 * back as error numbers, from the pipes or from the spawn itself.
 */
#include "child_spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace vellmor::edge_install::detail {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// The environment as the child gets it: this process's, with `set` replacing or added.
std::vector<std::string> child_environment(const Variables& set) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // Only the whole name counts: setting PATH drops the inherited "PATH=/bin" but leaves
    // "PATHEXT=x" alone.
    for (const auto& [key, value] : set) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [key, value] : set) entries.push_back(key + "=" + value);
  return entries;
}

// The result borrows the strings' own buffers, so the texts must outlive it and stay unmodified
// until the spawn is done. The closing null is how exec finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  files::Descriptor read;
  files::Descriptor write;
};

// Both ends close on exec: the child gets the write end only as the stream it is put on.
int open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return 0;
}

}  // namespace

expected<SpawnedChild, int> spawn_child(SpawnCall call) {
  Pipe out;
  Pipe err;
  if (const int error = open_pipe(out); error != 0) return make_unexpected(error);
  if (const int error = open_pipe(err); error != 0) return make_unexpected(error);
  std::vector<std::string> env_text = child_environment(call.env);
  auto argv = pointers(call.argv);
  auto envp = pointers(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // With output discarded the child gets neither write end, so the readers see end of file as soon
  // as this function's own ends close, even while the child still runs.
  if (call.discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  }
  // Added after the redirections, since it closes everything from 3 up, including the pipe ends
  // they copy from. Streams 0 to 2 are already in place by then.
  if (call.close_inherited) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (call.cwd) posix_spawn_file_actions_addchdir_np(&actions, call.cwd->c_str());
  SpawnedChild child;
  const int spawned = ::posix_spawn(&child.pid, call.file.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) return make_unexpected(spawned);
  // Only the child writes: the reads end when it does.
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  return child;
}

}  // namespace vellmor::edge_install::detail
