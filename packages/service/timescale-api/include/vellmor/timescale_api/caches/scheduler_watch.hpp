#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "vellmor/pg/pool.hpp"

namespace vellmor::timescale_api {

// TimescaleDB's job scheduler can stay down after a restart of the database, and then no
// aggregate policy runs. The watch asks the launcher to start it when jobs wait for it.
class SchedulerWatch {
 public:
  explicit SchedulerWatch(pg::Pool& pool) : pool_(pool) {}

  // One check; the flag that keeps repeated failures to one log line lives in the object.
  boost::asio::awaitable<void> check_once();

  // First check after `first`, then every `every`; never returns.
  boost::asio::awaitable<void> run(std::chrono::milliseconds first = std::chrono::seconds(60),
                                   std::chrono::milliseconds every = std::chrono::seconds(300));

  bool warned() const { return warned_; }

 private:
  pg::Pool& pool_;
  bool warned_ = false;
};

}  // namespace vellmor::timescale_api
