#pragma once

#include <hiredis/async.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace vellmor::redis {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Hooks a hiredis async context to Asio: hiredis asks for read and write readiness of its
// socket, Asio waits for it on `strand` and calls back into hiredis there. The caller makes
// every other hiredis call on the same strand. Returns false when the socket cannot be
// registered; the context is then untouched and still the caller's to free.
bool attach_asio_events(redisAsyncContext* context, const Strand& strand);

}  // namespace vellmor::redis
