#pragma once

// What both window programs of the start-up bench print once their page has reported: one line
// on stdout, "bench-report <json>", with the first command's arrival and the page's wall-clock
// time of its answer, the invoke round trips and the CPU time of the program's process tree. A
// round trip is the time between two commands' arrivals on the GUI thread: the page sends the
// next command as soon as the last one's Promise resolved, so the interval is the whole way there
// and back. The first command, made while the page loads, is not among them.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_tree.hpp"

namespace vellmor::bench {

inline constexpr const char* report_command = "bench_report";
inline constexpr const char* report_prefix = "bench-report ";

// Every command's arrival but bench_report's, in order, stamped on the GUI thread; the first on
// the wall clock too. The process tree's CPU time at the first command and at the first round
// trip is read on a thread beside the GUI thread, which goes on to answer meanwhile.
class Arrivals {
 public:
  Arrivals() { at_.reserve(1 << 16); }
  ~Arrivals() { join(); }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  void stamp() {
    const auto now = std::chrono::steady_clock::now();
    if (at_.empty()) first_wall_ = std::chrono::system_clock::now();
    if (at_.size() < readers_.size()) {
      readers_[at_.size()] = std::thread([this, i = at_.size()] { cpu_[i] = tree_cpu_seconds(::getpid()); });
    }
    at_.push_back(now);
  }

  // `page`: the arguments of bench_report.
  std::string report(const nlohmann::json& page) {
    join();
    const double report_cpu = tree_cpu_seconds(::getpid());
    nlohmann::json out = nlohmann::json::object();
    const auto first = page.is_object() ? page.find("first") : page.end();
    if (!page.is_object() || page.contains("error")) {
      const auto error = page.is_object() ? page["error"] : page;
      out["error"] = error.is_string() ? error.get<std::string>() : error.dump();
    } else if (first == page.end() || !first->is_object() || !first->contains("status") ||
               !(*first)["status"].is_string()) {
      // A page that got something other than the status object measured another path.
      out["error"] = "the first command answered " + (first == page.end() ? std::string("nothing") : first->dump());
    } else if (!page.contains("first_answered_at_ms") || !page["first_answered_at_ms"].is_number() ||
               !page.contains("rounds") || !page["rounds"].is_number_unsigned() ||
               at_.size() != page["rounds"].get<std::size_t>() + 1 || at_.size() < 3) {
      out["error"] = "the page's report does not match the commands that arrived";
    } else {
      std::vector<double> trips;
      for (std::size_t i = 2; i < at_.size(); ++i) {
        trips.push_back(std::chrono::duration<double, std::micro>(at_[i] - at_[i - 1]).count());
      }
      std::sort(trips.begin(), trips.end());
      out["first_arrived_at_ms"] = std::chrono::duration<double, std::milli>(first_wall_.time_since_epoch()).count();
      out["first_answered_at_ms"] = page["first_answered_at_ms"];
      out["first_cpu_ms"] = cpu_[0] * 1e3;
      out["round_trips"] = trips.size();
      out["p50_us"] = trips[trips.size() / 2];
      out["p99_us"] = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
      // From the first round trip to the report: as many round trips as the page made.
      out["round_trip_cpu_us"] = (report_cpu - cpu_[1]) * 1e6 / static_cast<double>(at_.size() - 1);
    }
    return report_prefix + out.dump() + "\n";
  }

  void print_report(const nlohmann::json& page) {
    const auto line = report(page);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  void join() {
    for (auto& reader : readers_) {
      if (reader.joinable()) reader.join();
    }
  }

  std::vector<std::chrono::steady_clock::time_point> at_;
  std::chrono::system_clock::time_point first_wall_;
  std::array<std::thread, 2> readers_;
  std::array<double, 2> cpu_{};
};

}  // namespace vellmor::bench
