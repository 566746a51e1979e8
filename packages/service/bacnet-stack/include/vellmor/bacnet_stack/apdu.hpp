#pragma once

// APDU headers (ASHRAE 135 clause 20.1): the reader of received ones and the answers we send.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vellmor/bacnet_stack/framing.hpp"
#include "vellmor/bacnet_stack/items.hpp"
#include "vellmor/bacnet_stack/tags.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::bacnet {

enum class PduType : std::uint8_t {
  ConfirmedRequest = 0,
  UnconfirmedRequest = 1,
  SimpleAck = 2,
  ComplexAck = 3,
  SegmentAck = 4,
  Error = 5,
  Reject = 6,
  Abort = 7,
};

namespace service {
// Confirmed services.
inline constexpr std::uint8_t kSubscribeCov = 0x05;
inline constexpr std::uint8_t kReadProperty = 0x0c;
inline constexpr std::uint8_t kReadPropertyMultiple = 0x0e;
inline constexpr std::uint8_t kWriteProperty = 0x0f;
// Unconfirmed services.
inline constexpr std::uint8_t kIAm = 0x00;
inline constexpr std::uint8_t kWhoIs = 0x08;
}  // namespace service

inline constexpr std::uint8_t kRejectUnrecognizedService = 9;
inline constexpr std::uint8_t kAbortSegmentationNotSupported = 4;
inline constexpr std::uint16_t kMaxApduOctets = 1476;

// The fixed part of a received APDU. Fields a PDU type does not carry stay 0 / false.
struct ApduHeader {
  PduType type = PduType::ConfirmedRequest;
  bool segmented = false;
  bool more_follows = false;
  bool segmented_response_accepted = false;
  std::uint8_t max_segments_code = 0;
  std::uint16_t max_apdu = 0;  // octets the client accepts (confirmed requests)
  std::uint8_t invoke_id = 0;
  std::uint8_t sequence_number = 0;
  std::uint8_t window_size = 0;
  std::uint8_t service_choice = 0;  // or the reason of a Reject or Abort
  std::size_t body_offset = 0;      // where the service's own octets begin

  friend bool operator==(const ApduHeader&, const ApduHeader&) = default;
};

// The octets a client accepts by the maximum-APDU code (the low nibble of a confirmed request's
// octet 1): 50, 128, 206, 480, 1024, 1476 for 0..5; nothing for the reserved codes.
std::optional<std::uint16_t> max_apdu_accepted(std::uint8_t code);

// UnexpectedEnd for a header cut short; InvalidValue for a PDU type above 7 or a reserved
// maximum-APDU code.
expected<ApduHeader, WireError> decode_apdu_header(Bytes apdu);

// Answers: whole datagrams, function 0a, length patched. `destination` is the request's
// SNET/SADR when it had them.
Octets encode_simple_ack(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination = std::nullopt);
Octets encode_error_pdu(std::uint8_t invoke_id, std::uint8_t service_choice, std::uint32_t error_class,
                        std::uint32_t error_code, const std::optional<NetworkAddress>& destination = std::nullopt);
// Reason 9, unrecognized-service.
Octets encode_reject(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination = std::nullopt);
// From the server, reason 4, segmentation-not-supported.
Octets encode_abort(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination = std::nullopt);
Octets encode_subscribe_cov_ack(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination = std::nullopt);

// Broadcast (function 0b): the Device object, 1476 octets, no segmentation, the vendor.
Octets encode_i_am(std::uint32_t device_id, std::uint16_t vendor_id);

// ComplexACK of ReadProperty around the already encoded value items.
Octets encode_read_property_ack(std::uint8_t invoke_id, std::uint32_t object_type, std::uint32_t instance,
                                std::uint32_t property, std::optional<std::uint32_t> array_index, const Octets& value,
                                const std::optional<NetworkAddress>& destination = std::nullopt);

}  // namespace vellmor::bacnet
