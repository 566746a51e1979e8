/*
 * Prefixes the wrapped wire error's text with a fixed transport name.
 */
#include "vellmor/proto/wired_frame_error.hpp"

namespace vellmor::proto {

std::string WiredFrameError::to_string() const { return "USB-RS485 frame: " + wire.to_string(); }

}  // namespace vellmor::proto
