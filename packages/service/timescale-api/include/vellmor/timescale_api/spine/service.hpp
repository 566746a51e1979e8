#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/timescale_api/spine/settings.hpp"

namespace vellmor::timescale_api {

// Start-up, serving and the shutdown drain. Fails only before serving (settings, database
// URLs, binding the port) or with a server error.
boost::asio::awaitable<expected<void, std::string>> timescale_api_main(EnvReader env);

}  // namespace vellmor::timescale_api
