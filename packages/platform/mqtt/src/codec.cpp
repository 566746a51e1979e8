/*
 * Turns MQTT 3.1.1 control packets into bytes and back, without I/O and without state between
 * calls. Decoding reads the fixed header first and then walks the body with a bounds-checked
 * Cursor; decode_packet() joins both steps and answers nothing while bytes are still missing.
 * Encoding writes the body into a Writer, because the fixed header in front needs the body's
 * length. Both directions use the same text checks and refuse a packet identifier of 0 where one
 * is required. The first problem ends the work and is returned as a CodecError.
 */
#include "vellmor/mqtt/codec.hpp"

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "vellmor/mqtt/topic.hpp"

namespace vellmor::mqtt {

std::string_view to_string(PacketType type) {
  switch (type) {
    case PacketType::Connect: return "CONNECT";
    case PacketType::ConnAck: return "CONNACK";
    case PacketType::Publish: return "PUBLISH";
    case PacketType::PubAck: return "PUBACK";
    case PacketType::PubRec: return "PUBREC";
    case PacketType::PubRel: return "PUBREL";
    case PacketType::PubComp: return "PUBCOMP";
    case PacketType::Subscribe: return "SUBSCRIBE";
    case PacketType::SubAck: return "SUBACK";
    case PacketType::Unsubscribe: return "UNSUBSCRIBE";
    case PacketType::UnsubAck: return "UNSUBACK";
    case PacketType::PingReq: return "PINGREQ";
    case PacketType::PingResp: return "PINGRESP";
    case PacketType::Disconnect: return "DISCONNECT";
  }
  // Reached only by a value outside the enum, such as a cast number.
  return "unknown packet";
}

namespace {

vellmor::unexpected<CodecError> fail(std::string message) { return make_unexpected(CodecError{std::move(message)}); }

// Used for received bytes, where the encoding side says "cannot encode", so the text shows which
// direction failed.
vellmor::unexpected<CodecError> malformed(PacketType type, std::string_view reason) {
  return fail(fmt::format("malformed {}: {}", to_string(type), reason));
}

// The fixed-header flags every type but PUBLISH must carry.
std::uint8_t required_flags(PacketType type) {
  switch (type) {
    case PacketType::PubRel:
    case PacketType::Subscribe:
    case PacketType::Unsubscribe: return 0x02;
    // PUBLISH lands here too, but its flags are variable: first_byte() replaces this value and
    // decode_fixed_header() checks them separately.
    default: return 0x00;
  }
}

// Reads a packet body from front to back. position_ never passes the end, because each read
// compares its size with left() first. The bytes are only viewed and must outlive the cursor,
// while strings are copied out. The packet type serves the error texts. After a failed read the
// position may stand behind a length prefix, so decoding has to stop there.
class Cursor {
 public:
  Cursor(PacketType type, std::span<const std::uint8_t> bytes) : type_(type), bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - position_; }
  bool at_end() const { return left() == 0; }

  expected<std::uint8_t, CodecError> byte(std::string_view what) {
    if (left() < 1) return truncated(what);
    return bytes_[position_++];
  }

  expected<std::uint16_t, CodecError> u16(std::string_view what) {
    if (left() < 2) return truncated(what);
    // High byte first: 0x01 0x2C gives 256 + 44 = 300.
    const auto value = static_cast<std::uint16_t>((bytes_[position_] << 8) | bytes_[position_ + 1]);
    position_ += 2;
    return value;
  }

  expected<std::uint16_t, CodecError> packet_id() {
    auto id = u16("packet identifier");
    // Identifier 0 is not allowed on the wire, so decoded packets can use 0 to mean that there is
    // none.
    if (id && *id == 0) return malformed(type_, "packet identifier is 0");
    return id;
  }

  // Length-prefixed bytes.
  expected<std::string, CodecError> binary(std::string_view what) {
    auto length = u16(what);
    if (!length) return make_unexpected(length.error());
    // The prefix comes from the sender and may claim more than has arrived. Prefix 10 with 4 bytes
    // left is an error, not a read past the end. A prefix of 0 gives an empty string.
    if (left() < *length) return truncated(what);
    std::string out(reinterpret_cast<const char*>(bytes_.data() + position_), *length);
    position_ += *length;
    return out;
  }

