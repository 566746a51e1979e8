#pragma once

// Which networks may write (the `allowed_sources` setting). Reads are never restricted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::bacnet {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // IPv4 in the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddress{false, {a, b, c, d}};
  }
  // Dotted-decimal IPv4 or the standard IPv6 text; nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // Dotted or colon form.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct CidrEntry {
  IpAddress address;
  std::uint8_t prefix = 0;  // at most 32 (IPv4) or 128 (IPv6)

  friend bool operator==(const CidrEntry&, const CidrEntry&) = default;
};

// One entry, trimmed of white space: "address" or "address/prefix". The address must have no
// bits set beyond the prefix, so that an entry means exactly the network it seems to.
expected<CidrEntry, std::string> parse_cidr(std::string_view text);

// Every entry in order, or "bacnet.allowed_sources: {}" with the first entry's error.
expected<std::vector<CidrEntry>, std::string> parse_cidr_list(const std::vector<std::string>& entries);

// Whether an entry covers the source; an IPv4-mapped IPv6 source counts as its IPv4 address.
bool source_allowed(const std::vector<CidrEntry>& entries, const IpAddress& source);

// The write check: the list when it has entries; an empty list lets writes through only while
// no controller output is writable (when one is, an empty list denies every write).
bool write_allowed(const std::vector<CidrEntry>& entries, const IpAddress& source, bool writable_outputs);

// At start: one WARN when the list is empty while outputs are writable.
void warn_if_writes_denied(const std::vector<CidrEntry>& entries, bool writable_outputs);

}  // namespace vellmor::bacnet
