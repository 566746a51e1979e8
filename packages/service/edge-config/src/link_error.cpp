#include "vellmor/edge_config/link_error.hpp"

#include <string_view>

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

namespace {

// A text as a quoted string literal, control characters escaped.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string LinkError::debug_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({})", quoted_text(text));
    case Kind::Timeout: return fmt::format("Timeout({})", timeout_ms);
    case Kind::ModbusException: return fmt::format("ModbusException {{ function: {}, code: {} }}", function, code);
    case Kind::ModbusProtocol: return fmt::format("ModbusProtocol({})", quoted_text(text));
    case Kind::BacnetError: return fmt::format("BacnetError {{ class: {}, code: {} }}", error_class, code);
    case Kind::BacnetProtocol: return fmt::format("BacnetProtocol({})", quoted_text(text));
    case Kind::Http: return fmt::format("Http({})", quoted_text(text));
    case Kind::BackendStatus: return fmt::format("BackendStatus {{ status: {}, body: {} }}", status, quoted_text(text));
    case Kind::Backend: return fmt::format("Backend({})", quoted_text(text));
    case Kind::Config: return fmt::format("Config({})", quoted_text(text));
    case Kind::UnsupportedCommand: return fmt::format("UnsupportedCommand({})", quoted_text(text));
  }
  return quoted_text(text);
}

}  // namespace vellmor::edge
