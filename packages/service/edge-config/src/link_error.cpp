#include "vellmor/edge_config/link_error.hpp"

#include <fmt/format.h>

namespace vellmor::edge {

std::string LinkError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error: {}", text);
    case Kind::Timeout:
      return fmt::format("request timed out after {} ms", timeout_ms);
    case Kind::ModbusException:
      return fmt::format("Modbus exception 0x{:02X} for function 0x{:02X}", code, function);
    case Kind::ModbusProtocol:
      return fmt::format("Modbus protocol error: {}", text);
    case Kind::BacnetError:
      return fmt::format("BACnet error class {} code {}", error_class, code);
    case Kind::BacnetProtocol:
      return fmt::format("BACnet protocol error: {}", text);
    case Kind::Http:
      return fmt::format("backend HTTP error: {}", text);
    case Kind::BackendStatus:
      return fmt::format("backend rejected request: {} {}", status, text);
    case Kind::Backend:
      return fmt::format("backend error: {}", text);
    case Kind::Config:
      return fmt::format("configuration error: {}", text);
    case Kind::UnsupportedCommand:
      return fmt::format("unsupported command: {}", text);
  }
  return text;
}

}  // namespace vellmor::edge
