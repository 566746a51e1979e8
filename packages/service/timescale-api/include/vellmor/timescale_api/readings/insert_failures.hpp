#pragma once

// Failed inserts of readings, warned about at most once a second per cause, each warning with the
// number of failures it stands for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vellmor/pg/error.hpp"

namespace vellmor::timescale_api {

struct AppState;

// The cause is the SQLSTATE when the server refused the statement, else the kind of failure; the
// line carries the server's primary message (never its DETAIL, which can quote the row).
class InsertFailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit InsertFailureLog(Clock clock = {}) : clock_(std::move(clock)) {}

  // Warns now, or counts the failure into its cause's next warning. True when failures are held
  // back and no flush is due yet: the caller calls flush() a second later.
  bool failed(const pg::Error& error);
  // Warns about what is held back for causes whose second has passed. True when some is still
  // held back: call again a second later.
  bool flush();

 private:
  struct Cause {
    std::chrono::steady_clock::time_point warned_at;
    std::uint64_t held_back = 0;
    std::string error;  // the latest held back
  };
  std::chrono::steady_clock::time_point now() const;

  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Cause, std::less<>> causes_;
  bool flush_due_ = false;
};

// Logs the failure of an insert on the state's log; held-back failures are flushed by a background
// task, so the count of a cause's last second is not lost when no failure follows.
void note_insert_failure(const std::shared_ptr<AppState>& state, const pg::Error& error);

}  // namespace vellmor::timescale_api
