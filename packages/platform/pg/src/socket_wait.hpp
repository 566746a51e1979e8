#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vellmor::pg::detail {

enum class Want { Read, Write };
enum class Readiness { Ready, TimedOut, Cancelled };

// True when the descriptor is ready now (or has an error or hang-up to report).
bool ready_now(int fd, Want want);

// Waits until the socket is ready, the deadline passes or the calling coroutine is cancelled.
// Never throws; a spurious Ready is possible, so callers re-check with libpq.
boost::asio::awaitable<Readiness> wait_ready(boost::asio::posix::stream_descriptor& socket, Want want,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace vellmor::pg::detail
