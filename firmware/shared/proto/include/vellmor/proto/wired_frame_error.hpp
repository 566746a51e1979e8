#pragma once

#include <string>

#include "vellmor/proto/wire_error.hpp"

namespace vellmor::proto {

// A failure of the sealed USB-RS485 link codecs: the wire error, shown behind the link's
// prefix ("USB-RS485 frame: ...").
struct WiredFrameError {
  WireError wire;

  std::string to_string() const;

  friend bool operator==(const WiredFrameError&, const WiredFrameError&) = default;
};

}  // namespace vellmor::proto
