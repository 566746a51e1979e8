#pragma once

#include <boost/asio/thread_pool.hpp>

namespace vellmor::ble::detail {

// Threads for the steps that block (sleeping between lock attempts), so that no asynchronous
// worker ever waits on them.
boost::asio::thread_pool& blocking_pool();

}  // namespace vellmor::ble::detail
