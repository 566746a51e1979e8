/*
 * Reads the fixed header at the start of a BACnet APDU and builds complete reply datagrams.
 * decode_apdu_header fills in the fields its PDU type carries and gives the offset at which the
 * service data begins. The encoders share one path: a BVLC and NPDU header first, then the APDU
 * octets, and finished() last to write the total length. No state is kept between calls.
 */
#include "vellmor/bacnet_stack/apdu.hpp"

#include <array>
#include <initializer_list>

#include "append_octets.hpp"

namespace vellmor::bacnet {
namespace {

// These flags share the first octet with the PDU type in the upper four bits: 0x0C is a confirmed
// request, type 0, that is segmented and has more to follow.
constexpr std::uint8_t kSegmented = 0x08;
constexpr std::uint8_t kMoreFollows = 0x04;
constexpr std::uint8_t kSegmentedResponseAccepted = 0x02;
constexpr std::uint8_t kServerBit = 0x01;
constexpr std::uint8_t kSegmentationNone = 3;

// Indexed by the code from the request, so code 3 means 480 octets. Codes from 6 up have no entry
// and yield nothing.
constexpr std::array<std::uint16_t, 6> kMaxApduByCode{50, 128, 206, 480, 1024, 1476};

Octets unicast(const std::optional<NetworkAddress>& destination, std::initializer_list<std::uint8_t> apdu) {
  Octets out = encode_bvlc_npdu_header(bvlc::kOriginalUnicastNpdu, destination);
  out.insert(out.end(), apdu);
  return out;
}

// Must be the last step, since octets appended afterwards would not be included in the length.
Octets finished(Octets datagram) {
  patch_bvlc_length(datagram);
  return datagram;
}

}  // namespace

std::optional<std::uint16_t> max_apdu_accepted(std::uint8_t code) {
  if (code >= kMaxApduByCode.size()) return std::nullopt;
  return kMaxApduByCode[code];
}

expected<ApduHeader, WireError> decode_apdu_header(Bytes apdu) {
  proto::ByteCursor in(apdu);
  auto first = in.read_u8();
  if (!first) return make_unexpected(first.error());
  const std::uint8_t type = *first >> 4;
  // Checked before the cast so that the enum never holds a value outside its list; a first octet
  // of 0x80 gives type 8 and is refused.
  if (type > static_cast<std::uint8_t>(PduType::Abort)) return make_unexpected(WireError::invalid_value());
  ApduHeader h;
  h.type = static_cast<PduType>(type);
  const auto octet = [&](std::uint8_t& field) -> expected<void, WireError> {
    auto b = in.read_u8();
    if (!b) return make_unexpected(b.error());
    field = *b;
    return {};
  };
  // Requests and ComplexACKs: the invoke id, a segment's number and window, the service.
  const auto invoke_segment_and_service = [&]() -> expected<void, WireError> {
    // The order of these reads is the order on the wire. The two segment octets exist only when
    // the flag is set, so h.segmented has to be filled in before this runs.
    if (auto r = octet(h.invoke_id); !r) return r;
    if (h.segmented) {
      if (auto r = octet(h.sequence_number); !r) return r;
      if (auto r = octet(h.window_size); !r) return r;
    }
    return octet(h.service_choice);
  };
  expected<void, WireError> ok;
  switch (h.type) {
    case PduType::ConfirmedRequest: {
      h.segmented = (*first & kSegmented) != 0;
      h.more_follows = (*first & kMoreFollows) != 0;
      h.segmented_response_accepted = (*first & kSegmentedResponseAccepted) != 0;
      std::uint8_t sizes = 0;
      // A failed read leaves the switch with the error held in ok, and the check after the switch
      // returns it.
      if (ok = octet(sizes); !ok) break;
      // An octet of 0x75 splits into segments code 7 and size code 5, which is 1476 octets.
      h.max_segments_code = static_cast<std::uint8_t>((sizes >> 4) & 0x07);
      const auto max_apdu = max_apdu_accepted(sizes & 0x0F);
      if (!max_apdu) return make_unexpected(WireError::invalid_value());
      h.max_apdu = *max_apdu;
      ok = invoke_segment_and_service();
      break;
    }
    case PduType::UnconfirmedRequest:
      ok = octet(h.service_choice);
      break;
    case PduType::ComplexAck:
      h.segmented = (*first & kSegmented) != 0;
      h.more_follows = (*first & kMoreFollows) != 0;
      ok = invoke_segment_and_service();
      break;
    case PduType::SegmentAck:
      if (ok = octet(h.invoke_id); !ok) break;
      if (ok = octet(h.sequence_number); !ok) break;
      ok = octet(h.window_size);
      break;
    case PduType::SimpleAck:
    case PduType::Error:
    case PduType::Reject:
    case PduType::Abort:
      // Reject and Abort carry a reason in this position, so service_choice holds that reason for
      // them and not a service.
      if (ok = octet(h.invoke_id); !ok) break;
      ok = octet(h.service_choice);
      break;
  }
  if (!ok) return make_unexpected(ok.error());
  // For an unsegmented confirmed request this is 4, and a segmented one has two more octets,
  // giving 6.
  h.body_offset = in.pos();
  return h;
}

// The service is fixed to WriteProperty. encode_subscribe_cov_ack is the counterpart for
// subscriptions.
Octets encode_simple_ack(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination) {
  return finished(unicast(destination, {0x20, invoke_id, service::kWriteProperty}));
}

Octets encode_error_pdu(std::uint8_t invoke_id, std::uint8_t service_choice, std::uint32_t error_class,
                        std::uint32_t error_code, const std::optional<NetworkAddress>& destination) {
  Octets out = unicast(destination, {0x50, invoke_id, service_choice});
  append(out, encode_application_enumerated(error_class));
  append(out, encode_application_enumerated(error_code));
  return finished(std::move(out));
}

Octets encode_reject(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination) {
  return finished(unicast(destination, {0x60, invoke_id, kRejectUnrecognizedService}));
}

Octets encode_abort(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination) {
  // The server bit turns 0x70 into 0x71, marking the abort as sent by the side that answers
  // requests.
  return finished(unicast(destination, {0x70 | kServerBit, invoke_id, kAbortSegmentationNotSupported}));
}

Octets encode_subscribe_cov_ack(std::uint8_t invoke_id, const std::optional<NetworkAddress>& destination) {
  return finished(unicast(destination, {0x20, invoke_id, service::kSubscribeCov}));
}

// Goes out as a broadcast, so there is no destination to pass. The receiver tells the four values
// apart by their order, which must not change.
Octets encode_i_am(std::uint32_t device_id, std::uint16_t vendor_id) {
  Octets out = encode_bvlc_npdu_header(bvlc::kOriginalBroadcastNpdu);
  out.push_back(0x10);
  out.push_back(service::kIAm);
  append(out, encode_application_object_id(8, device_id));
  append(out, encode_application_unsigned(kMaxApduOctets));
  append(out, encode_application_enumerated(kSegmentationNone));
  append(out, encode_application_unsigned(vendor_id));
  return finished(std::move(out));
}

Octets encode_read_property_ack(std::uint8_t invoke_id, std::uint32_t object_type, std::uint32_t instance,
                                std::uint32_t property, std::optional<std::uint32_t> array_index, const Octets& value,
                                const std::optional<NetworkAddress>& destination) {
  // The whole answer in one buffer: the object identifier, the property and the index take 5
  // octets each at most.
  constexpr std::size_t kFixed = 3 + 5 + 5 + 5 + 2;
  Octets out = encode_bvlc_npdu_header(bvlc::kOriginalUnicastNpdu, destination, kFixed + value.size());
  out.insert(out.end(), {0x30, invoke_id, service::kReadProperty});
  append_context_object_id(out, 0, object_type, instance);
  append_context_unsigned(out, 1, property);
  // A missing index is left out, not sent as 0, because 0 is an index in its own right that asks
  // for an array's length.
  if (array_index) append_context_unsigned(out, 2, *array_index);
  out.push_back(0x3e);
  // The value arrives already encoded and is copied as it stands between the opening and closing
  // octets of context tag 3.
  append(out, value);
  out.push_back(0x3f);
  return finished(std::move(out));
}

}  // namespace vellmor::bacnet
