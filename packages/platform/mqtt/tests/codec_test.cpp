/*
 * Checks an MQTT codec in both directions against wire bytes written out by hand. Small helpers
 * build the byte strings, and one table of packets paired with their bytes feeds both the
 * round-trip test and the test that cuts packets short. Further tables hold headers, bodies and
 * packets that must be refused, with the error text expected for each. A decode call has three
 * outcomes here: an error, success with nothing inside because more bytes are needed, or success
 * with a decoded value.
 */
#include "vellmor/mqtt/codec.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellmor::mqtt {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

// Taking ints lets hex bytes, decimal lengths and character literals stand in one list. The cast
// keeps the low eight bits, so a value above 255 would wrap silently.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Appends the raw characters with no length prefix, so the caller writes the two length bytes
// first. A literal converted to string_view ends at its first zero byte, which is why payloads
// with zeros go through bytes_of.
Bytes operator+(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// Chains run left to right and must start with a Bytes value, since two string literals cannot be
// added to each other.
Bytes operator+(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(MqttRemainingLength, BoundariesEncodeAndDecode) {
  const struct {
    std::uint32_t value;
    Bytes encoded;
  } cases[] = {
      {0, bytes_of({0x00})},
      {127, bytes_of({0x7F})},
      {128, bytes_of({0x80, 0x01})},
      {16'383, bytes_of({0xFF, 0x7F})},
      {16'384, bytes_of({0x80, 0x80, 0x01})},
      {2'097'151, bytes_of({0xFF, 0xFF, 0x7F})},
      {2'097'152, bytes_of({0x80, 0x80, 0x80, 0x01})},
      {268'435'455, bytes_of({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  // The values come in pairs around each change of encoded size. Each byte carries seven bits,
  // lowest first, and its top bit says that another follows: 128 is 0x80 (low bits 0, more to
  // come) and then 0x01, worth 1 * 128.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    append_remaining_length(out, c.value);
    EXPECT_EQ(out, c.encoded);
    EXPECT_EQ(remaining_length_size(c.value), c.encoded.size());

    // 0x30 is PUBLISH with all flags clear, a valid first byte, so the length is the only thing
    // that varies. No body is appended: the header must decode without it.
    Bytes header = bytes_of({0x30});
    header.insert(header.end(), c.encoded.begin(), c.encoded.end());
    const auto decoded = decode_fixed_header(header);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ((*decoded)->type, PacketType::Publish);
    EXPECT_EQ((*decoded)->remaining_length, c.value);
    EXPECT_EQ((*decoded)->header_size, 1 + c.encoded.size());
    // One byte short of the length is incomplete, not an error.
    header.pop_back();
    // For 0 this leaves just 0x30; for 128 it leaves 0x30 0x80, whose top bit promises a byte that
    // has not arrived.
    const auto partial = decode_fixed_header(header);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->has_value());
  }
}

TEST(MqttFixedHeader, RefusesMalformedHeaders) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"five length bytes", bytes_of({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "remaining length longer than 4 bytes"},
      {"fourth byte continues", bytes_of({0x30, 0x80, 0x80, 0x80, 0x80}), "remaining length longer than 4 bytes"},
      {"type 0", bytes_of({0x00, 0x00}), "reserved packet type 0"},
      {"type 15", bytes_of({0xF0, 0x00}), "reserved packet type 15"},
      {"SUBSCRIBE without flag bit 1", bytes_of({0x80, 0x00}), "SUBSCRIBE with fixed-header flags 0x0"},
      {"PUBREL without flag bit 1", bytes_of({0x60, 0x02}), "PUBREL with fixed-header flags 0x0"},
      {"CONNACK with flags", bytes_of({0x21, 0x02}), "CONNACK with fixed-header flags 0x1"},
      {"PUBLISH QoS 3", bytes_of({0x36, 0x00}), "malformed PUBLISH: QoS 3"},
      {"PUBLISH DUP on QoS 0", bytes_of({0x38, 0x00}), "malformed PUBLISH: DUP set on QoS 0"},
  };
  // The type is the high half of the first byte and the flags the low half: 0x36 is type 3 with
  // flags 0110, whose two QoS bits give 3. Four length bytes that all have the top bit set must
  // fail at once instead of waiting for a fifth.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_fixed_header(c.bytes);
    ASSERT_FALSE(decoded);
    // The whole message is compared, so rewording an error in the codec means changing these
    // tables too.
    EXPECT_EQ(decoded.error().message, c.error);
  }
}

// The bytes must be one complete packet in exactly the form the encoder produces, because they are
// used both as expected output and as decoder input.
struct WireCase {
  const char* name;
  Packet packet;
  Bytes bytes;
};

std::vector<WireCase> wire_cases() {
  // Flags 0xC2 are user name 0x80, password 0x40 and clean session 0x02. The length 22 is 10 bytes
  // up to the keep-alive, then 4 for the client id, 3 for the user name and 5 for the password,
  // each with its two length bytes.
  Connect connect;
  connect.client_id = "c1";
  connect.keep_alive = 30;
  connect.clean_session = true;
  connect.user_name = "u";
  // The explicit length keeps the zero byte; without it the string would end after the p.
  connect.password = std::string("p\0q", 3);
  Connect persistent_with_will;
  // An empty client id still takes its two length bytes, both zero.
  persistent_with_will.client_id = "";
  persistent_with_will.keep_alive = 0;
  persistent_with_will.clean_session = false;
  // These fields give flags 0x2C: retain 0x20, QoS 1 as 0x08 and will present 0x04, with the clean
  // session bit clear.
  persistent_with_will.will = Will{"w/t", "gone", QoS::AtLeastOnce, true};
  // A PUBLISH payload has no length of its own and runs to the end of the packet. The identifier
  // is there only above QoS 0: the same topic and payload make 7 bytes at QoS 0 and 9 at QoS 1.
  return {
      {"CONNECT with credentials", connect,
       bytes_of({0x10, 22, 0, 4}) + "MQTT" + bytes_of({4, 0xC2, 0, 30, 0, 2}) + "c1" + bytes_of({0, 1}) + "u" +
           bytes_of({0, 3, 'p', 0, 'q'})},
      {"CONNECT with will, persistent session", persistent_with_will,
       bytes_of({0x10, 23, 0, 4}) + "MQTT" + bytes_of({4, 0x2C, 0, 0, 0, 0, 0, 3}) + "w/t" + bytes_of({0, 4}) + "gone"},
      {"CONNACK session present", ConnAck{true, 0}, bytes_of({0x20, 2, 1, 0})},
      {"CONNACK refused", ConnAck{false, 5}, bytes_of({0x20, 2, 0, 5})},
      {"PUBLISH QoS 0 retained", Publish{"a/b", "hi", QoS::AtMostOnce, true, false, 0},
       bytes_of({0x31, 7, 0, 3}) + "a/b" + "hi"},
      {"PUBLISH QoS 1 DUP", Publish{"a/b", "hi", QoS::AtLeastOnce, false, true, 10},
       bytes_of({0x3A, 9, 0, 3}) + "a/b" + bytes_of({0, 10}) + "hi"},
      {"PUBLISH QoS 2 binary payload", Publish{"t", std::string("\0\xff", 2), QoS::ExactlyOnce, false, false, 0x1234},
       bytes_of({0x34, 7, 0, 1, 't', 0x12, 0x34, 0, 0xFF})},
      {"PUBLISH empty payload", Publish{"t", "", QoS::AtMostOnce, false, false, 0}, bytes_of({0x30, 3, 0, 1, 't'})},
      {"PUBACK", PubAck{10}, bytes_of({0x40, 2, 0, 10})},
      {"PUBREC", PubRec{0xFFFF}, bytes_of({0x50, 2, 0xFF, 0xFF})},
      {"PUBREL", PubRel{1}, bytes_of({0x62, 2, 0, 1})},
      {"PUBCOMP", PubComp{2}, bytes_of({0x70, 2, 0, 2})},
      {"SUBSCRIBE two filters", Subscribe{1, {{"a/#", QoS::AtLeastOnce}, {"+/x", QoS::AtMostOnce}}},
       bytes_of({0x82, 14, 0, 1, 0, 3}) + "a/#" + bytes_of({1, 0, 3}) + "+/x" + bytes_of({0})},
      {"SUBACK granted and refused", SubAck{1, {1, kSubAckFailure}}, bytes_of({0x90, 4, 0, 1, 1, 0x80})},
      {"UNSUBSCRIBE", Unsubscribe{2, {"x"}}, bytes_of({0xA2, 5, 0, 2, 0, 1, 'x'})},
      {"UNSUBACK", UnsubAck{2}, bytes_of({0xB0, 2, 0, 2})},
      {"PINGREQ", PingReq{}, bytes_of({0xC0, 0})},
      {"PINGRESP", PingResp{}, bytes_of({0xD0, 0})},
      {"DISCONNECT", Disconnect{}, bytes_of({0xE0, 0})},
  };
}

TEST(MqttCodec, EncodesAndDecodesEachPacketType) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode(c.packet);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(*encoded, c.bytes);

    // Followed by the start of another packet, which must stay unread.
    Bytes stream = c.bytes;
    stream.push_back(0xC0);
    const auto decoded = decode_packet(stream);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_TRUE(decoded->has_value());
    // The reported size must exclude the extra byte, since it tells a caller where the next packet
    // starts in the stream.
    EXPECT_EQ((*decoded)->size, c.bytes.size());
    EXPECT_TRUE((*decoded)->packet == c.packet);
  }
}

TEST(MqttCodec, EveryPrefixOfAPacketIsIncomplete) {
  // The temporary vector lives until the loop ends, so the spans taken from its elements below
  // stay valid.
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    // Starts at 0, so empty input counts as incomplete too, and stops one byte before the full
    // packet.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      const auto decoded = decode_packet(std::span(c.bytes).first(n));
      ASSERT_TRUE(decoded) << n << ": " << decoded.error().message;
      EXPECT_FALSE(decoded->has_value()) << n;
    }
  }
}

