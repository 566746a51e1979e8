#pragma once

// A program's process with every process under it (a window program's WebKit web and network
// processes): their memory and CPU time, from /proc.

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "process_cpu.hpp"

namespace vellmor::bench {

namespace process_tree_detail {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kB value of the line starting with `key` ("VmRSS:", "Pss:"); 0 when it is missing.
inline long kib_field(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

inline std::optional<pid_t> parent_of(pid_t pid) {
  const auto text = read_text(fmt::format("/proc/{}/stat", pid));
  // After the command name, which ends with the last ')': the state, then the parent.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

}  // namespace process_tree_detail

// `root` first, then the processes under it, nearest first.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (const auto parent = process_tree_detail::parent_of(pid)) children.emplace(*parent, pid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  return tree;
}

struct TreeMemory {
  double rss_mib = 0;  // VmRSS summed: pages shared between the processes counted in each
  double pss_mib = 0;  // Pss summed: shared pages split between the processes that map them
  int processes = 0;
};

inline TreeMemory tree_memory(pid_t root) {
  using process_tree_detail::kib_field;
  using process_tree_detail::read_text;
  TreeMemory memory;
  for (const pid_t pid : process_tree(root)) {
    const long rss = kib_field(read_text(fmt::format("/proc/{}/status", pid)), "VmRSS:");
    if (rss == 0) continue;  // gone, or a zombie
    memory.rss_mib += static_cast<double>(rss) / 1024;
    memory.pss_mib += static_cast<double>(kib_field(read_text(fmt::format("/proc/{}/smaps_rollup", pid)), "Pss:")) / 1024;
    ++memory.processes;
  }
  return memory;
}

// User and system CPU seconds of the tree's processes so far (in clock ticks, 10 ms here).
inline double tree_cpu_seconds(pid_t root) {
  double seconds = 0;
  for (const pid_t pid : process_tree(root)) seconds += process_cpu_seconds(pid);
  return seconds;
}

}  // namespace vellmor::bench
