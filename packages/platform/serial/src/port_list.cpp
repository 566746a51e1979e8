/*
 * Lists tty devices through libudev and sorts them by the bus they sit on. list_serial_ports scans
 * the tty subsystem, opens each entry and passes those with a node and a parent to describe, which
 * climbs the ancestors and, for USB, reads the adapter's attributes. Failures of the scan itself
 * end the call with an error text, while a single device that cannot be opened is left out.
 */
#include "vellmor/serial/port_list.hpp"

#include <libudev.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

namespace vellmor::serial {
namespace {

// One deleter serves the three handle types by overload. It is only for references we own:
// parents, attribute strings and list entries are borrowed from their udev objects and must not be
// wrapped.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using Owned = std::unique_ptr<T, UdevDeleter>;

// A zero code would read as success in an error message, so it is reported as EIO.
std::string errno_text(int code) { return std::strerror(code != 0 ? code : EIO); }

// A missing attribute gives nothing, a blank one an empty string. The text is copied because udev
// owns the original.
std::optional<std::string> attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// The whole text must be hexadecimal and fit 16 bits: "1a2b" gives 6699, while "1a2x" (left-over
// character) and "12345" (too large) give nothing.
std::optional<std::uint16_t> hex_attribute(udev_device* device, const char* name) {
  auto text = attribute(device, name);
  if (!text || text->empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value, 16);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The bus the tty hangs off, told by the first ancestor on one of the buses we name.
PortInfo describe(udev_device* tty, std::string name) {
  PortInfo info;
  info.name = std::move(name);
  // Nearest ancestor first matters: a USB controller is often a PCI device itself, so its adapters
  // have both buses above them and must stop at usb.
  for (udev_device* parent = udev_device_get_parent(tty); parent != nullptr;
       parent = udev_device_get_parent(parent)) {
    const char* subsystem = udev_device_get_subsystem(parent);
    if (subsystem == nullptr) continue;
    const std::string_view bus(subsystem);
    if (bus == "usb") {
      // The interface's parent of type usb_device holds the descriptor strings.
      udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
      // Set before the device lookup, so the port counts as USB even when no usb_device is found
      // and its fields stay empty.
      info.type = PortType::Usb;
      if (usb != nullptr) {
        info.vendor_id = hex_attribute(usb, "idVendor");
        info.product_id = hex_attribute(usb, "idProduct");
        info.serial_number = attribute(usb, "serial");
        info.manufacturer = attribute(usb, "manufacturer");
        info.product = attribute(usb, "product");
      }
      return info;
    }
    if (bus == "pci") {
      info.type = PortType::Pci;
      return info;
    }
    if (bus == "bluetooth") {
      info.type = PortType::Bluetooth;
      return info;
    }
  }
  // No ancestor was on a named bus, so the type keeps its default, Unknown.
  return info;
}

}  // namespace

expected<std::vector<PortInfo>, std::string> list_serial_ports() {
  // Cleared so that a failure that sets no errno does not report a stale one from earlier code.
  errno = 0;
  Owned<udev> context(udev_new());
  if (!context) return make_unexpected(errno_text(errno));
  Owned<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return make_unexpected(errno_text(errno));
  // These calls return a negated errno, hence the sign change.
  if (int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0) return make_unexpected(errno_text(-rc));
  if (int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0) return make_unexpected(errno_text(-rc));

  std::vector<PortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    Owned<udev_device> tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    // A device can be unplugged between the scan and this lookup; the rest of the list is still
    // wanted.
    if (!tty) continue;
    const char* node = udev_device_get_devnode(tty.get());
    // Consoles and pseudo-terminals have no device beneath them.
    if (node == nullptr || udev_device_get_parent(tty.get()) == nullptr) continue;
    ports.push_back(describe(tty.get(), node));
  }
  return ports;
}

}  // namespace vellmor::serial
