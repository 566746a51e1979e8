#pragma once

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

// ensure_gateway_image and pick_gateway_image.
std::span<const CommandEntry> gateway_image_commands();

}  // namespace vellmor::desktop
