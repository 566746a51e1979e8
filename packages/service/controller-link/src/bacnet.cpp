/*
 * Reads and writes the present value of BACnet objects over a UDP socket, one confirmed request at
 * a time. A read or write takes the next invoke id, builds the service parameters, wraps them in a
 * BVLC/NPDU/APDU frame and hands that to bacnet_transaction, which sends it and waits for the
 * datagram with the same id. Error, Reject and Abort answers become a LinkError there, so the
 * callers only tell one kind of acknowledgement from another. The invoke id lives in the
 * connection and is what keeps a late answer from being taken for the current one.
 */
#include "vellmor/controller_link/bacnet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link_errors.hpp"
#include "vellmor/bacnet_stack/apdu.hpp"
#include "vellmor/bacnet_stack/framing.hpp"
#include "vellmor/bacnet_stack/items.hpp"
#include "vellmor/bacnet_stack/tags.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::controller_link {
namespace {

namespace asio = boost::asio;
using bacnet::BacnetTag;
using bacnet::PduType;
using Bytes = std::span<const std::uint8_t>;
constexpr std::uint32_t kPresentValue = 85;
constexpr std::uint32_t kWritePriority = 8;
// A bit of the NPDU control octet, which tells the device that the sender waits for an answer.
constexpr std::uint8_t kExpectingReply = 0x04;
// Maximum segments unspecified, maximum APDU 1476 octets.
constexpr std::uint8_t kSegmentationAndSize = 0x05;
// Holds the 1476-octet APDU the request announces plus 4 octets of BVLC and a plain 2-octet NPDU,
// 1482 in all.
constexpr std::size_t kDatagramBuffer = 1500;

// Context tags 0 and 1 of both services: the object and its present-value property.
Octets present_value_of(std::uint32_t object_type, std::uint32_t instance) {
  Octets out = bacnet::encode_context_object_id(0, object_type, instance);
  const Octets property = bacnet::encode_context_unsigned(1, kPresentValue);
  out.insert(out.end(), property.begin(), property.end());
  return out;
}

LinkError bacnet_protocol(std::string text) { return link_error(LinkError::Kind::BacnetProtocol, std::move(text)); }

// The PDU type is the high half of the first octet, so 0x30 gives 3, a ComplexACK. The APDU must
// not be empty.
PduType pdu_type(Bytes apdu) { return static_cast<PduType>(apdu[0] >> 4); }

// The APDU of a datagram that answers `invoke_id`, or nothing for traffic to pass over.
std::optional<Bytes> answer_to(Bytes datagram, std::uint8_t invoke_id) {
  auto npdu = bacnet::parse_bvlc_npdu(datagram);
  if (!npdu) return std::nullopt;
  const Bytes apdu = npdu->apdu;
  // In the five answer types below the invoke id is the second octet. A confirmed request keeps it
  // in the third, so a match here means nothing until the type has been checked too. Callers may
  // rely on at least 2 octets in what is returned.
  if (apdu.size() < 2 || apdu[1] != invoke_id) return std::nullopt;
  switch (pdu_type(apdu)) {
    case PduType::SimpleAck:
    case PduType::ComplexAck:
    case PduType::Error:
    case PduType::Reject:
    case PduType::Abort:
      return apdu;
    default:
      return std::nullopt;
  }
}

// An Error's class or code: an application-tagged unsigned of at most 4 octets, else 0.
std::uint32_t error_number(Bytes apdu, std::size_t& position) {
  if (position >= apdu.size()) return 0;
  // Decoding the tag moves the position to its content, so the bounds check that follows concerns
  // the content alone.
  auto tag = bacnet::decode_tag(apdu, position);
  if (!tag) return 0;
  const std::size_t length = tag->is_opening || tag->is_closing ? 0 : tag->length_value;
  if (position + length > apdu.size()) {
    // Jumping to the end makes a following call return 0 as well, instead of reading a number out
    // of the middle of a cut-off item.
    position = apdu.size();
    return 0;
  }
  const std::uint32_t value = bacnet::read_be_unsigned(apdu.subspan(position), length);
  position += length;
  // The position has already passed the content, so an item that counts as 0 does not stop the
  // next one from being read.
  return tag->is_context || length > 4 ? 0 : value;
}

LinkError error_reply(Bytes apdu) {
  // Skips the type, the invoke id and the service choice. With 50 01 0C 91 02 91 20 the first call
  // reads tag 0x91 and content 2 as the class, the second reads 0x20 as the code, 32. The class
  // comes first on the wire, so the two calls must keep this order.
  std::size_t position = 3;
  LinkError error;
  error.kind = LinkError::Kind::BacnetError;
  error.error_class = error_number(apdu, position);
  error.code = error_number(apdu, position);
  return error;
}

asio::awaitable<expected<Octets, LinkError>> exchange(BacnetConnection& connection, Bytes frame,
                                                      std::uint8_t invoke_id) {
  auto [send_ec, sent] = co_await connection.socket.async_send(asio::buffer(frame.data(), frame.size()), use_tuple);
  (void)sent;
  if (send_ec) co_return make_unexpected(io_error(send_ec));
  std::array<std::uint8_t, kDatagramBuffer> buffer{};
  // Datagrams that are not the answer are dropped and the wait goes on. The loop has no limit of
  // its own; the deadline in bacnet_transaction ends it when no answer comes.
  for (;;) {
    auto [ec, n] = co_await connection.socket.async_receive(asio::buffer(buffer), use_tuple);
    if (ec) co_return make_unexpected(io_error(ec));
    if (auto apdu = answer_to(Bytes(buffer.data(), n), invoke_id)) co_return Octets(apdu->begin(), apdu->end());
  }
}

// A context tag `number` whose content octets are all there; the position moves past them.
bool skip_context_item(Bytes apdu, std::size_t& position, std::uint8_t number, const char* truncated,
                       const char* wrong, expected<void, LinkError>& failure) {
  // On success the position ends up behind the content and `failure` stays untouched; on false
  // `failure` holds the error and the position must not be used further.
  auto tag = bacnet::decode_tag(apdu, position);
  if (!tag) {
    failure = make_unexpected(bacnet_protocol(truncated));
    return false;
  }
  if (!tag->is_context || tag->is_opening || tag->is_closing || tag->tag_number != number ||
      position + tag->length_value > apdu.size()) {
    failure = make_unexpected(bacnet_protocol(wrong));
    return false;
  }
  position += tag->length_value;
  return true;
}


}  // namespace

