/*
 * Checks the octet layer in both directions: the encoders that build a datagram around an answer,
 * parse_bvlc_npdu, which strips BVLC and NPDU from an incoming one, and decode_apdu_header, which
 * reads the start of what is left. Expected octets are literals, so encoders and parsers are held
 * to fixed values and not to each other. A header is encoded with a zero length, which
 * patch_bvlc_length fills in once the APDU has been appended. A parsed APDU is a view, so its
 * datagram has to outlive it.
 */
#include "vellmor/bacnet_stack/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "octets.hpp"
#include "vellmor/bacnet_stack/apdu.hpp"

namespace vellmor::bacnet {
namespace {

using testing::hex;

TEST(Header, PlainAndRouted) {
  // The length stays 00 00 because the size of the APDU is not known yet.
  EXPECT_EQ(encode_bvlc_npdu_header(bvlc::kOriginalUnicastNpdu), hex("81 0a 00 00 01 00"));
  EXPECT_EQ(encode_bvlc_npdu_header(bvlc::kOriginalBroadcastNpdu), hex("81 0b 00 00 01 00"));
  // DNET 5, DLEN 1, DADR 0x21 (an MS/TP station behind a router), hop count 255.
  EXPECT_EQ(encode_bvlc_npdu_header(bvlc::kOriginalUnicastNpdu, NetworkAddress{5, {0x21}}),
            hex("81 0a 00 00 01 20 00 05 01 21 ff"));
  Octets datagram = hex("81 0a 00 00 01 00 20 03 0f");
  // The length counts the whole datagram with its BVLC header: 4 + 2 + 3 octets give 00 09.
  patch_bvlc_length(datagram);
  EXPECT_EQ(datagram, hex("81 0a 00 09 01 00 20 03 0f"));
}

TEST(Answers, OctetsOfEachAnswer) {
  // Each row is a complete datagram with its length filled in. The first APDU octet tells the
  // answers apart: 20 SimpleAck, 30 ComplexAck, 50 Error, 60 Reject, 71 Abort. The I-Am is the one
  // row sent as a broadcast, 0b. Its object identifier is the type Device, 8, shifted left by 22
  // bits plus the instance: 0x02000000 + 0x300001 = 0x02300001.
  const struct {
    Octets got;
    const char* want;
  } cases[] = {
      {encode_reject(7), "81 0a 00 09 01 00 60 07 09"},
      {encode_simple_ack(3), "81 0a 00 09 01 00 20 03 0f"},
      {encode_subscribe_cov_ack(7), "81 0a 00 09 01 00 20 07 05"},
      // Abort with the server bit (71), reason 4.
      {encode_abort(9), "81 0a 00 09 01 00 71 09 04"},
      // Error: ReadProperty, property (2) / unknown-property (32).
      {encode_error_pdu(5, 0x0c, 2, 32), "81 0a 00 0d 01 00 50 05 0c 91 02 91 20"},
      // Device 3145729 = 0x300001: word 0x02300001; 1476 = 0x05c4; no-segmentation 3; vendor 260.
      {encode_i_am(3145729, 260), "81 0b 00 15 01 00 10 00 c4 02 30 00 01 22 05 c4 91 03 22 01 04"},
      // Present value (85) of analog-input 5: Real 21.5.
      {encode_read_property_ack(1, 0, 5, 85, std::nullopt, encode_application_real(21.5F)),
       "81 0a 00 17 01 00 30 01 0c 0c 00 00 00 05 19 55 3e 44 41 ac 00 00 3f"},
      // Object-list (76) of device 123 at index 0: Unsigned 3.
      {encode_read_property_ack(2, 8, 123, 76, 0, encode_application_unsigned(3)),
       "81 0a 00 16 01 00 30 02 0c 0c 02 00 00 7b 19 4c 29 00 3e 21 03 3f"},
      // Back to a routed client: DNET 9, a 6-octet DADR, hop count 255.
      {encode_reject(7, NetworkAddress{9, {0x0a, 0x00, 0x00, 0x02, 0xba, 0xc0}}),
       "81 0a 00 13 01 20 00 09 06 0a 00 00 02 ba c0 ff 60 07 09"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.want;
}

TEST(Unwrap, LocalForwardedAndRouted) {
  const auto local_datagram = hex("81 0b 00 08 01 00 10 08");  // the APDU views it
  auto local = parse_bvlc_npdu(local_datagram);
  ASSERT_TRUE(local);
  EXPECT_EQ(Octets(local->apdu.begin(), local->apdu.end()), hex("10 08"));
  // The control octet is 00, so there is no SNET and no source. An originator comes from a
  // Forwarded-NPDU, which this is not.
  EXPECT_FALSE(local->source);
  EXPECT_FALSE(local->originator);

  // Forwarded from 192.168.1.10:47808; expecting reply.
  const auto forwarded_datagram = hex("81 04 00 10 c0 a8 01 0a ba c0 01 04 02 05 01 0c");  // the APDU views it
  auto forwarded = parse_bvlc_npdu(forwarded_datagram);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(Octets(forwarded->apdu.begin(), forwarded->apdu.end()), hex("02 05 01 0c"));
  EXPECT_EQ(forwarded->originator, (BipAddress{{192, 168, 1, 10}, 47808}));
  // Bit 04 of the control octet.
  EXPECT_TRUE(forwarded->expecting_reply);

  // DNET 7 / DADR 05, SNET 9 / SADR 11 22, hop count, then the APDU.
  const auto routed_datagram = hex("81 0a 00 12 01 28 00 07 01 05 00 09 02 11 22 ff 10 08");  // the APDU views it
  auto routed = parse_bvlc_npdu(routed_datagram);
  ASSERT_TRUE(routed);
  // Control 28 is 20 for a destination plus 08 for a source. The hop count follows both
  // specifiers, so the parser has to step over the source before it can skip ff.
  EXPECT_EQ(Octets(routed->apdu.begin(), routed->apdu.end()), hex("10 08"));
  EXPECT_EQ(routed->source, (NetworkAddress{9, {0x11, 0x22}}));

  // Source only: no hop count.
  const auto sourced_datagram = hex("81 0a 00 0c 01 08 00 09 01 33 10 08");  // the APDU views it
  auto sourced = parse_bvlc_npdu(sourced_datagram);
  ASSERT_TRUE(sourced);
  // Control 08 has no destination, so the APDU follows SADR directly; skipping a hop count here
  // would swallow the 10.
  EXPECT_EQ(Octets(sourced->apdu.begin(), sourced->apdu.end()), hex("10 08"));
  EXPECT_EQ(sourced->source, (NetworkAddress{9, {0x33}}));
}

TEST(Unwrap, DroppedDatagrams) {
  // The error shows which check stops each datagram. Seven octets are too short even when the
  // length agrees, while eight get as far as the later checks. A declared 9 with 8 octets present
  // is a mismatch. The Truncated rows end inside an address, before the hop count, or inside the
  // originator; with the hop count present but nothing after it, the result is EmptyApdu. A
  // destination may have length 0, but a source may not, nor may its network be ffff.
  const struct {
    const char* octets;
    FrameError error;
  } cases[] = {
      {"81 0a 00 07 01 00 10", FrameError::TooShort},
      {"82 0a 00 08 01 00 10 08", FrameError::NotBacnetIp},
      {"81 0a 00 09 01 00 10 08", FrameError::LengthMismatch},
      {"81 00 00 08 01 00 10 08", FrameError::UnsupportedFunction},
      {"81 01 00 08 01 00 10 08", FrameError::UnsupportedFunction},
      {"81 02 00 08 01 00 10 08", FrameError::UnsupportedFunction},
      {"81 03 00 08 01 00 10 08", FrameError::UnsupportedFunction},
      {"81 07 00 08 01 00 10 08", FrameError::UnsupportedFunction},
      {"81 0c 00 08 01 00 10 08", FrameError::UnsupportedFunction},
      {"81 0a 00 08 02 00 10 08", FrameError::BadVersion},
      {"81 0a 00 08 01 80 10 08", FrameError::NetworkMessage},
      // Who-Is-Router-To-Network behind a destination specifier.
      {"81 0b 00 0b 01 a0 ff ff 00 ff 00", FrameError::NetworkMessage},
      {"81 0a 00 0a 01 20 00 07 06 01", FrameError::Truncated},
      {"81 0a 00 09 01 20 00 07 00", FrameError::Truncated},
      {"81 04 00 08 c0 a8 01 0a", FrameError::Truncated},
      {"81 0a 00 0a 01 20 00 07 00 ff", FrameError::EmptyApdu},
      {"81 0a 00 0b 01 08 00 09 00 10 08", FrameError::BadSourceAddress},
      {"81 0a 00 0c 01 08 ff ff 01 05 10 08", FrameError::BadSourceAddress},
  };
  for (const auto& c : cases) {
    // The temporary buffer is gone after this statement. That does no harm here, as the rows fail
    // and only the error is read, not a view.
    auto r = parse_bvlc_npdu(hex(c.octets));
    ASSERT_FALSE(r) << c.octets;
    EXPECT_EQ(r.error(), c.error) << c.octets << ": " << to_string(r.error());
  }
}

TEST(ApduHeader, RequestsAndAnswers) {
  // After the type, the values are: segmented, more follows, segmented response accepted, maximum
  // segments, maximum APDU, invoke id, sequence number, window, service, and the number of header
  // octets. The last one tells where the service data begins: 4 for a plain confirmed request, 6
  // when sequence and window come before the service. Reject and Abort carry their reason in the
  // service position, so 71 09 04 gives 4. A SegmentAck has no service and leaves it 0.
  const struct {
    const char* octets;
    ApduHeader want;
  } cases[] = {
      {"00 05 01 0c 0c", {PduType::ConfirmedRequest, false, false, false, 0, 1476, 1, 0, 0, 0x0c, 4}},
      // SA set, up to 16 segments (code 4), 480 octets (code 3).
      {"02 43 07 0e", {PduType::ConfirmedRequest, false, false, true, 4, 480, 7, 0, 0, 0x0e, 4}},
      // Segmented with more to follow: sequence 0 and window 4 before the service.
      {"0c 00 02 00 04 0c", {PduType::ConfirmedRequest, true, true, false, 0, 50, 2, 0, 4, 0x0c, 6}},
      {"10 08", {PduType::UnconfirmedRequest, false, false, false, 0, 0, 0, 0, 0, 0x08, 2}},
      {"20 03 0f", {PduType::SimpleAck, false, false, false, 0, 0, 3, 0, 0, 0x0f, 3}},
      {"30 02 0c 0c", {PduType::ComplexAck, false, false, false, 0, 0, 2, 0, 0, 0x0c, 3}},
      {"40 02 05 01", {PduType::SegmentAck, false, false, false, 0, 0, 2, 5, 1, 0, 4}},
      {"50 05 0c 91 02", {PduType::Error, false, false, false, 0, 0, 5, 0, 0, 0x0c, 3}},
      {"60 07 09", {PduType::Reject, false, false, false, 0, 0, 7, 0, 0, 9, 3}},
      {"71 09 04", {PduType::Abort, false, false, false, 0, 0, 9, 0, 0, 4, 3}},
  };
  for (const auto& c : cases) {
    auto h = decode_apdu_header(hex(c.octets));
    ASSERT_TRUE(h) << c.octets;
    EXPECT_EQ(*h, c.want) << c.octets;
  }
}

TEST(ApduHeader, RefusedHeaders) {
  // The first five rows end before the header is complete: 00 05 01 lacks the service, 0c 05 01 00
  // has a sequence number but neither window nor service, and 60 07 lacks the reason. The last two
  // rows have PDU types 8 and 15, which are not assigned.
  const struct {
    const char* octets;
    proto::WireErrorKind kind;
  } cases[] = {
      {"", proto::WireErrorKind::UnexpectedEnd},
      {"00 05 01", proto::WireErrorKind::UnexpectedEnd},
      {"0c 05 01 00", proto::WireErrorKind::UnexpectedEnd},
      {"10", proto::WireErrorKind::UnexpectedEnd},
      {"60 07", proto::WireErrorKind::UnexpectedEnd},
      // Maximum-APDU codes 6 to 15 are reserved.
      {"00 06 01 0c", proto::WireErrorKind::InvalidValue},
      {"00 0f 01 0c", proto::WireErrorKind::InvalidValue},
      {"80 00", proto::WireErrorKind::InvalidValue},
      {"f0 00", proto::WireErrorKind::InvalidValue},
  };
  for (const auto& c : cases) {
    auto h = decode_apdu_header(hex(c.octets));
    ASSERT_FALSE(h) << c.octets;
    EXPECT_EQ(h.error().kind, c.kind) << c.octets;
  }
}

}  // namespace
}  // namespace vellmor::bacnet
