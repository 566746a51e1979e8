#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::edge_trust {

// The process's pinned client for the origin (whole-request time-out 120 s), built on first use
// and again when the origin's pin changed: a null handle when the origin has no pin; the pin
// store's error text when it cannot be read, or the client's. The shape of the BLE sync upload's
// pinned client source.
expected<std::shared_ptr<http::HttpClient>, std::string> cached_pinned_edge_client(const std::string& origin);

// Drops the origin's cached client, if any.
void evict_cached_edge_client(std::string_view origin);

}  // namespace vellmor::edge_trust
