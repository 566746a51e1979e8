#pragma once

// One attempt at erasing a sensor's log after its readings were stored: reconnect, prime,
// read the log's count and newest record again, and erase only when the log is still the one
// downloaded (the erase clears the whole log, so points logged meanwhile would be lost).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/sensor_sync/log_download.hpp"

namespace vellmor::sensor_sync {

struct EraseSteps {
  std::chrono::milliseconds settle{800};  // after dropping the old link
  std::chrono::milliseconds prime{400};   // after the connection
  std::chrono::milliseconds after_write{800};
  std::chrono::milliseconds before_description{1000};
  std::chrono::milliseconds idle_poll{50};      // between reads while the newest record is awaited
  std::chrono::milliseconds record_wait{3000};  // for the newest record after the description
  // The live-environment prime: a read (the desktop) or a subscription (the daemon).
  bool prime_by_subscription = false;
};

struct EraseAttempt {
  // Grown: more points than downloaded; Changed: the same or fewer, but not the downloaded log
  // (a full log that overwrote its oldest record, or one cleared and refilled).
  enum class Outcome : std::uint8_t { Erased, Grown, Changed, Failed, OutOfTime };
  Outcome outcome = Outcome::Failed;
  std::string failure;           // Failed: the connection's, the log read's, the hook's or the write's error text
  std::uint32_t points_now = 0;  // Grown, Changed: what the sensor holds now
};

// Runs once the log is known to be the downloaded one, right before the erase command is
// written; an error keeps the log (the attempt fails with its text).
using BeforeErase = std::function<boost::asio::awaitable<expected<void, std::string>>()>;

// Leaves the link connected on every outcome but Erased; the caller disconnects. Past `deadline`
// the attempt gives up between its steps (each step has its own bound).
boost::asio::awaitable<EraseAttempt> attempt_log_erase(ble::PeripheralHandle peripheral, DownloadedLog downloaded,
                                                       std::uint32_t connect_attempts, EraseSteps steps,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                                       BeforeErase before_erase = {});

}  // namespace vellmor::sensor_sync