// Walks the reply item by item. For analog-value 5 at 42.0 it is 30 01 0C, then 0C 00 80 00 05
// (object), 19 55 (property 85), 3E (opening tag 3), 44 42 28 00 00 (REAL) and 3F. The object and
// property are checked for their tags but not compared with the request; the invoke id ties the
// two together.
expected<BacnetValue, LinkError> decode_present_value_ack(Bytes apdu, std::uint8_t invoke_id) {
  if (apdu.size() <= 2 || pdu_type(apdu) != PduType::ComplexAck || apdu[1] != invoke_id) {
    return make_unexpected(bacnet_protocol("malformed ComplexACK"));
  }
  if (apdu[2] != kServiceReadProperty) return make_unexpected(bacnet_protocol(fmt::format("unexpected service {} in ComplexACK", apdu[2])));
  std::size_t position = 3;
  expected<void, LinkError> failure;
  if (!skip_context_item(apdu, position, 0, "truncated ACK (object id)", "expected object id tag", failure) ||
      !skip_context_item(apdu, position, 1, "truncated ACK (property)", "expected property tag", failure)) {
    return make_unexpected(std::move(failure.error()));
  }
  // An array index may come before the value.
  std::size_t peek = position;
  // Decoding works on a copy of the position, so without an index the opening tag is still there
  // to be read from `position`.
  if (auto index = bacnet::decode_tag(apdu, peek);
      index && index->is_context && !index->is_opening && !index->is_closing && index->tag_number == 2) {
    // An index that claims more octets than there are lands on the end, and the next decode
    // reports a truncated value.
    position = std::min(apdu.size(), peek + index->length_value);
  }
  auto opening = bacnet::decode_tag(apdu, position);
  if (!opening) return make_unexpected(bacnet_protocol("truncated ACK (value)"));
  if (!opening->is_opening || opening->tag_number != 3) return make_unexpected(bacnet_protocol("expected opening tag 3"));
  auto value = decode_application_value(apdu, position);
  if (!value) return make_unexpected(std::move(value.error()));
  return value->first;
}

