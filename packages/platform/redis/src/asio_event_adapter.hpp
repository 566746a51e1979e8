#pragma once

#include <hiredis/async.h>

#include <boost/asio/any_io_executor.hpp>

namespace vellmor::redis {

// Hooks a hiredis async context to Asio: hiredis asks for read and write readiness of its
// socket, Asio waits for it on `executor` (a strand, or a loop with one thread) and calls back
// into hiredis there. The caller makes every other hiredis call on the same executor. Returns
// false when the socket cannot be registered; the context is then untouched and still the
// caller's to free.
bool attach_asio_events(redisAsyncContext* context, const boost::asio::any_io_executor& executor);

}  // namespace vellmor::redis
