#pragma once

// Programs the API tests drive: a command's output, and curl -N collecting an event stream.

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace vellmor::edge::stream_testing {

using namespace std::chrono_literals;

// Runs a command, gives its standard output; the status goes to `status` when asked.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string slurp(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

// A curl -N client in the background that collects the stream in a file until it ends.
class StreamClient {
 public:
  StreamClient(std::string url, std::string file, int max_seconds = 20) : file_(std::move(file)) {
    done_ = std::async(std::launch::async, [this, url = std::move(url), max_seconds] {
      int status = -1;
      run(fmt::format("curl -sN --max-time {2} -D '{0}.head' -o '{0}' '{1}'; echo", file_, url, max_seconds), &status);
      return status;
    });
  }
  // curl has ended by then (its time limit at the latest); what it wrote goes with it.
  ~StreamClient() {
    if (done_.valid()) done_.wait();
    std::remove(file_.c_str());
    std::remove((file_ + ".head").c_str());
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  std::string text() const { return slurp(file_); }
  bool wait_for_text(std::string_view needle, std::chrono::milliseconds limit = 5000ms) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool ended_within(std::chrono::milliseconds limit) { return done_.wait_for(limit) == std::future_status::ready; }
  std::string head() const { return slurp(file_ + ".head"); }

 private:
  std::string file_;
  std::future<int> done_;
};

}  // namespace vellmor::edge::stream_testing
