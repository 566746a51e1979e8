#pragma once

// The smart outlets' BLE link: 0xED frames on four characteristics, a password login, reading
// the plug's LoRaWAN identity and writing its settings.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

inline constexpr std::uint8_t outlet_frame_marker = 0xED;
inline constexpr std::uint8_t outlet_read = 0;
inline constexpr std::uint8_t outlet_write = 1;

namespace outlet_key {
inline constexpr std::uint8_t password = 0x01;
inline constexpr std::uint8_t dev_eui = 0x02;
inline constexpr std::uint8_t app_eui = 0x03;
inline constexpr std::uint8_t app_key = 0x04;
inline constexpr std::uint8_t reserved = 0x26;
inline constexpr std::uint8_t last_low = 0x60;  // keys above travel on the high-key characteristic
}  // namespace outlet_key

struct OutletWrite {
  std::uint8_t key = 0;
  Bytes bytes;
  bool verify = false;
  std::optional<std::string> label;

  friend bool operator==(const OutletWrite&, const OutletWrite&) = default;
};

enum class OutletErrorKind : std::uint8_t { NotFound, Connect, Password, Rejected, Timeout, Disconnected, Protocol };

// "not_found", "connect", ...: the kind as the page receives it.
std::string_view outlet_error_kind_name(OutletErrorKind kind);
// "NotFound", "Connect", ...: the kind as log lines name it.
std::string_view outlet_error_kind_variant(OutletErrorKind kind);

struct OutletError {
  OutletErrorKind kind;
  std::string message;

  // {"kind": …, "message": …}
  std::string to_json() const;
  friend bool operator==(const OutletError&, const OutletError&) = default;
};

struct OutletLinkResult {
  Bytes dev_eui;
  Bytes app_eui;
  Bytes app_key;

  // {"dev_eui": [...], "app_eui": [...], "app_key": [...]}
  std::string to_json() const;
  friend bool operator==(const OutletLinkResult&, const OutletLinkResult&) = default;
};

// The product's waits; tests shrink them.
struct OutletTimings {
  std::chrono::nanoseconds reply = std::chrono::seconds(10);  // from the completed write of a request
  std::chrono::nanoseconds settle = std::chrono::milliseconds(500);  // between the subscriptions and the login
  std::uint32_t connect_attempts = 3;
};

// One link's state, owned by link_outlet for its duration.
struct OutletLink {
  PeripheralHandle peripheral;
  std::map<Uuid, Characteristic> characteristics;
  std::unique_ptr<NotificationStream> notifications;
  OutletTimings timings;
};

// 0xED, operation, key, length (the payload's length reduced to 8 bits), payload.
Bytes build_outlet_frame(std::uint8_t operation, std::uint8_t key, std::span<const std::uint8_t> payload);

// Whether a notified value is a whole frame answering `key` (any other is dropped unread).
bool outlet_reply_for(std::span<const std::uint8_t> value, std::uint8_t key);
// A write reply that accepts: operation 1, at least one payload byte, status 1.
bool outlet_write_accepted(std::span<const std::uint8_t> reply);
// The value of a read reply for `key`, or "unexpected reply for key 0x{key}".
expected<Bytes, OutletError> decode_outlet_read_reply(std::span<const std::uint8_t> reply, std::uint8_t key);

// Whether a notified value is a whole frame answering `key` (any other is dropped unread).
bool outlet_reply_for(std::span<const std::uint8_t> value, std::uint8_t key);
// A write reply that accepts: operation 1, at least one payload byte, status 1.
bool outlet_write_accepted(std::span<const std::uint8_t> reply);
// The value of a read reply for `key`, or "unexpected reply for key 0x{key}".
expected<Bytes, OutletError> decode_outlet_read_reply(std::span<const std::uint8_t> reply, std::uint8_t key);

// The first write that names a reserved key or carries more than 255 bytes decides.
expected<void, OutletError> validate_outlet_writes(const std::vector<OutletWrite>& writes);

// One request and its reply: the whole reply frame.
boost::asio::awaitable<expected<Bytes, OutletError>> outlet_exchange(OutletLink& link, std::uint8_t key, Bytes frame,
                                                                     bool login);
// Whether the plug accepted the value.
boost::asio::awaitable<expected<bool, OutletError>> outlet_write_key(OutletLink& link, std::uint8_t key,
                                                                     std::span<const std::uint8_t> value, bool login);
// The key's value bytes.
boost::asio::awaitable<expected<Bytes, OutletError>> outlet_read_key(OutletLink& link, std::uint8_t key);

// Connects, logs in with the 8-character password, reads the identity, applies the writes and
// disconnects. Once connected, every way out disconnects.
boost::asio::awaitable<expected<OutletLinkResult, OutletError>> link_outlet(PeripheralHandle peripheral,
                                                                            std::string password,
                                                                            std::vector<OutletWrite> writes,
                                                                            OutletTimings timings = {});

}  // namespace vellmor::ble
