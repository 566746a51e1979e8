#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vellmor::ble::detail {

// Threads for the steps that block (sleeping between lock attempts), so that no asynchronous
// worker ever waits on them. Each execution context has its own, joined when the context shuts
// down: a job still running then completes into the context while it exists, never after.
boost::asio::thread_pool& blocking_pool(boost::asio::execution_context& context);

}  // namespace vellmor::ble::detail
