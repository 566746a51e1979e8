/*
 * Defines the JoinEUI text from a build setting, fixed at compile time.
 */
#include "vellmor/core/join_eui.hpp"

namespace vellmor::core {

constinit const std::string_view kSystemJoinEui = VELLMOR_SYSTEM_JOIN_EUI;

}  // namespace vellmor::core
