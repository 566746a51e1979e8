#pragma once

#include <string>
#include <string_view>

#include "vellmor/config/env.hpp"

namespace vellmor::crash_report {

// The proxy for delivery over `scheme` ("http" or "https"): HTTP_PROXY, else http_proxy, for
// http; HTTPS_PROXY, else https_proxy, else the http choice, for https. A variable that is empty
// or not valid UTF-8 counts as unset. Empty: no proxy.
std::string proxy_for(std::string_view scheme, const config::EnvReader& env);

}  // namespace vellmor::crash_report
