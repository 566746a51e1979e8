#pragma once

// The load benches' settings from the environment and the command line: which cores the servers
// and the load take (taskset-style lists), and lists of client counts.

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vellmor::bench {

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A taskset-style list ("4-7", "2,3"); an empty set for an empty or unreadable text.
inline cpu_set_t parse_cpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* at = text.c_str(); *at != '\0';) {
    char* end = nullptr;
    const long first = std::strtol(at, &end, 10);
    if (end == at) break;
    long last = first;
    if (*end == '-') {
      at = end + 1;
      last = std::strtol(at, &end, 10);
      if (end == at) break;
    }
    for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    at = *end == ',' ? end + 1 : end;
  }
  return set;
}

// Holds the calling thread to `cpus` (threads it starts afterwards inherit it); nothing when the
// set is empty.
inline void pin_thread(const cpu_set_t& cpus) {
  if (CPU_COUNT(&cpus) > 0) ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus);
}

// "16,64": the positive counts in order.
inline std::vector<int> parse_counts(const char* text) {
  std::vector<int> counts;
  for (const char* at = text; *at != '\0';) {
    char* end = nullptr;
    const long count = std::strtol(at, &end, 10);
    if (end == at) break;
    if (count > 0) counts.push_back(static_cast<int>(count));
    at = *end == ',' ? end + 1 : end;
  }
  return counts;
}

}  // namespace vellmor::bench
