#pragma once

#include <cstdint>
#include <string>

namespace vellmor::edge {

// One failure of the controller link. Configuration checks at start-up only raise `Config`; the
// other cases belong to the link's transports and back ends.
struct LinkError {
  enum class Kind : std::uint8_t {
    Io,                  // text: the system's error
    Timeout,             // timeout_ms
    ModbusException,     // function, code
    ModbusProtocol,      // text
    BacnetError,         // error_class, code
    BacnetProtocol,      // text
    Http,                // text: the HTTP client's error
    BackendStatus,       // status, text: the reply body
    Backend,             // text
    Config,              // text
    UnsupportedCommand,  // text
  };

  Kind kind = Kind::Config;
  std::string text;
  std::uint64_t timeout_ms = 0;
  std::uint32_t function = 0;  // Modbus function code
  std::uint32_t error_class = 0;
  std::uint32_t code = 0;  // Modbus exception code or BACnet error code
  std::uint16_t status = 0;

  static LinkError config(std::string message) { return LinkError{Kind::Config, std::move(message)}; }

  // "configuration error: {}", "request timed out after {} ms", …
  std::string to_string() const;
  // For logs: the case name with its value, `Timeout(2000)`, `Io("…")`, or with its named fields,
  // `ModbusException { function: 4, code: 2 }`.
  std::string debug_string() const;

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

}  // namespace vellmor::edge
