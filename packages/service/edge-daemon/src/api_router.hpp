#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmor::edge::detail {

// The value of `name` in a query string, percent-decoded; none when absent. Error: a query that
// cannot be read (a broken escape).
struct QueryValue {
  bool readable = true;
  std::optional<std::string> value;  // the first one
  std::size_t count = 0;
};
QueryValue query_parameter(std::string_view query, std::string_view name);

// The sync route's {serial}: an optional "+" or "-", then decimal digits that fit 64 signed bits.
std::optional<std::int64_t> parse_path_serial(std::string_view text);

// True when the Host header names the listener: its address (or "localhost" on loopback) and
// its port; a missing port only for the scheme's default port.
bool host_names_listener(std::string_view host, const std::string& listen_address, unsigned short port, bool loopback,
                         bool tls);

}  // namespace vellmor::edge::detail
