#pragma once

// The CPU time a process under load has used, to set beside what it completed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vellmor::bench {

// User and system CPU seconds the process has used so far.
inline double process_cpu_seconds(pid_t pid) {
  std::FILE* file = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (file == nullptr) return 0;
  char buffer[1024] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  // Fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
  const std::string_view text(buffer, n);
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.emplace_back(text.substr(at, space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
}

}  // namespace vellmor::bench
