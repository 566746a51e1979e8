#pragma once

// The one posix_spawn behind run_child and run_tool: an argument vector (never a shell), this
// process's environment with some variables set, standard input from the null device and the
// child's output and error on pipes of their own.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/files/descriptor.hpp"

namespace vellmor::edge_install::detail {

struct SpawnCall {
  std::string file;               // the program run, by absolute path
  std::vector<std::string> argv;  // argv[0] first
  // Set (or replaced) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; unset: the caller's.
  std::optional<std::filesystem::path> cwd;
  // The child's output and error go to the null device; the read ends then only see their end.
  bool discard_output = false;
  // Descriptors past standard error that lack close-on-exec are closed in the child too.
  bool close_inherited = false;
};

struct SpawnedChild {
  pid_t pid = -1;
  files::Descriptor out;  // read ends, close-on-exec
  files::Descriptor err;
};

// The started child, or the errno of the pipe or spawn that failed (nothing is left open then).
expected<SpawnedChild, int> spawn_child(SpawnCall call);

}  // namespace vellmor::edge_install::detail
