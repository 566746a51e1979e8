#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace vellmor::runtime {

// Installs handlers for SIGINT and SIGTERM when first awaited (until then both keep their
// default effect) and completes with the number of the first of them to arrive. When a handler
// cannot be installed it logs ERROR "failed to install Ctrl-C handler" or "failed to install
// SIGTERM handler" (with `error`) under `log_target` and completes at once with 0, so the
// caller shuts down rather than running without a way to stop it. Throws
// boost::system::system_error when cancelled; the handlers are removed again on completion.
boost::asio::awaitable<int> shutdown_signal(std::string log_target = "vellmor_runtime::signal");

}  // namespace vellmor::runtime
