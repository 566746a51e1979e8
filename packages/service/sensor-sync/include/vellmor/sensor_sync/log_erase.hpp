#pragma once

// One attempt at erasing a sensor's log after its readings were stored: reconnect, prime,
// re-read the point count, and erase only when the log has not grown since the download (the
// erase clears the whole log, so points logged meanwhile would be lost).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"

namespace vellmor::sensor_sync {

struct EraseSteps {
  std::chrono::milliseconds settle{800};  // after dropping the old link
  std::chrono::milliseconds prime{400};   // after the connection
  std::chrono::milliseconds after_write{800};
  std::chrono::milliseconds before_description{1000};
  // The live-environment prime: a read (the desktop) or a subscription (the daemon).
  bool prime_by_subscription = false;
};

struct EraseAttempt {
  enum class Outcome : std::uint8_t { Erased, Grown, Failed, OutOfTime };
  Outcome outcome = Outcome::Failed;
  std::string failure;          // Failed: the connection's, the count's or the write's error text
  std::uint32_t points_now = 0;  // Grown: what the sensor holds now
};

// Leaves the link connected on every outcome but Erased; the caller disconnects. Past `deadline`
// the attempt gives up between its steps (each step has its own bound).
boost::asio::awaitable<EraseAttempt> attempt_log_erase(ble::PeripheralHandle peripheral, std::uint32_t downloaded_points,
                                                       std::uint32_t connect_attempts, EraseSteps steps,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vellmor::sensor_sync