TEST(MqttCodec, PublishSizesAroundTheLengthBoundaries) {
  for (const std::uint32_t remaining : {127u, 128u, 16'383u, 16'384u, 2'097'151u, 2'097'152u}) {
    SCOPED_TRACE(remaining);
    // topic "t" (3 bytes with its length) + packet identifier (2 bytes) + payload
    Publish publish{"t", std::string(remaining - 5, 'x'), QoS::AtLeastOnce, false, false, 7};
    const auto encoded = encode(publish);
    ASSERT_TRUE(encoded);
    // A remaining length of 127 gives 1 + 1 + 127 = 129 bytes, while 128 gives 1 + 2 + 128 = 131,
    // because the length field itself grows.
    EXPECT_EQ(encoded->size(), 1 + remaining_length_size(remaining) + remaining);
    const auto decoded = decode_packet(*encoded);
    ASSERT_TRUE(decoded && decoded->has_value());
    EXPECT_TRUE((*decoded)->packet == Packet(publish));
  }
}

TEST(MqttCodec, RefusesMalformedBodies) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"PUBLISH empty topic", bytes_of({0x30, 2, 0, 0}), "malformed PUBLISH: topic name is empty"},
      {"PUBLISH wildcard topic", bytes_of({0x30, 3, 0, 1, '+'}),
       "malformed PUBLISH: topic name contains a wildcard"},
      {"PUBLISH invalid UTF-8 topic", bytes_of({0x30, 3, 0, 1, 0xFF}),
       "malformed PUBLISH: topic name is not well-formed UTF-8"},
      {"PUBLISH overlong UTF-8 topic", bytes_of({0x30, 4, 0, 2, 0xC0, 0xAF}),
       "malformed PUBLISH: topic name is not well-formed UTF-8"},
      {"PUBLISH surrogate in topic", bytes_of({0x30, 5, 0, 3, 0xED, 0xA0, 0x80}),
       "malformed PUBLISH: topic name is not well-formed UTF-8"},
      {"PUBLISH U+0000 in topic", bytes_of({0x30, 3, 0, 1, 0}), "malformed PUBLISH: topic name contains U+0000"},
      {"PUBLISH QoS 1 packet identifier 0", bytes_of({0x32, 5, 0, 1, 't', 0, 0}),
       "malformed PUBLISH: packet identifier is 0"},
      {"PUBLISH topic longer than the body", bytes_of({0x30, 3, 0, 5, 't'}),
       "malformed PUBLISH: truncated in the topic name"},
      {"PUBLISH QoS 1 without packet identifier", bytes_of({0x32, 3, 0, 1, 't'}),
       "malformed PUBLISH: truncated in the packet identifier"},
      {"CONNACK of 3 bytes", bytes_of({0x20, 3, 0, 0, 0}), "malformed CONNACK: remaining length is not 2"},
      {"CONNACK reserved flag", bytes_of({0x20, 2, 2, 0}), "malformed CONNACK: reserved acknowledge flags are set"},
      {"PUBACK of 1 byte", bytes_of({0x40, 1, 0}), "malformed PUBACK: truncated in the packet identifier"},
      {"PUBACK trailing byte", bytes_of({0x40, 3, 0, 1, 0}), "malformed PUBACK: 1 unexpected byte at the end"},
      {"PUBACK packet identifier 0", bytes_of({0x40, 2, 0, 0}), "malformed PUBACK: packet identifier is 0"},
      {"SUBACK unknown return code", bytes_of({0x90, 3, 0, 1, 3}), "malformed SUBACK: return code 0x03"},
      {"SUBACK without return codes", bytes_of({0x90, 2, 0, 1}), "malformed SUBACK: no return code"},
      {"SUBSCRIBE without filters", bytes_of({0x82, 2, 0, 1}), "malformed SUBSCRIBE: no topic filter"},
      {"SUBSCRIBE requested QoS 3", bytes_of({0x82, 6, 0, 1, 0, 1, 'a', 3}),
       "malformed SUBSCRIBE: requested QoS byte 0x03"},
      {"SUBSCRIBE filter cut short", bytes_of({0x82, 5, 0, 1, 0, 5, 'a'}),
       "malformed SUBSCRIBE: truncated in the topic filter"},
      {"SUBSCRIBE without requested QoS", bytes_of({0x82, 5, 0, 1, 0, 1, 'a'}),
       "malformed SUBSCRIBE: truncated in the requested QoS"},
      {"SUBSCRIBE bad filter", bytes_of({0x82, 7, 0, 1, 0, 2, 'a', '#', 0}),
       "malformed SUBSCRIBE: topic filter has # other than as the whole last level"},
      {"PINGRESP with a body", bytes_of({0xD0, 1, 0}), "malformed PINGRESP: remaining length is not 0"},
      {"CONNECT protocol level 3", bytes_of({0x10, 12, 0, 4}) + "MQTT" + bytes_of({3, 2, 0, 0, 0, 0}),
       "malformed CONNECT: protocol level 3 is not 4"},
      {"CONNECT password without user name", bytes_of({0x10, 15, 0, 4}) + "MQTT" + bytes_of({4, 0x42, 0, 0, 0, 0, 0, 1, 'p'}),
       "malformed CONNECT: password without a user name"},
      {"CONNECT reserved flag", bytes_of({0x10, 12, 0, 4}) + "MQTT" + bytes_of({4, 0x03, 0, 0, 0, 0}),
       "malformed CONNECT: reserved connect flag is set"},
      {"CONNECT will QoS without will", bytes_of({0x10, 12, 0, 4}) + "MQTT" + bytes_of({4, 0x0A, 0, 0, 0, 0}),
       "malformed CONNECT: will QoS or retain set without a will"},
  };
  // Each header's length matches the bytes that follow, so the decoder has the whole body and must
  // give an error, not ask for more. A topic length of 5 inside a 3-byte body is therefore
  // truncated for good.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_packet(c.bytes);
    ASSERT_FALSE(decoded) << "decoded without error";
    EXPECT_EQ(decoded.error().message, c.error);
  }
}

