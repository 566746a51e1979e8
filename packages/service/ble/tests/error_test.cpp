/*
 * Fixes the texts and the payload of BleError. A table builds errors through the factories and
 * compares to_string() with the full text, and a second test checks that a wrapped HTTP error can
 * still be taken apart.
 */
#include <gtest/gtest.h>

#include "vellmor/ble/error.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::ble {
namespace {

// device_not_found prints at least eight uppercase hex digits: 42 is 0x2A and is padded to
// 0000002A, while a nine-digit serial is kept whole instead of being cut to 32 bits.
TEST(BleError, DisplayTexts) {
  const struct {
    BleError error;
    const char* text;
  } cases[] = {
      {BleError::ble("connect failed: x"), "BLE error: connect failed: x"},
      {BleError::adapter_unavailable("reset failed"), "BLE adapter unavailable: reset failed"},
      {BleError::scan_timeout(), "BLE scan timeout"},
      {BleError::device_not_found(42), "BLE device not found: serial 0000002A"},
      {BleError::device_not_found(0xA1000001), "BLE device not found: serial A1000001"},
      {BleError::device_not_found(0x1A1000001ULL), "BLE device not found: serial 1A1000001"},
      {BleError::sync_stall(8), "BLE sync stalled after 8s"},
      {BleError::sync_cancelled(), "BLE sync cancelled"},
      {BleError::pairing_failed("no"), "BLE pairing failed: no"},
      {BleError::storage("disk"), "storage error: disk"},
      {BleError::http(http::ClientError{http::ClientError::Kind::Timeout, "Timeout was reached"}),
       "HTTP request failed: Timeout was reached"},
      {BleError::invalid_packet("short"), "invalid packet: short"},
      {BleError::config("bad"), "configuration error: bad"},
      {BleError::ota_verify("sig"), "OTA verification failed: sig"},
      // One attempt still reads "attempts"; the message nests the attempt's own display text.
      {BleError::connection_failed(1, "connect timed out after 20s"),
       "BLE connection failed after 1 attempts: connect timed out after 20s"},
      {BleError::connection_failed(3, BleError::ble("connect failed: le-connection-abort-by-local").to_string()),
       "BLE connection failed after 3 attempts: BLE error: connect failed: le-connection-abort-by-local"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The display text carries the client's message but not its kind, as the Timeout row above shows,
// so code that has to tell a failed connect from a timeout reads http_error().
TEST(BleError, HttpKeepsTheClientValue) {
  const http::ClientError client{http::ClientError::Kind::Connect, "Could not connect"};
  const auto error = BleError::http(client);
  EXPECT_EQ(error.kind(), BleError::Kind::Http);
  EXPECT_EQ(error.http_error().kind, http::ClientError::Kind::Connect);
  EXPECT_EQ(error.http_error().text, "Could not connect");
}

}  // namespace
}  // namespace vellmor::ble
