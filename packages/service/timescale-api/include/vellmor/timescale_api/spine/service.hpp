#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/timescale_api/spine/settings.hpp"

namespace vellmor::timescale_api {

// Start-up, serving and the shutdown drain. Fails only before serving (settings, database
// URLs, binding the port) or with a server error. HTTP connections run on
// `connection_executors` in turn when given, else on strands of the caller's executor.
boost::asio::awaitable<expected<void, std::string>> timescale_api_main(
    EnvReader env, std::vector<boost::asio::any_io_executor> connection_executors = {});

}  // namespace vellmor::timescale_api
