/*
 * Builds and reads the BVLC and NPDU headers that come before the APDU in a BACnet/IP datagram.
 * Sending takes two steps: encode_bvlc_npdu_header writes the header with a zero length, the
 * caller appends its payload, and patch_bvlc_length then fills the length in. Receiving is one
 * pass in parse_bvlc_npdu, where a cursor moves through the fields in wire order and the first
 * check that fails decides the FrameError.
 */
#include "vellmor/bacnet_stack/framing.hpp"

#include <cstdio>
#include <cstdlib>

namespace vellmor::bacnet {
namespace {

constexpr std::uint8_t kNpduVersion = 0x01;
constexpr std::uint8_t kControlNetworkMessage = 0x80;
constexpr std::uint8_t kControlDestination = 0x20;
constexpr std::uint8_t kControlSource = 0x08;
constexpr std::uint8_t kControlExpectingReply = 0x04;
constexpr std::uint8_t kHopCount = 0xFF;
constexpr std::uint16_t kGlobalNetwork = 0xFFFF;

std::uint16_t be16(Bytes two) { return static_cast<std::uint16_t>((two[0] << 8) | two[1]); }

// DNET or SNET, the length octet and the MAC.
expected<NetworkAddress, FrameError> read_address(proto::ByteCursor& in) {
  auto net = in.read_array2();
  if (!net) return make_unexpected(FrameError::Truncated);
  // An empty MAC passes here; parse_bvlc_npdu rejects it for a source, while a destination may
  // have one.
  auto mac = in.read_len_prefixed();
  if (!mac) return make_unexpected(FrameError::Truncated);
  // The MAC is copied, so the address stays valid after the datagram buffer is gone.
  return NetworkAddress{be16(*net), std::vector<std::uint8_t>(mac->begin(), mac->end())};
}

}  // namespace

std::size_t bvlc_npdu_header_size(const std::optional<NetworkAddress>& destination) {
  // Four BVLC octets plus the NPDU version and control octets. With a six-octet destination MAC
  // the whole header takes 6 + 4 + 6 = 16 octets.
  constexpr std::size_t kHeader = 6;
  constexpr std::size_t kRoute = 4;  // DNET, DLEN and the hop count
  return kHeader + (destination ? kRoute + destination->mac.size() : 0);
}

Octets encode_bvlc_npdu_header(std::uint8_t function, const std::optional<NetworkAddress>& destination,
                               std::size_t then) {
  Octets out;
  // `then` adds capacity for what the caller appends next; the returned size covers the header
  // alone.
  out.reserve(bvlc_npdu_header_size(destination) + then);
  out.insert(out.end(), {kBvlcType, function, 0x00, 0x00, kNpduVersion, 0x00});
  if (destination) {
    out[5] = kControlDestination;
    out.push_back(static_cast<std::uint8_t>(destination->network >> 8));
    out.push_back(static_cast<std::uint8_t>(destination->network));
    out.push_back(static_cast<std::uint8_t>(destination->mac.size()));
    out.insert(out.end(), destination->mac.begin(), destination->mac.end());
    // No source address is written, so the hop count directly follows the destination MAC.
    out.push_back(kHopCount);
  }
  return out;
}

// The length counts the whole datagram, its four BVLC octets included, so this must run after the
// last octet is appended. A datagram of 300 octets gets 0x01 0x2C. A size with no room for the
// field, or one above 16 bits, aborts the process.
void patch_bvlc_length(Octets& datagram) {
  if (datagram.size() < 4 || datagram.size() > 0xFFFF) {
    std::fprintf(stderr, "BACnet encode: datagram of %zu octets cannot carry its length\n", datagram.size());
    std::abort();
  }
  datagram[2] = static_cast<std::uint8_t>(datagram.size() >> 8);
  datagram[3] = static_cast<std::uint8_t>(datagram.size());
}

std::string to_string(FrameError error) {
  switch (error) {
    case FrameError::TooShort: return "datagram shorter than 8 octets";
    case FrameError::NotBacnetIp: return "not a BACnet/IP datagram";
    case FrameError::LengthMismatch: return "BVLC length differs from the datagram length";
    case FrameError::UnsupportedFunction: return "BVLC function carries no NPDU";
    case FrameError::BadVersion: return "NPDU version is not 1";
    case FrameError::Truncated: return "NPDU header runs past the datagram";
    case FrameError::BadSourceAddress: return "invalid NPDU source address";
    case FrameError::NetworkMessage: return "network layer message";
    case FrameError::EmptyApdu: return "empty APDU";
  }
  return "unknown frame error";
}

expected<ReceivedNpdu, FrameError> parse_bvlc_npdu(Bytes datagram) {
  if (datagram.size() < 8) return make_unexpected(FrameError::TooShort);
  if (datagram[0] != kBvlcType) return make_unexpected(FrameError::NotBacnetIp);
  // The match is exact, so extra octets after the frame are refused just like missing ones.
  if (be16(datagram.subspan(2, 2)) != datagram.size()) return make_unexpected(FrameError::LengthMismatch);

  ReceivedNpdu out;
  out.function = datagram[1];
  proto::ByteCursor in(datagram.subspan(4));
  // A forwarded frame has the original sender's address and port, six octets, between the BVLC
  // header and the NPDU.
  if (out.function == bvlc::kForwardedNpdu) {
    auto ip = in.read_array4();
    auto port = in.read_array2();
    if (!ip || !port) return make_unexpected(FrameError::Truncated);
    out.originator = BipAddress{*ip, be16(*port)};
  } else if (out.function != bvlc::kOriginalUnicastNpdu && out.function != bvlc::kOriginalBroadcastNpdu) {
    return make_unexpected(FrameError::UnsupportedFunction);
  }

  auto version = in.read_u8();
  auto control = in.read_u8();
  if (!version || !control) return make_unexpected(FrameError::Truncated);
  if (*version != kNpduVersion) return make_unexpected(FrameError::BadVersion);
  out.expecting_reply = (*control & kControlExpectingReply) != 0;
  const bool has_destination = (*control & kControlDestination) != 0;
  if (has_destination) {
    // The destination is read to move the cursor past it; its value is dropped.
    if (auto destination = read_address(in); !destination) return make_unexpected(destination.error());
  }
  if ((*control & kControlSource) != 0) {
    auto source = read_address(in);
    if (!source) return make_unexpected(source.error());
    // A source is one station: never the global network, never a broadcast MAC.
    if (source->network == kGlobalNetwork || source->mac.empty()) return make_unexpected(FrameError::BadSourceAddress);
    out.source = std::move(*source);
  }
  // The hop count exists only with a destination but lies after the source address, so it can't be
  // read together with the destination.
  if (has_destination && !in.read_u8()) return make_unexpected(FrameError::Truncated);
  // Tested after the addresses, so a cut-off header is reported as Truncated even for a network
  // message.
  if ((*control & kControlNetworkMessage) != 0) return make_unexpected(FrameError::NetworkMessage);
  if (in.remaining() == 0) return make_unexpected(FrameError::EmptyApdu);
  out.apdu = in.take(in.remaining()).value();
  return out;
}

}  // namespace vellmor::bacnet
