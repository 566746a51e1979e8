#pragma once

#include <cstdint>
#include <string>


namespace vellmor::http {
struct ClientError;
}

namespace vellmor::ble {

// The one error of the BLE layer and of the sensor sync. Each kind carries its cause and has a
// fixed display text; callers put that text into their own sentences.
class BleError {
 public:
  enum class Kind : std::uint8_t {
    Ble,
    BleAdapterUnavailable,
    BleScanTimeout,
    BleConnectionFailed,
    BleDeviceNotFound,
    BleSyncStall,
    BleSyncCancelled,
    BlePairingFailed,
    Storage,
    Http,
    InvalidPacket,
    Config,
    OtaVerify,
  };

  static BleError ble(std::string text) { return {Kind::Ble, std::move(text)}; }
  static BleError adapter_unavailable(std::string text) { return {Kind::BleAdapterUnavailable, std::move(text)}; }
  static BleError scan_timeout() { return {Kind::BleScanTimeout, {}}; }
  static BleError connection_failed(std::uint32_t attempts, std::string message) {
    BleError e{Kind::BleConnectionFailed, std::move(message)};
    e.number_ = attempts;
    return e;
  }
  static BleError device_not_found(std::uint64_t serial) {
    BleError e{Kind::BleDeviceNotFound, {}};
    e.number_ = serial;
    return e;
  }
  static BleError sync_stall(std::uint64_t seconds) {
    BleError e{Kind::BleSyncStall, {}};
    e.number_ = seconds;
    return e;
  }
  static BleError sync_cancelled() { return {Kind::BleSyncCancelled, {}}; }
  static BleError pairing_failed(std::string text) { return {Kind::BlePairingFailed, std::move(text)}; }
  static BleError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  // Takes the HTTP client's error value unchanged.
  static BleError http(const http::ClientError& error);
  static BleError invalid_packet(std::string text) { return {Kind::InvalidPacket, std::move(text)}; }
  static BleError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static BleError ota_verify(std::string text) { return {Kind::OtaVerify, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text (connection failures: the message); empty for kinds without one.
  const std::string& text() const { return text_; }
  // BleConnectionFailed: the attempts; BleDeviceNotFound: the serial; BleSyncStall: the seconds.
  std::uint64_t number() const { return number_; }
  // Http: the HTTP client's error value as it came.
  http::ClientError http_error() const;

  std::string to_string() const;

  friend bool operator==(const BleError&, const BleError&) = default;

 private:
  BleError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t number_ = 0;
  std::uint8_t http_kind_ = 0;
};

}  // namespace vellmor::ble
