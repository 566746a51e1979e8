#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vellmor::bacnet {

// SipHash with the given compression and finalization rounds over `message`, keyed by k0, k1.
std::uint64_t siphash(std::span<const std::uint8_t> message, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds);

// The hash behind seeded instance numbers: SipHash-1-3 with zero keys over the key's octets and
// one octet 0xFF. Fixed forever: installations sharing a seed must derive the same numbers.
std::uint64_t object_key_hash(std::string_view key);

}  // namespace vellmor::bacnet
