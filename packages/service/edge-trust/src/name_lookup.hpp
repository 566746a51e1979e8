#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::edge_trust::detail {

using LookupResult = expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

// The host's addresses for the port (or the resolver's error text), or none once `limit` has
// passed. getaddrinfo cannot be cut short, so a resolver that never answers would hold an awaited
// look-up for its own retries (10 s): the look-up runs on a thread nobody waits for, and its late
// answer is dropped. An address literal needs no look-up.
boost::asio::awaitable<std::optional<LookupResult>> look_up_within(const std::string& host, std::uint16_t port,
                                                                   std::chrono::steady_clock::duration limit);

}  // namespace vellmor::edge_trust::detail
