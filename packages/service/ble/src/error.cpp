/*
 * Builds BLE errors that wrap an HTTP client error, turns them back, and renders an error of any
 * kind as one line of text. The stored number means different things per kind: attempts, a serial
 * or seconds.
 */
#include "vellmor/ble/error.hpp"

#include <fmt/format.h>

#include "vellmor/http/client.hpp"

namespace vellmor::ble {

BleError BleError::http(const http::ClientError& error) {
  BleError e{Kind::Http, error.text};
  // Kept as a byte that http_error() casts back to the client's own kind.
  e.http_kind_ = static_cast<std::uint8_t>(error.kind);
  return e;
}

http::ClientError BleError::http_error() const { return {static_cast<http::ClientError::Kind>(http_kind_), text_}; }

std::string BleError::to_string() const {
  switch (kind_) {
    case Kind::Ble:
      return "BLE error: " + text_;
    case Kind::BleAdapterUnavailable:
      return "BLE adapter unavailable: " + text_;
    case Kind::BleScanTimeout:
      return "BLE scan timeout";
    case Kind::BleConnectionFailed:
      return fmt::format("BLE connection failed after {} attempts: {}", number_, text_);
    case Kind::BleDeviceNotFound:
      // Zero-padded to eight hex digits: 0x1A2B prints as 00001A2B.
      return fmt::format("BLE device not found: serial {:08X}", number_);
    case Kind::BleSyncStall:
      return fmt::format("BLE sync stalled after {}s", number_);
    case Kind::BleSyncCancelled:
      return "BLE sync cancelled";
    case Kind::BlePairingFailed:
      return "BLE pairing failed: " + text_;
    case Kind::Storage:
      return "storage error: " + text_;
    case Kind::Http:
      return "HTTP request failed: " + text_;
    case Kind::InvalidPacket:
      return "invalid packet: " + text_;
    case Kind::Config:
      return "configuration error: " + text_;
    case Kind::OtaVerify:
      return "OTA verification failed: " + text_;
  }
  // Reached only when kind_ holds a value outside the cases above.
  return "BLE error: " + text_;
}

}  // namespace vellmor::ble