std::string debug_string(const BacnetValue& value) {
  switch (value.kind) {
    case BacnetValue::Kind::Null: return "Null";
    case BacnetValue::Kind::Bool: return value.boolean ? "Bool(true)" : "Bool(false)";
    case BacnetValue::Kind::Unsigned: return fmt::format("Unsigned({})", value.unsigned_value);
    case BacnetValue::Kind::Real: return fmt::format("Real({})", value.real);
    case BacnetValue::Kind::Enumerated: return fmt::format("Enumerated({})", value.unsigned_value);
  }
  return "Null";
}

expected<std::uint32_t, LinkError> parse_bacnet_object_type(std::string_view name) {
  // The place in the array is the BACnet object type number, so the order must not change:
  // analog-value is 2, binary-output is 4.
  static constexpr std::array<std::string_view, 5> kNames = {"analog-input", "analog-output", "analog-value",
                                                             "binary-input", "binary-output"};
  for (std::uint32_t type = 0; type < kNames.size(); ++type) {
    if (kNames[type] == name) return type;
  }
  return make_unexpected(LinkError::config(fmt::format("unknown BACnet object type '{}'", name)));
}

Octets encode_bacnet_request(std::uint8_t invoke_id, std::uint8_t service_choice, Bytes service_request) {
  Octets frame = bacnet::encode_bvlc_npdu_header(bacnet::bvlc::kOriginalUnicastNpdu);
  // Octets 0-3 are the BVLC header and octet 4 is the NPDU version, which makes octet 5 the
  // control octet.
  frame[5] |= kExpectingReply;
  // The low four bits stay 0: the request is not segmented and no segmented answer is accepted. A
  // ComplexACK therefore has its service choice right after the invoke id, where
  // decode_present_value_ack looks for it.
  frame.push_back(static_cast<std::uint8_t>(PduType::ConfirmedRequest) << 4);
  frame.push_back(kSegmentationAndSize);
  frame.push_back(invoke_id);
  frame.push_back(service_choice);
  frame.insert(frame.end(), service_request.begin(), service_request.end());
  // The BVLC length covers the whole frame, so it can be filled in only after the last octet has
  // been added.
  bacnet::patch_bvlc_length(frame);
  return frame;
}

asio::awaitable<expected<Octets, LinkError>> bacnet_transaction(BacnetConnection& connection, Bytes frame,
                                                                 std::uint8_t invoke_id) {
  // Fixed once, before sending, so that unrelated datagrams arriving during the wait do not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + connection.io_timeout;
  auto answered = co_await runtime::with_deadline(exchange(connection, frame, invoke_id), deadline);
  // Two layers: an empty outer result means the time ran out, an error in the inner one comes from
  // the socket.
  if (!answered) co_return make_unexpected(timeout_error(static_cast<std::uint64_t>(connection.io_timeout.count())));
  if (!*answered) co_return make_unexpected(std::move(answered->error()));
  Octets apdu = std::move(**answered);
  switch (pdu_type(apdu)) {
    case PduType::Error:
      co_return make_unexpected(error_reply(apdu));
    case PduType::Reject:
      co_return make_unexpected(bacnet_protocol(fmt::format("request rejected (reason {})", apdu.size() > 2 ? apdu[2] : 0)));
    case PduType::Abort:
      co_return make_unexpected(bacnet_protocol(fmt::format("request aborted (reason {})", apdu.size() > 2 ? apdu[2] : 0)));
    // SimpleACK and ComplexACK both end here; the caller has to check which one it got.
    default:
      co_return apdu;
  }
}

