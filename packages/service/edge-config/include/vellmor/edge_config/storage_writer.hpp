#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::http {
class HttpClient;
}

namespace vellmor::edge {

// The writer of readings to the time-series API's bulk route: its base URL, its key and its
// client. The uploads themselves are the device service's; this holds what they need.
struct StorageWriter {
  std::string base_url;  // without trailing "/"
  std::optional<std::string> api_key;  // sent as x-api-key; never empty
  std::optional<std::string> bearer_token;  // absent in every writer the daemon builds
  std::shared_ptr<http::HttpClient> client;  // no redirects, no time-out of its own
};

// Cannot fail: the client's options are fixed, so a failure to build it is an internal fault.
// `run_on_caller_loop`: the uploads run on the awaiting coroutine's loop (see http::ClientOptions).
StorageWriter new_storage_writer(std::string_view base_url, std::optional<std::string_view> api_key,
                                 bool run_on_caller_loop = false);

}  // namespace vellmor::edge
