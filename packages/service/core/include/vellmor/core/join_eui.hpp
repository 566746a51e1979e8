#pragma once

#include <string_view>

namespace vellmor::core {

// The maker's IEEE OUI-36 block, nine upper-case hex digits: the block every DevEUI of our
// devices comes from.
inline constexpr std::string_view kMakerOui36 = "70B3D57ED";

// The one JoinEUI of every device, as 16 lower-case hex digits: a build setting
// (VELLMOR_SYSTEM_JOIN_EUI), by default the block's first 32 bits, then 32 zero bits.
extern const std::string_view kSystemJoinEui;

}  // namespace vellmor::core
