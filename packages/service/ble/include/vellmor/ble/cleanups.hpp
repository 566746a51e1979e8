#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vellmor::ble {

// Clean-ups that a cancelled BLE operation leaves running on the radio (stopping its scan,
// dropping its link). They outlive the operation that needed them, and the reply still due to one
// must not arrive once the program's executors are gone: a program that stops its executors
// waits for them first.
void spawn_ble_cleanup(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                       std::string_view name);

// True once no clean-up runs; false when some still run at `deadline`.
boost::asio::awaitable<bool> finish_ble_cleanups(std::chrono::steady_clock::time_point deadline);

}  // namespace vellmor::ble
