#pragma once

#include "vellmor/bridge_core/listener.hpp"

namespace vellmor::modbus {

using bridge_core::AcceptBackoff;
using bridge_core::open_listener;

}  // namespace vellmor::modbus
