#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellmor::mqtt {

// MQTT 3.1.1 control packets as values. Strings hold raw bytes (payloads and passwords are
// binary); the codec checks that texts are well-formed UTF-8.

enum class QoS : std::uint8_t {
  AtMostOnce = 0,
  AtLeastOnce = 1,
  ExactlyOnce = 2,
};

// The values are the packet type numbers of the fixed header.
enum class PacketType : std::uint8_t {
  Connect = 1,
  ConnAck = 2,
  Publish = 3,
  PubAck = 4,
  PubRec = 5,
  PubRel = 6,
  PubComp = 7,
  Subscribe = 8,
  SubAck = 9,
  Unsubscribe = 10,
  UnsubAck = 11,
  PingReq = 12,
  PingResp = 13,
  Disconnect = 14,
};

// "CONNECT", "PUBLISH", ...
std::string_view to_string(PacketType type);

struct Will {
  std::string topic;
  std::string payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;

  bool operator==(const Will&) const = default;
};

struct Connect {
  std::string client_id;
  std::uint16_t keep_alive = 0;  // seconds; 0 turns keep-alive off
  bool clean_session = true;
  std::optional<Will> will;
  std::optional<std::string> user_name;
  std::optional<std::string> password;  // only together with a user name

  bool operator==(const Connect&) const = default;
};

struct ConnAck {
  bool session_present = false;
  std::uint8_t return_code = 0;  // 0 accepted, 1-5 the refusals of the protocol

  bool operator==(const ConnAck&) const = default;
};

struct Publish {
  std::string topic;
  std::string payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // 0 exactly when qos is AtMostOnce

  bool operator==(const Publish&) const = default;
};

struct PubAck {
  std::uint16_t packet_id = 0;
  bool operator==(const PubAck&) const = default;
};
struct PubRec {
  std::uint16_t packet_id = 0;
  bool operator==(const PubRec&) const = default;
};
struct PubRel {
  std::uint16_t packet_id = 0;
  bool operator==(const PubRel&) const = default;
};
struct PubComp {
  std::uint16_t packet_id = 0;
  bool operator==(const PubComp&) const = default;
};

struct SubscribeFilter {
  std::string filter;
  QoS qos = QoS::AtMostOnce;

  bool operator==(const SubscribeFilter&) const = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<SubscribeFilter> filters;  // at least one

  bool operator==(const Subscribe&) const = default;
};

// The SUBACK return code of a refused subscription.
inline constexpr std::uint8_t kSubAckFailure = 0x80;

struct SubAck {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes;  // per filter: the granted QoS (0-2) or kSubAckFailure

  bool operator==(const SubAck&) const = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;  // at least one

  bool operator==(const Unsubscribe&) const = default;
};

struct UnsubAck {
  std::uint16_t packet_id = 0;
  bool operator==(const UnsubAck&) const = default;
};

struct PingReq {
  bool operator==(const PingReq&) const = default;
};
struct PingResp {
  bool operator==(const PingResp&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};

// Alternative i is packet type i + 1.
using Packet = std::variant<Connect, ConnAck, Publish, PubAck, PubRec, PubRel, PubComp, Subscribe, SubAck, Unsubscribe,
                            UnsubAck, PingReq, PingResp, Disconnect>;

inline PacketType type_of(const Packet& packet) { return static_cast<PacketType>(packet.index() + 1); }

}  // namespace vellmor::mqtt
