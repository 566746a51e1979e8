/*
 * Picks the proxy for a lower-case scheme from the environment: https tries its own variables
 * first and falls back to the http ones, which serve other schemes directly.
 */
#include "vellmor/crash_report/proxy.hpp"

#include <initializer_list>

#include "vellmor/json/utf8.hpp"

namespace vellmor::crash_report {
namespace {

std::string first_set(const config::EnvReader& env, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    auto value = env(name);
    // An empty or non-UTF-8 value counts as unset, so the next name is tried.
    if (value && !value->empty() && json::valid_utf8(*value)) return std::move(*value);
  }
  return {};
}

}  // namespace

std::string proxy_for(std::string_view scheme, const config::EnvReader& env) {
  if (scheme == "https") {
    if (auto proxy = first_set(env, {"HTTPS_PROXY", "https_proxy"}); !proxy.empty()) return proxy;
  }
  return first_set(env, {"HTTP_PROXY", "http_proxy"});
}

}  // namespace vellmor::crash_report