expected<std::pair<BacnetValue, std::size_t>, LinkError> decode_application_value(Bytes bytes, std::size_t position) {
  if (position >= bytes.size()) return make_unexpected(bacnet_protocol("truncated value"));
  auto tag = bacnet::decode_tag(bytes, position);
  if (!tag) return make_unexpected(bacnet_protocol("truncated value"));
  if (tag->is_context) return make_unexpected(bacnet_protocol("expected application-tagged value"));
  // A boolean has its value in the tag's length field and no content octets: 0x11 is true, 0x10 is
  // false. It must be handled before the length is used, or true would swallow the octet after it.
  if (tag->tag_number == bacnet::kTagBoolean) return std::pair{BacnetValue::of_bool(tag->length_value != 0), position};
  const std::size_t length = tag->length_value;
  if (position + length > bytes.size()) return make_unexpected(bacnet_protocol("truncated value bytes"));
  const Bytes content = bytes.subspan(position, length);
  position += length;
  switch (tag->tag_number) {
    case bacnet::kTagNull:
      return std::pair{BacnetValue::null(), position};
    case bacnet::kTagUnsigned:
      return std::pair{BacnetValue::of_unsigned(bacnet::read_be_unsigned(content, length)), position};
    case bacnet::kTagEnumerated:
      return std::pair{BacnetValue::of_enumerated(bacnet::read_be_unsigned(content, length)), position};
    case bacnet::kTagReal: {
      if (length != 4) return make_unexpected(bacnet_protocol("bad REAL length"));
      // The octets are put together as a number in host order, then the same bits are copied into
      // a float: 42 28 00 00 becomes 0x42280000, which is 42.0.
      const std::uint32_t bits = bacnet::read_be_unsigned(content, 4);
      float real = 0;
      std::memcpy(&real, &bits, sizeof real);
      return std::pair{BacnetValue::of_real(real), position};
    }
    default:
      return make_unexpected(bacnet_protocol(fmt::format("unsupported application tag {}", tag->tag_number)));
  }
}

asio::awaitable<expected<BacnetValue, LinkError>> read_present_value(BacnetConnection& connection,
                                                                     std::uint32_t object_type, std::uint32_t instance) {
  // Assigned to one octet, so 255 is followed by 0.
  const std::uint8_t invoke_id = ++connection.invoke_id;
  Octets request = present_value_of(object_type, instance);
  const Octets frame = encode_bacnet_request(invoke_id, kServiceReadProperty, request);
  auto apdu = co_await bacnet_transaction(connection, frame, invoke_id);
  if (!apdu) co_return make_unexpected(std::move(apdu.error()));
  co_return decode_present_value_ack(*apdu, invoke_id);
}

asio::awaitable<expected<void, LinkError>> write_present_value(BacnetConnection& connection, std::uint32_t object_type,
                                                               std::uint32_t instance, BacnetValue value) {
  const std::uint8_t invoke_id = ++connection.invoke_id;
  Octets encoded;
  // Encoding comes before any sending: a Null or Bool value is refused without traffic, though it
  // has used up an invoke id.
  switch (value.kind) {
    case BacnetValue::Kind::Unsigned: encoded = bacnet::encode_application_unsigned(value.unsigned_value); break;
    case BacnetValue::Kind::Enumerated: encoded = bacnet::encode_application_enumerated(value.unsigned_value); break;
    case BacnetValue::Kind::Real: encoded = bacnet::encode_application_real(value.real); break;
    case BacnetValue::Kind::Null:
    case BacnetValue::Kind::Bool:
      co_return make_unexpected(bacnet_protocol(fmt::format("unsupported write value {}", debug_string(value))));
  }
  // Writing 42.0 to analog-value 5 gives 0C 00 80 00 05, 19 55, 3E 44 42 28 00 00 3F, 49 08. The
  // parameters go in rising tag order, with tag 2, the array index, left out.
  Octets request = present_value_of(object_type, instance);
  request.push_back(0x3E);  // opening tag 3
  request.insert(request.end(), encoded.begin(), encoded.end());
  request.push_back(0x3F);  // closing tag 3
  const Octets priority = bacnet::encode_context_unsigned(4, kWritePriority);
  request.insert(request.end(), priority.begin(), priority.end());
  const Octets frame = encode_bacnet_request(invoke_id, kServiceWriteProperty, request);
  auto apdu = co_await bacnet_transaction(connection, frame, invoke_id);
  if (!apdu) co_return make_unexpected(std::move(apdu.error()));
  // A ComplexACK with the right invoke id gets through bacnet_transaction as a success, so the
  // type still has to be checked here.
  if (apdu->empty() || pdu_type(*apdu) != PduType::SimpleAck) {
    co_return make_unexpected(bacnet_protocol("expected SimpleACK for WriteProperty"));
  }
  co_return expected<void, LinkError>{};
}

}  // namespace vellmor::controller_link