TEST(MqttCodec, RefusesToEncodeWhatDecodingWouldRefuse) {
  const struct {
    const char* name;
    Packet packet;
    const char* error;
  } cases[] = {
      {"QoS 0 with packet identifier", Publish{"t", "", QoS::AtMostOnce, false, false, 3},
       "cannot encode PUBLISH: QoS 0 with a packet identifier"},
      {"QoS 1 without packet identifier", Publish{"t", "", QoS::AtLeastOnce, false, false, 0},
       "cannot encode PUBLISH: packet identifier is 0"},
      {"topic with wildcard", Publish{"a/#", "", QoS::AtMostOnce, false, false, 0},
       "cannot encode PUBLISH: topic name contains a wildcard"},
      {"topic of 65536 bytes", Publish{std::string(65'536, 'a'), "", QoS::AtMostOnce, false, false, 0},
       "cannot encode PUBLISH: topic name is longer than 65535 bytes"},
      {"SUBSCRIBE without filters", Subscribe{1, {}}, "cannot encode SUBSCRIBE: no topic filter"},
      {"SUBSCRIBE invalid filter", Subscribe{1, {{"a+", QoS::AtMostOnce}}},
       "cannot encode SUBSCRIBE: topic filter has + other than as a whole level"},
      {"PUBACK 0", PubAck{0}, "cannot encode PUBACK: packet identifier is 0"},
  };
  // A QoS 0 PUBLISH has no identifier field, so an identifier of 3 would be lost on the wire. A
  // topic of 65536 bytes is one more than a two-byte length can express.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode(c.packet);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message, c.error);
  }
  // A password without a user name is refused here as it is when decoding. Only the absence of the
  // password from the error text is checked, not the exact wording.
  Connect password_only;
  password_only.password = "secret";
  const auto encoded = encode(password_only);
  ASSERT_FALSE(encoded);
  EXPECT_THAT(encoded.error().message, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace vellmor::mqtt
