#pragma once

// BACnet/IP datagrams: the BVLC and NPDU header of every datagram we build, and the unwrapping of
// a received one down to its APDU (ASHRAE 135 clause 6 and Annex J).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/bacnet_stack/items.hpp"
#include "vellmor/bacnet_stack/tags.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::bacnet {

inline constexpr std::uint8_t kBvlcType = 0x81;

namespace bvlc {
inline constexpr std::uint8_t kResult = 0x00;
inline constexpr std::uint8_t kForwardedNpdu = 0x04;
inline constexpr std::uint8_t kOriginalUnicastNpdu = 0x0a;
inline constexpr std::uint8_t kOriginalBroadcastNpdu = 0x0b;
}  // namespace bvlc

// A network number and a MAC address on it: SNET/SADR of a request, DNET/DADR of its answer.
struct NetworkAddress {
  std::uint16_t network = 0;
  std::vector<std::uint8_t> mac;

  friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// The 6-octet B/IP address of a Forwarded-NPDU's originator: IPv4 address and UDP port.
struct BipAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  friend bool operator==(const BipAddress&, const BipAddress&) = default;
};

// 81, the function, a zero length, NPDU version 1 and the control octet; with a destination
// also DNET, DLEN, DADR and the hop count 255, so that a routed client's answer finds its way back.
// `then` octets are reserved beyond the header, for the APDU the caller appends.
Octets encode_bvlc_npdu_header(std::uint8_t function, const std::optional<NetworkAddress>& destination = std::nullopt,
                               std::size_t then = 0);
// The octets of that header.
std::size_t bvlc_npdu_header_size(const std::optional<NetworkAddress>& destination);

// The datagram's length into octets 2-3. A datagram shorter than 4 octets is a fault.
void patch_bvlc_length(Octets& datagram);

enum class FrameError : std::uint8_t {
  TooShort,             // fewer than 8 octets
  NotBacnetIp,          // octet 0 is not 81
  LengthMismatch,       // the BVLC length is not the datagram's
  UnsupportedFunction,  // no NPDU carried by this function
  BadVersion,           // NPDU version other than 1
  Truncated,            // an address field or the hop count runs past the end
  BadSourceAddress,     // SNET 65535 or an SLEN of 0
  NetworkMessage,       // a network layer message, not for the application
  EmptyApdu,
};

std::string to_string(FrameError error);

struct ReceivedNpdu {
  std::uint8_t function = 0;
  std::optional<BipAddress> originator;   // Forwarded-NPDU only
  std::optional<NetworkAddress> source;   // SNET/SADR, when a router put them there
  bool expecting_reply = false;
  Bytes apdu;
};

// What a received datagram carries for the application; the APDU views the datagram.
expected<ReceivedNpdu, FrameError> parse_bvlc_npdu(Bytes datagram);

}  // namespace vellmor::bacnet
