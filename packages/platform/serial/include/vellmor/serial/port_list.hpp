#pragma once

// The machine's serial ports as udev lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::serial {

enum class PortType : std::uint8_t { Usb, Pci, Bluetooth, Unknown };

struct PortInfo {
  std::string name;  // the device node, such as /dev/ttyUSB0
  PortType type = PortType::Unknown;
  // USB ports only, each as the adapter reports it, when it does.
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// Every tty device that sits on a bus (virtual consoles and pseudo-terminals have none), in
// udev's order. The USB fields come from the parent usb device's sysfs attributes, which do
// not need a running udevd. Fails with udev's or the system's text.
expected<std::vector<PortInfo>, std::string> list_serial_ports();

}  // namespace vellmor::serial
