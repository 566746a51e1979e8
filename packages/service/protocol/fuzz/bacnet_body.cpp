/*
 * Fuzzes the BACnet configuration and sensor link encoders. Input that parses as strict JSON is
 * encoded twice, and both runs must agree on success, bytes or error text. A finished body then
 * goes to the checker for its layout. A broken rule ends in abort(), which the fuzzer reports as a
 * crash, while rejected input simply returns 0.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/protocol/bacnet_body.hpp"

namespace {

using Body = std::vector<std::uint8_t>;

// Walks the BACnet body by its layout; every length and code must be in range and the walk must
// end exactly at the last byte.
void check_bacnet(const Body& b) {
  std::size_t pos = 12;
  // Tests that n bytes remain but leaves pos alone, so it has to run before b[pos] is read.
  const auto need = [&](std::size_t n) {
    if (b.size() < pos + n) std::abort();
  };
  const auto flag = [&] {
    need(1);
    if (b[pos++] > 1) std::abort();
  };
  // A text is a length byte plus that many bytes: length 3 needs 4 bytes and moves pos by 4,
  // length 0 moves it by 1.
  const auto text = [&] {
    need(1);
    const std::size_t length = b[pos];
    need(1 + length);
    pos += 1 + length;
  };
  // The size test comes first so that the four bytes at offset 8 exist; 4194303 is 2^22 - 1, so
  // the value must fit in 22 bits.
  if (b.size() < 12 || vellmor::proto::get_u32_le(&b[8]) > 4194303) std::abort();
  need(1);
  const std::uint8_t transport = b[pos++];
  if (transport == 0) {
    need(2);
    if (vellmor::proto::get_u16_le(&b[pos]) == 0) std::abort();
    pos += 2;
    flag();
    text();
  } else if (transport == 1) {
    need(3);
    if (b[pos] > 127 || b[pos + 1] > 3 || b[pos + 2] > 127) std::abort();
    pos += 3;
  } else {
    std::abort();
  }
  flag();
  need(1);
  const std::size_t count = b[pos++];
  if (count > vellmor::protocol::kBacnetPointLimit) std::abort();
  for (std::size_t i = 0; i < count; ++i) {
    text();
    need(5);
    if (b[pos] != 0 && b[pos] != 1 && b[pos] != 2 && b[pos] != 4) std::abort();
    if (vellmor::proto::get_u32_le(&b[pos + 1]) > 4194303) std::abort();
    pos += 5;
    flag();
    flag();
    text();
  }
  if (pos != b.size()) std::abort();
}

void check_links(const Body& b) {
  if (b.size() < 9) std::abort();
  const std::size_t count = b[8];
  // Two links need exactly 9 + 2 * 21 = 51 bytes; this equality also keeps the reads in the loop
  // within the body.
  if (count > vellmor::protocol::kSensorLinkLimit || b.size() != 9 + count * 21) std::abort();
  for (std::size_t i = 0; i < count; ++i) {
    if (vellmor::proto::get_u32_le(&b[9 + i * 21 + 17]) == 0) std::abort();
  }
}

}  // namespace

// The first byte picks the body (even: BACnet configuration, odd: sensor links), the rest is the JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellmor;
  if (size == 0) return 0;
  const bool links = (data[0] & 1) != 0;
  auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!value) return 0;

  const auto encode = [&] {
    return links ? protocol::encode_sensor_links_body(*value) : protocol::encode_bacnet_config_body(*value);
  };
  const auto body = encode();
  const auto again = encode();
  if (body.has_value() != again.has_value()) std::abort();
  if (!body) {
    if (body.error().empty() || body.error() != again.error()) std::abort();
    return 0;
  }
  if (*body != *again) std::abort();
  if (links) {
    check_links(*body);
  } else {
    check_bacnet(*body);
  }
  return 0;
}
