#pragma once

#include <string_view>

namespace vellmor::core {

// The maker's IEEE OUI-36 block, nine upper-case hex digits: the block every DevEUI of our
// devices comes from.
inline constexpr std::string_view kMakerOui36 = "70B3D57ED";

// The one JoinEUI of every device: the block's first 32 bits, then 32 zero bits, as 16
// lower-case hex digits.
inline constexpr std::string_view kSystemJoinEui = "70b3d57e00000000";

}  // namespace vellmor::core
