#pragma once

#include <string_view>

// Constants compiled into both ends of a link. Keep this a plain list of constexpr values.

namespace vellmor::proto {

// USB-RS485 key derivation labels (HKDF-SHA-256 salt per stage, info prefix per direction).
// They must match the controller firmware byte for byte: a single changed character means
// no wired session can be opened.
inline constexpr std::string_view kWiredRootStageLabel = "VELLMOR-KYZ-USB-RS485-ROOT-HKDF-V1";
inline constexpr std::string_view kWiredSessionStageLabel = "VELLMOR-KYZ-USB-RS485-SESSION-HKDF-V1";

inline constexpr std::string_view kWiredRootHostToControllerLabel = "root host-to-kyz v1";
inline constexpr std::string_view kWiredRootControllerToHostResponseLabel = "root kyz-to-host response v1";
inline constexpr std::string_view kWiredRootControllerToHostEventLabel = "root kyz-to-host event v1";

inline constexpr std::string_view kWiredSessionHostToControllerLabel = "session host-to-kyz v1";
inline constexpr std::string_view kWiredSessionControllerToHostResponseLabel = "session kyz-to-host response v1";
inline constexpr std::string_view kWiredSessionControllerToHostEventLabel = "session kyz-to-host event v1";

static_assert(kWiredRootStageLabel.size() == 34);
static_assert(kWiredSessionStageLabel.size() == 37);
static_assert(kWiredRootHostToControllerLabel.size() == 19);
static_assert(kWiredSessionHostToControllerLabel.size() == 22);
static_assert(kWiredRootControllerToHostResponseLabel.size() == 28);
static_assert(kWiredSessionControllerToHostResponseLabel.size() == 31);
static_assert(kWiredRootControllerToHostEventLabel.size() == 25);
static_assert(kWiredSessionControllerToHostEventLabel.size() == 28);

}  // namespace vellmor::proto
