/*
 * Parses the configured CIDR entries and decides whether a source address may write.
 * parse_cidr_list turns the texts into entries, and write_allowed compares a source with them by
 * family and leading bits. An empty list refuses writes as soon as there are writable outputs, and
 * warn_if_writes_denied logs that case.
 */
#include "vellmor/bacnet_stack/allow_list.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "vellmor/config/env.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kAllowListTarget = "vellmor_bacnet_stack::server";

// Whether the first `bits` bits of a and b agree.
bool same_prefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (a[i] != b[i]) return false;
  }
  const unsigned rest = bits % 8;
  // Returning here also keeps a full 128-bit prefix from reading octet 16, past the end.
  if (rest == 0) return true;
  // Keeps the top rest bits: for 3, 0xFF00 shifted gives 0x1FE0, whose low byte is 0xE0.
  const auto mask = static_cast<std::uint8_t>(0xFF00U >> rest);
  return (a[bits / 8] & mask) == (b[bits / 8] & mask);
}

// Bits count from the top of octet 0. A /24 entry for IPv4 must have a last octet of 0.
bool host_bits_clear(const CidrEntry& entry) {
  const unsigned width = entry.address.v6 ? 128 : 32;
  for (unsigned bit = entry.prefix; bit < width; ++bit) {
    if ((entry.address.octets[bit / 8] >> (7 - bit % 8)) & 1U) return false;
  }
  return true;
}

// An IPv6 socket can report an IPv4 peer in mapped form; converting it lets IPv4 entries match.
IpAddress unmapped(const IpAddress& address) {
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!address.v6 || !std::equal(kMapped.begin(), kMapped.end(), address.octets.begin())) return address;
  return IpAddress::v4(address.octets[12], address.octets[13], address.octets[14], address.octets[15]);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string z(text);
  IpAddress out;
  if (::inet_pton(AF_INET, z.c_str(), out.octets.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, z.c_str(), out.octets.data()) == 1) return out;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, octets.data(), buffer, sizeof buffer);
  return buffer;
}

expected<CidrEntry, std::string> parse_cidr(std::string_view text) {
  const std::string_view entry = json::trim_unicode_white_space(text);
  const std::size_t slash = entry.find('/');
  auto address = IpAddress::parse(entry.substr(0, slash));
  if (!address) return make_unexpected(fmt::format("invalid address in CIDR {}", entry));
  // Without a slash the prefix is the full width, so the entry matches a single address.
  CidrEntry out{*address, static_cast<std::uint8_t>(address->v6 ? 128 : 32)};
  if (slash != std::string_view::npos) {
    auto prefix = config::parse_decimal(entry.substr(slash + 1), 255);
    // The bound is the width of the family, so /33 is refused for IPv4 but accepted for IPv6.
    if (!prefix || *prefix > out.prefix) return make_unexpected(fmt::format("invalid prefix in CIDR {}", entry));
    out.prefix = static_cast<std::uint8_t>(*prefix);
  }
  if (!host_bits_clear(out)) return make_unexpected(fmt::format("host bits set beyond the prefix in CIDR {}", entry));
  return out;
}

expected<std::vector<CidrEntry>, std::string> parse_cidr_list(const std::vector<std::string>& entries) {
  std::vector<CidrEntry> out;
  out.reserve(entries.size());
  for (const auto& text : entries) {
    auto entry = parse_cidr(text);
    // One bad entry fails the whole list instead of being skipped.
    if (!entry) return make_unexpected(fmt::format("bacnet.allowed_sources: {}", entry.error()));
    out.push_back(*entry);
  }
  return out;
}

bool source_allowed(const std::vector<CidrEntry>& entries, const IpAddress& source) {
  const IpAddress from = unmapped(source);
  for (const auto& entry : entries) {
    if (entry.address.v6 == from.v6 && same_prefix(entry.address.octets, from.octets, entry.prefix)) return true;
  }
  return false;
}

bool write_allowed(const std::vector<CidrEntry>& entries, const IpAddress& source, bool writable_outputs) {
  // An empty list does not mean "allow all": it passes only while no output is writable.
  if (entries.empty()) return !writable_outputs;
  return source_allowed(entries, source);
}

void warn_if_writes_denied(const std::vector<CidrEntry>& entries, bool writable_outputs) {
  if (!entries.empty() || !writable_outputs) return;
  log::warn(kAllowListTarget, "writable controller outputs but bacnet.allowed_sources is empty: every BACnet write is denied",
            {{"setting", "bacnet.allowed_sources"}});
}

}  // namespace vellmor::bacnet
