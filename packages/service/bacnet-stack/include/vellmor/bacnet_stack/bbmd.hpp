#pragma once

// A small BBMD (ASHRAE 135 Annex J): foreign-device registration, the relay of their broadcasts,
// and of our own I-Am and the Who-Is it answered, to foreign devices and peer BBMDs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/bacnet_stack/framing.hpp"
#include "vellmor/bacnet_stack/log_summary.hpp"
#include "vellmor/bacnet_stack/reading_updates.hpp"
#include "vellmor/bacnet_stack/server_settings.hpp"

namespace vellmor::bacnet {

namespace bvlc {
inline constexpr std::uint8_t kRegisterForeignDevice = 0x05;
inline constexpr std::uint8_t kReadForeignDeviceTable = 0x06;
inline constexpr std::uint8_t kReadForeignDeviceTableAck = 0x07;
inline constexpr std::uint8_t kDeleteForeignDeviceTableEntry = 0x08;
inline constexpr std::uint8_t kDistributeBroadcastToNetwork = 0x09;
}  // namespace bvlc

namespace bvlc_result {
inline constexpr std::uint16_t kSuccess = 0x0000;
inline constexpr std::uint16_t kRegisterForeignDeviceNak = 0x0030;
inline constexpr std::uint16_t kDeleteForeignDeviceTableEntryNak = 0x0050;
inline constexpr std::uint16_t kDistributeBroadcastToNetworkNak = 0x0060;
}  // namespace bvlc_result

// Registrations beyond this get the NAK: the table must not grow without bound.
inline constexpr std::size_t kMaxForeignDevices = 512;
// So that one host, all its ports together, cannot take the whole table. Devices behind one NAT
// address share it.
inline constexpr std::size_t kForeignDevicesPerAddress = 32;

struct ForeignDeviceEntry {
  MonotonicTime registered_at{};
  UdpSource address;
  std::uint16_t ttl = 0;
};

// What peers' BVLC datagrams write to the log, once per source and window.
struct BbmdLogs {
  BbmdLogs();
  LogSummary registered;
  LogSummary removed;
  LogSummary table_full;
  LogSummary address_full;
  LogSummary untrusted_forward;

  void flush(MonotonicTime now);
};

struct BbmdState {
  std::vector<UdpSource> bdt;
  std::vector<ForeignDeviceEntry> fdt;  // one entry per address
  bool enabled = false;
  BbmdLogs logs;
};

// The BDT from its texts (those that are no socket address are skipped).
BbmdState create_bbmd_state(const std::vector<std::string>& bdt_entries, bool enabled);

Octets encode_bvlc_result(std::uint16_t code);
// Nothing for an IPv6 origin (the format has no room for one).
std::optional<Octets> encode_forwarded_npdu(const UdpSource& origin, Bytes npdu);

struct Outgoing {
  UdpSource destination;
  Octets datagram;
};

struct BbmdOutcome {
  std::vector<Outgoing> sends;
  // A distributed broadcast is also for this device: the NPDU as a Forwarded-NPDU from its
  // originator, for the server's own request path (answers go to the originator).
  std::optional<Octets> local;
};

// The BBMD functions (05, 06, 07, 08, 09); nothing for other functions, truncated requests and
// datagrams whose BVLC length differs from their own.
std::optional<BbmdOutcome> bbmd_handle(BbmdState& state, Bytes datagram, const UdpSource& source, MonotonicTime now);

// A Forwarded-NPDU names its originator, and its answers go there: it is taken only from a peer
// BBMD of the BDT (its IP address and port as written there), and only while the BBMD is on.
// Anyone else could have any address answered, or fill the COV table in others' names.
bool bbmd_accepts_forwarded(BbmdState& state, const UdpSource& source, MonotonicTime now);

// Every live foreign device, then every BDT peer.
std::vector<UdpSource> bbmd_forward_destinations(const BbmdState& state, MonotonicTime now);

// A broadcast of ours, or one we answered, relayed as a Forwarded-NPDU from `origin`.
std::vector<Outgoing> bbmd_relay(const BbmdState& state, const UdpSource& origin, Bytes npdu, MonotonicTime now);

void prune_foreign_devices(BbmdState& state, MonotonicTime now);

}  // namespace vellmor::bacnet