  // Length-prefixed UTF-8 string, checked by `check`.
  template <class Check>
  expected<std::string, CodecError> text(std::string_view what, Check check) {
    // The check answers a reason that reads after the field name, which gives texts such as
    // "malformed PUBLISH: topic name is empty".
    auto value = binary(what);
    if (!value) return value;
    if (auto problem = check(*value)) return malformed(type_, fmt::format("{} {}", what, *problem));
    return value;
  }

  expected<std::string, CodecError> text(std::string_view what) { return text(what, check_mqtt_string); }

  // Takes everything that is left, possibly nothing, so it cannot fail and no finish() is needed
  // after it.
  std::string rest() {
    std::string out(reinterpret_cast<const char*>(bytes_.data() + position_), left());
    position_ = bytes_.size();
    return out;
  }

  // Refuses bytes behind the last field, so a body longer than its fields is not accepted with the
  // surplus ignored.
  expected<void, CodecError> finish() {
    if (!at_end()) return malformed(type_, fmt::format("{} unexpected byte{} at the end", left(), left() == 1 ? "" : "s"));
    return {};
  }

  vellmor::unexpected<CodecError> truncated(std::string_view what) {
    return malformed(type_, fmt::format("truncated in the {}", what));
  }

 private:
  PacketType type_;
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Early returns of the error of a step, so the decode and encode steps read as a list.
#define VELLMOR_MQTT_TRY(var, expr)                                \
  auto var##_result = (expr);                                      \
  if (!var##_result) return make_unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
// Keeps its result inside the if statement, so it can be used repeatedly in one scope. The macro
// above declares var and var_result in the enclosing scope: names must differ there, and it cannot
// be the body of an if without braces.
#define VELLMOR_MQTT_CHECK(expr)                                         \
  if (auto check_result = (expr); !check_result) {                       \
    return make_unexpected(check_result.error());                        \
  }

// Counts up through the alternatives of Packet until T matches. A type that is not among them runs
// past the last alternative and fails to compile.
template <class T, std::size_t I = 0>
constexpr std::size_t alternative_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Packet>, T>) {
    return I;
  } else {
    return alternative_index<T, I + 1>();
  }
}

// Relies on the order of Packet: PubAck is alternative 3, so its type is 4. Reordering the variant
// would change the numbers.
template <class T>
constexpr PacketType type_for = static_cast<PacketType>(alternative_index<T>() + 1);

// The packets whose body is just an identifier. One decoder and one encoder serve them all.
template <class T>
concept IdOnly = std::is_same_v<T, PubAck> || std::is_same_v<T, PubRec> || std::is_same_v<T, PubRel> ||
                 std::is_same_v<T, PubComp> || std::is_same_v<T, UnsubAck>;

// Flags come before the fields they announce, so they are checked first and then decide which
// fields are read. The order of the fields is fixed: client identifier, will topic, will message,
// user name, password.
expected<Packet, CodecError> decode_connect(Cursor& in) {
  VELLMOR_MQTT_TRY(protocol, in.text("protocol name"));
  if (protocol != "MQTT") return malformed(PacketType::Connect, "protocol name is not MQTT");
  VELLMOR_MQTT_TRY(level, in.byte("protocol level"));
  if (level != 4) return malformed(PacketType::Connect, fmt::format("protocol level {} is not 4", level));
  VELLMOR_MQTT_TRY(flags, in.byte("connect flags"));
  if ((flags & 0x01) != 0) return malformed(PacketType::Connect, "reserved connect flag is set");
  const bool has_will = (flags & 0x04) != 0;
  // Bits 3 and 4 hold the will QoS. With flags 0x2E, bits 1, 2, 3 and 5 are set: clean session, a
  // will at QoS 1, retain, and neither user name nor password.
  const auto will_qos = static_cast<std::uint8_t>((flags >> 3) & 0x03);
  const bool will_retain = (flags & 0x20) != 0;
  const bool has_password = (flags & 0x40) != 0;
  const bool has_user = (flags & 0x80) != 0;
  // Without a will these bits describe nothing and must be 0; accepting them would lose them
  // silently in the result.
  if (!has_will && (will_qos != 0 || will_retain))
    return malformed(PacketType::Connect, "will QoS or retain set without a will");
  if (will_qos > 2) return malformed(PacketType::Connect, "will QoS is 3");
  if (has_password && !has_user) return malformed(PacketType::Connect, "password without a user name");
  Connect connect;
  connect.clean_session = (flags & 0x02) != 0;
  VELLMOR_MQTT_TRY(keep_alive, in.u16("keep alive"));
  connect.keep_alive = keep_alive;
  VELLMOR_MQTT_TRY(client_id, in.text("client identifier"));
  connect.client_id = std::move(client_id);
  if (has_will) {
    Will will;
    VELLMOR_MQTT_TRY(will_topic, in.text("will topic", check_topic_name));
    will.topic = std::move(will_topic);
    // Read without a text check, like the password below, since both may hold arbitrary bytes.
    VELLMOR_MQTT_TRY(will_payload, in.binary("will message"));
    will.payload = std::move(will_payload);
    will.qos = static_cast<QoS>(will_qos);
    will.retain = will_retain;
    connect.will = std::move(will);
  }
  if (has_user) {
    VELLMOR_MQTT_TRY(user, in.text("user name"));
    connect.user_name = std::move(user);
  }
  if (has_password) {
    VELLMOR_MQTT_TRY(password, in.binary("password"));
    connect.password = std::move(password);
  }
  VELLMOR_MQTT_CHECK(in.finish());
  return connect;
}

template <IdOnly Ack>
expected<Packet, CodecError> decode_id_only(Cursor& in) {
  VELLMOR_MQTT_TRY(id, in.packet_id());
  VELLMOR_MQTT_CHECK(in.finish());
  return Ack{id};
}

// The flags come from the fixed header, not the body, and decide whether an identifier follows the
// topic. Reading one at QoS 0 would swallow the first two payload bytes.
expected<Packet, CodecError> decode_publish(const FixedHeader& header, Cursor& in) {
  VELLMOR_MQTT_TRY(flags, decode_publish_flags(header.flags));
  Publish publish;
  publish.qos = flags.qos;
  publish.retain = flags.retain;
  publish.dup = flags.dup;
  VELLMOR_MQTT_TRY(topic, in.text("topic name", check_topic_name));
  publish.topic = std::move(topic);
  if (publish.qos != QoS::AtMostOnce) {
    VELLMOR_MQTT_TRY(id, in.packet_id());
    publish.packet_id = id;
  }
  // The payload has no length of its own: it is what remains of the body and may be empty.
  publish.payload = in.rest();
  return publish;
}

expected<Packet, CodecError> decode_subscribe(Cursor& in) {
  Subscribe subscribe;
  VELLMOR_MQTT_TRY(id, in.packet_id());
  subscribe.packet_id = id;
  // There is no count of entries; pairs of filter and QoS run to the end of the body. A body that
  // ends inside a pair fails as truncated.
  while (!in.at_end()) {
    VELLMOR_MQTT_TRY(filter, in.text("topic filter", check_topic_filter));
    VELLMOR_MQTT_TRY(qos, in.byte("requested QoS"));
    // Tests the whole byte, so reserved upper bits are refused too: 0x05 fails although its low
    // two bits say QoS 1.
    if (qos > 2) return malformed(PacketType::Subscribe, fmt::format("requested QoS byte {:#04x}", qos));
    subscribe.filters.push_back({std::move(filter), static_cast<QoS>(qos)});
  }
  if (subscribe.filters.empty()) return malformed(PacketType::Subscribe, "no topic filter");
  return subscribe;
}

expected<Packet, CodecError> decode_suback(Cursor& in) {
  SubAck suback;
  VELLMOR_MQTT_TRY(id, in.packet_id());
  suback.packet_id = id;
  while (!in.at_end()) {
    VELLMOR_MQTT_TRY(code, in.byte("return code"));
    // Accepts 0, 1, 2 and 0x80 and nothing between or above. Whether there are as many codes as
    // filters were requested cannot be told from this packet alone.
    if (code > 2 && code != kSubAckFailure)
      return malformed(PacketType::SubAck, fmt::format("return code {:#04x}", code));
    suback.return_codes.push_back(code);
  }
  if (suback.return_codes.empty()) return malformed(PacketType::SubAck, "no return code");
  return suback;
}

expected<Packet, CodecError> decode_unsubscribe(Cursor& in) {
  Unsubscribe unsubscribe;
  VELLMOR_MQTT_TRY(id, in.packet_id());
  unsubscribe.packet_id = id;
  while (!in.at_end()) {
    VELLMOR_MQTT_TRY(filter, in.text("topic filter", check_topic_filter));
    unsubscribe.filters.push_back(std::move(filter));
  }
  if (unsubscribe.filters.empty()) return malformed(PacketType::Unsubscribe, "no topic filter");
  return unsubscribe;
}

// ---- encoding

class Writer {
 public:
  void byte(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) {
    // High byte first, as Cursor::u16() reads it: 10 is written as 0x00 0x0A.
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    out_.push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  void binary(std::string_view bytes) {
    // The cast drops higher bits, so callers must check the length before. 65536 bytes would get
    // the prefix 0, and a reader would take the content for the next fields.
    u16(static_cast<std::uint16_t>(bytes.size()));
    raw(bytes);
  }
  void raw(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

template <class Check>
expected<void, CodecError> check_text(PacketType type, std::string_view what, std::string_view text, Check check) {
  // Covers the length too, since the checks passed in refuse more than 65535 bytes; binary() may
  // then be called on the text.
  if (auto problem = check(text)) return fail(fmt::format("cannot encode {}: {} {}", to_string(type), what, *problem));
  return {};
}

expected<void, CodecError> check_binary(PacketType type, std::string_view what, std::string_view bytes) {
  if (bytes.size() > 65535) return fail(fmt::format("cannot encode {}: {} is longer than 65535 bytes", to_string(type), what));
  return {};
}

expected<void, CodecError> check_id(PacketType type, std::uint16_t id) {
  if (id == 0) return fail(fmt::format("cannot encode {}: packet identifier is 0", to_string(type)));
  return {};
}

// Collects the flags while checking the fields and writes only afterwards, because the flag byte
// stands before the fields. The fields must follow in the order decode_connect() reads them.
expected<void, CodecError> encode_body(const Connect& connect, Writer& out) {
  constexpr auto type = PacketType::Connect;
  VELLMOR_MQTT_CHECK(check_text(type, "client identifier", connect.client_id, check_mqtt_string));
  if (connect.password && !connect.user_name) return fail("cannot encode CONNECT: password without a user name");
  std::uint8_t flags = connect.clean_session ? 0x02 : 0x00;
  if (connect.will) {
    VELLMOR_MQTT_CHECK(check_text(type, "will topic", connect.will->topic, check_topic_name));
    VELLMOR_MQTT_CHECK(check_binary(type, "will message", connect.will->payload));
    // An enum can hold a cast value above 2, and shifted into the flags it would spill into the
    // neighbouring bits.
    if (static_cast<unsigned>(connect.will->qos) > 2) return fail("cannot encode CONNECT: will QoS is 3");
    flags |= static_cast<std::uint8_t>(0x04 | (static_cast<unsigned>(connect.will->qos) << 3) |
                                       (connect.will->retain ? 0x20 : 0));
  }
  if (connect.user_name) {
    VELLMOR_MQTT_CHECK(check_text(type, "user name", *connect.user_name, check_mqtt_string));
    flags |= 0x80;
  }
  if (connect.password) {
    VELLMOR_MQTT_CHECK(check_binary(type, "password", *connect.password));
    flags |= 0x40;
  }
  out.binary("MQTT");
  out.byte(4);
  out.byte(flags);
  out.u16(connect.keep_alive);
  out.binary(connect.client_id);
  if (connect.will) {
    out.binary(connect.will->topic);
    out.binary(connect.will->payload);
  }
  if (connect.user_name) out.binary(*connect.user_name);
  if (connect.password) out.binary(*connect.password);
  return {};
}

expected<void, CodecError> encode_body(const ConnAck& connack, Writer& out) {
  // Only the lowest bit is used; decode_body() refuses a packet with others set. The return code
  // is passed on as it is in both directions.
  out.byte(connack.session_present ? 1 : 0);
  out.byte(connack.return_code);
  return {};
}

expected<void, CodecError> encode_body(const Publish& publish, Writer& out) {
  constexpr auto type = PacketType::Publish;
  VELLMOR_MQTT_CHECK(check_text(type, "topic name", publish.topic, check_topic_name));
  if (static_cast<unsigned>(publish.qos) > 2) return fail("cannot encode PUBLISH: QoS is 3");
  // The same rules as on the decoding side, so what is written here can be read back: no DUP at
  // QoS 0, and an identifier exactly when the QoS is above 0.
  if (publish.qos == QoS::AtMostOnce) {
    if (publish.packet_id != 0) return fail("cannot encode PUBLISH: QoS 0 with a packet identifier");
    if (publish.dup) return fail("cannot encode PUBLISH: DUP on QoS 0");
  } else {
    VELLMOR_MQTT_CHECK(check_id(type, publish.packet_id));
  }
  out.binary(publish.topic);
  if (publish.qos != QoS::AtMostOnce) out.u16(publish.packet_id);
  out.raw(publish.payload);
  return {};
}

template <IdOnly Ack>
expected<void, CodecError> encode_body(const Ack& ack, Writer& out) {
  VELLMOR_MQTT_CHECK(check_id(type_for<Ack>, ack.packet_id));
  out.u16(ack.packet_id);
  return {};
}

// Checks and writes entry by entry, so an error can leave part of the body in the writer. encode()
// then throws that writer away.
expected<void, CodecError> encode_body(const Subscribe& subscribe, Writer& out) {
  constexpr auto type = PacketType::Subscribe;
  VELLMOR_MQTT_CHECK(check_id(type, subscribe.packet_id));
  if (subscribe.filters.empty()) return fail("cannot encode SUBSCRIBE: no topic filter");
  out.u16(subscribe.packet_id);
  for (const auto& entry : subscribe.filters) {
    VELLMOR_MQTT_CHECK(check_text(type, "topic filter", entry.filter, check_topic_filter));
    if (static_cast<unsigned>(entry.qos) > 2) return fail("cannot encode SUBSCRIBE: requested QoS is 3");
    out.binary(entry.filter);
    out.byte(static_cast<std::uint8_t>(entry.qos));
  }
  return {};
}

expected<void, CodecError> encode_body(const SubAck& suback, Writer& out) {
  VELLMOR_MQTT_CHECK(check_id(PacketType::SubAck, suback.packet_id));
  if (suback.return_codes.empty()) return fail("cannot encode SUBACK: no return code");
  out.u16(suback.packet_id);
  for (const auto code : suback.return_codes) {
    // The same set of codes that decode_suback() accepts.
    if (code > 2 && code != kSubAckFailure) return fail(fmt::format("cannot encode SUBACK: return code {:#04x}", code));
    out.byte(code);
  }
  return {};
}

expected<void, CodecError> encode_body(const Unsubscribe& unsubscribe, Writer& out) {
  constexpr auto type = PacketType::Unsubscribe;
  VELLMOR_MQTT_CHECK(check_id(type, unsubscribe.packet_id));
  if (unsubscribe.filters.empty()) return fail("cannot encode UNSUBSCRIBE: no topic filter");
  out.u16(unsubscribe.packet_id);
  for (const auto& filter : unsubscribe.filters) {
    VELLMOR_MQTT_CHECK(check_text(type, "topic filter", filter, check_topic_filter));
    out.binary(filter);
  }
  return {};
}

// The constraint names the types with an empty body. Without it, a packet type lacking its own
// overload would compile and be sent empty.
template <class Empty>
  requires(std::is_same_v<Empty, PingReq> || std::is_same_v<Empty, PingResp> || std::is_same_v<Empty, Disconnect>)
expected<void, CodecError> encode_body(const Empty&, Writer&) {
  return {};
}

// Type in the upper four bits, flags in the lower. A retained PUBLISH at QoS 1 gives 0x30 | 0x02 |
// 0x01 = 0x33; a SUBSCRIBE gives 0x82.
std::uint8_t first_byte(const Packet& packet) {
  const auto type = static_cast<std::uint8_t>(type_of(packet));
  std::uint8_t flags = required_flags(type_of(packet));
  if (const auto* publish = std::get_if<Publish>(&packet)) {
    flags = static_cast<std::uint8_t>((publish->dup ? 0x08 : 0) | (static_cast<unsigned>(publish->qos) << 1) |
                                      (publish->retain ? 0x01 : 0));
  }
  return static_cast<std::uint8_t>((type << 4) | flags);
}

#undef VELLMOR_MQTT_TRY
#undef VELLMOR_MQTT_CHECK

}  // namespace

// Has three outcomes: an error, an empty optional when more bytes are needed, or the header. Type
// and flags are checked as soon as the first byte is there, so a bad one is reported without
// waiting for the length.
expected<std::optional<FixedHeader>, CodecError> decode_fixed_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::optional<FixedHeader>();
  const std::uint8_t type_number = bytes[0] >> 4;
  if (type_number == 0 || type_number == 15) return fail(fmt::format("reserved packet type {}", type_number));
  FixedHeader header;
  header.type = static_cast<PacketType>(type_number);
  header.flags = bytes[0] & 0x0F;
  if (header.type == PacketType::Publish) {
    if (auto flags = decode_publish_flags(header.flags); !flags) return make_unexpected(flags.error());
  } else if (header.flags != required_flags(header.type)) {
    return fail(fmt::format("{} with fixed-header flags {:#x}", to_string(header.type), header.flags));
  }
  std::uint32_t value = 0;
  for (std::size_t i = 1; i < kMaxFixedHeaderSize; ++i) {
    if (i >= bytes.size()) return std::optional<FixedHeader>();
    // Seven bits per byte, lowest group first, and a set top bit means another byte follows. 0xAC
    // 0x02 gives 44 + (2 << 7) = 300 and, with the first byte, a header size of 3.
    value |= static_cast<std::uint32_t>(bytes[i] & 0x7F) << (7 * (i - 1));
    if ((bytes[i] & 0x80) == 0) {
      header.remaining_length = value;
      // Counted from the bytes read, not worked out from the value: the length 0 may also arrive
      // as 0x80 0x00, and the header then has 3 bytes instead of 2.
      header.header_size = i + 1;
      return std::optional<FixedHeader>(header);
    }
  }
  return fail("remaining length longer than 4 bytes");
}

// Splits the low four bits. 0x0B gives DUP, QoS 1 and retain; 0x06 is refused as QoS 3. It runs
// for the fixed header and again in decode_publish(), which needs the values.
expected<PublishFlags, CodecError> decode_publish_flags(std::uint8_t flags) {
  PublishFlags out;
  const auto qos = static_cast<std::uint8_t>((flags >> 1) & 0x03);
  if (qos == 3) return fail("malformed PUBLISH: QoS 3");
  out.qos = static_cast<QoS>(qos);
  out.retain = (flags & 0x01) != 0;
  out.dup = (flags & 0x08) != 0;
  if (out.dup && out.qos == QoS::AtMostOnce) return fail("malformed PUBLISH: DUP set on QoS 0");
  return out;
}

expected<Packet, CodecError> decode_body(const FixedHeader& header, std::span<const std::uint8_t> body) {
  // The body must be exactly as long as the header says, because the decoders take its end as the
  // end of the packet: a PUBLISH payload, for one, would be cut or run on.
  if (body.size() != header.remaining_length) {
    return fail(fmt::format("{} body of {} bytes where the header gives {}", to_string(header.type), body.size(),
                            header.remaining_length));
  }
  Cursor in(header.type, body);
  // For the types without a body. The packet is built beforehand but returned only if nothing is
  // left to read.
  const auto empty = [&](Packet packet) -> expected<Packet, CodecError> {
    if (!in.at_end()) return malformed(header.type, "remaining length is not 0");
    return packet;
  };
  switch (header.type) {
    case PacketType::Connect: return decode_connect(in);
    case PacketType::ConnAck: {
      // Makes both direct accesses to the body below valid; the cursor is not used for this type.
      if (body.size() != 2) return malformed(header.type, "remaining length is not 2");
      if ((body[0] & 0xFE) != 0) return malformed(header.type, "reserved acknowledge flags are set");
      return ConnAck{(body[0] & 0x01) != 0, body[1]};
    }
    case PacketType::Publish: return decode_publish(header, in);
    case PacketType::PubAck: return decode_id_only<PubAck>(in);
    case PacketType::PubRec: return decode_id_only<PubRec>(in);
    case PacketType::PubRel: return decode_id_only<PubRel>(in);
    case PacketType::PubComp: return decode_id_only<PubComp>(in);
    case PacketType::Subscribe: return decode_subscribe(in);
    case PacketType::SubAck: return decode_suback(in);
    case PacketType::Unsubscribe: return decode_unsubscribe(in);
    case PacketType::UnsubAck: return decode_id_only<UnsubAck>(in);
    case PacketType::PingReq: return empty(PingReq{});
    case PacketType::PingResp: return empty(PingResp{});
    case PacketType::Disconnect: return empty(Disconnect{});
  }
  return fail("unknown packet type");
}

expected<std::optional<DecodedPacket>, CodecError> decode_packet(std::span<const std::uint8_t> bytes) {
  auto header = decode_fixed_header(bytes);
  if (!header) return make_unexpected(header.error());
  // An incomplete packet is no error: the caller calls again with more bytes, starting from the
  // same first byte. The test also keeps the subspan below within the buffer.
  if (!*header || bytes.size() < (*header)->packet_size()) return std::optional<DecodedPacket>();
  const auto& fixed = **header;
  auto packet = decode_body(fixed, bytes.subspan(fixed.header_size, fixed.remaining_length));
  if (!packet) return make_unexpected(packet.error());
  // The packet size goes along, so the caller knows how many bytes to step over; any bytes behind
  // them were not looked at.
  return std::optional<DecodedPacket>(DecodedPacket{std::move(*packet), fixed.packet_size()});
}

// Each byte carries 7 bits, so the steps are at 2^7, 2^14 and 2^21: 127 needs one byte and 128
// two. Larger values are all answered with 4, which is right only up to the protocol limit.
std::size_t remaining_length_size(std::uint32_t value) {
  if (value < 128) return 1;
  if (value < 16'384) return 2;
  if (value < 2'097'152) return 3;
  return 4;
}

void append_remaining_length(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Runs at least once, so 0 is written as one byte 0x00. For 200 the first digit is 72 with the
  // top bit set, 0xC8, and the second is 0x01.
  do {
    auto digit = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value > 0) digit |= 0x80;
    out.push_back(digit);
  } while (value > 0);
}

expected<std::vector<std::uint8_t>, CodecError> encode(const Packet& packet) {
  Writer body;
  auto encoded = std::visit([&body](const auto& p) { return encode_body(p, body); }, packet);
  if (!encoded) return make_unexpected(encoded.error());
  // Tested before the cast to 32 bits, so neither the cast nor the four length bytes can lose part
  // of the size.
  if (body.bytes().size() > kMaxRemainingLength) {
    return fail(fmt::format("cannot encode {}: body of {} bytes exceeds the protocol limit", to_string(type_of(packet)),
                            body.bytes().size()));
  }
  const auto length = static_cast<std::uint32_t>(body.bytes().size());
  std::vector<std::uint8_t> out;
  // First byte, length bytes and body: a body of 200 bytes reserves 1 + 2 + 200 = 203, and the
  // appends below need no reallocation.
  out.reserve(1 + remaining_length_size(length) + length);
  out.push_back(first_byte(packet));
  append_remaining_length(out, length);
  out.insert(out.end(), body.bytes().begin(), body.bytes().end());
  return out;
}

}  // namespace vellmor::mqtt
