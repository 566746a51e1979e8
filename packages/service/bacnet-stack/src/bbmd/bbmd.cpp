/*
 * Keeps the table of foreign devices that registered for BACnet/IP broadcasts and builds the
 * datagrams that answer their requests or pass broadcasts on. bbmd_handle dispatches on the BVLC
 * function octet, works on the table in BbmdState and returns what to send; nothing here touches a
 * socket. bbmd_relay and the distribute request share one path: encode_forwarded_npdu wraps the
 * NPDU with its origin, and bbmd_forward_destinations lists the live foreign devices followed by
 * the BDT peers. Time comes in as an argument, and an expired entry can stay in the table until a
 * prune, so readers of the table check live() themselves.
 */
#include "vellmor/bacnet_stack/bbmd.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kBbmdTarget = "vellmor_bacnet_stack::bbmd";

// Whole seconds, rounded down: 60.9 s after registration counts as 60.
std::int64_t elapsed_secs(const ForeignDeviceEntry& entry, MonotonicTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.registered_at).count();
}

// The last second is included: with a ttl of 60 an entry is live until 61 s have passed. Pruning
// uses the same test, so it removes exactly the entries that forwarding already skips.
bool live(const ForeignDeviceEntry& entry, MonotonicTime now) { return elapsed_secs(entry, now) <= entry.ttl; }

void put16(Octets& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The 6-octet B/IP address: IPv4 address, then the port.
void put_ipv4(Octets& out, const UdpSource& address) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(address.address.octets[i]);
  put16(out, address.port);
}

// Big-endian whatever the host's order: octets 0x01 0x2C give 300. The caller checks that two
// octets are there.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Address and port must both match, so two ports on one host are two registrations. An expired
// entry is found too.
std::vector<ForeignDeviceEntry>::iterator find_entry(BbmdState& state, const UdpSource& address) {
  return std::find_if(state.fdt.begin(), state.fdt.end(), [&](const auto& e) { return e.address == address; });
}

BbmdOutcome answer(const UdpSource& source, Octets datagram) {
  BbmdOutcome out;
  out.sends.push_back(Outgoing{source, std::move(datagram)});
  return out;
}

}  // namespace

BbmdLogs::BbmdLogs()
    : registered(log::Level::Info, kBbmdTarget, "foreign device registered"),
      removed(log::Level::Info, kBbmdTarget, "foreign device removed"),
      table_full(log::Level::Warn, kBbmdTarget, "foreign device table full, registration refused"),
      address_full(log::Level::Warn, kBbmdTarget,
                   "foreign device registration refused: max registrations per address reached"),
      untrusted_forward(log::Level::Warn, kBbmdTarget, "Forwarded-NPDU dropped: sender is not a BDT peer") {}

void BbmdLogs::flush(MonotonicTime now) {
  // A summary added to BbmdLogs must also be listed here, or flush passes it by.
  for (LogSummary* summary : {&registered, &removed, &table_full, &address_full, &untrusted_forward}) {
    summary->flush(now);
  }
}

BbmdState create_bbmd_state(const std::vector<std::string>& bdt_entries, bool enabled) {
  BbmdState state;
  state.enabled = enabled;
  for (const auto& text : bdt_entries) {
    // Text that does not parse adds no peer, so the count logged below is of usable ones.
    if (auto peer = UdpSource::parse(text)) state.bdt.push_back(*peer);
  }
  if (!state.bdt.empty()) log::info(kBbmdTarget, fmt::format("BBMD initialized with {} BDT peers", state.bdt.size()));
  return state;
}

Octets encode_bvlc_result(std::uint16_t code) {
  // The length is fixed at 6: four header octets and the two of the code.
  Octets out{kBvlcType, bvlc::kResult, 0x00, 0x06};
  put16(out, code);
  return out;
}

std::optional<Octets> encode_forwarded_npdu(const UdpSource& origin, Bytes npdu) {
  // The origin field has room for an IPv4 address only, so an IPv6 origin yields no frame.
  if (origin.address.v6) return std::nullopt;
  Octets out;
  // Ten octets come before the NPDU: the 4-octet header and the 6-octet origin. The zero length in
  // the header is filled in once the frame is complete.
  out.reserve(10 + npdu.size());
  out.assign({kBvlcType, bvlc::kForwardedNpdu, 0x00, 0x00});
  put_ipv4(out, origin);
  out.insert(out.end(), npdu.begin(), npdu.end());
  patch_bvlc_length(out);
  return out;
}

bool bbmd_accepts_forwarded(BbmdState& state, const UdpSource& source, MonotonicTime now) {
  // The port takes part in the comparison: a peer's address with another source port is refused.
  if (state.enabled && std::find(state.bdt.begin(), state.bdt.end(), source) != state.bdt.end()) return true;
  state.logs.untrusted_forward.log(source.address, now, {{"addr", source.to_string()}});
  return false;
}

std::vector<UdpSource> bbmd_forward_destinations(const BbmdState& state, MonotonicTime now) {
  std::vector<UdpSource> out;
  for (const auto& entry : state.fdt) {
    if (live(entry, now)) out.push_back(entry.address);
  }
  out.insert(out.end(), state.bdt.begin(), state.bdt.end());
  return out;
}

std::vector<Outgoing> bbmd_relay(const BbmdState& state, const UdpSource& origin, Bytes npdu, MonotonicTime now) {
  std::vector<Outgoing> out;
  if (!state.enabled) return out;
  const auto forwarded = encode_forwarded_npdu(origin, npdu);
  if (!forwarded) return out;
  for (const auto& destination : bbmd_forward_destinations(state, now)) out.push_back(Outgoing{destination, *forwarded});
  return out;
}

std::optional<BbmdOutcome> bbmd_handle(BbmdState& state, Bytes datagram, const UdpSource& source, MonotonicTime now) {
  // The size test comes first because the type, function and length octets are read right after
  // it.
  if (datagram.size() < 4 || datagram[0] != kBvlcType) return std::nullopt;
  // As for every other function: a length that disagrees with the datagram's is no frame to trust.
  if (be16(datagram.data() + 2) != datagram.size()) return std::nullopt;
  switch (datagram[1]) {
    case bvlc::kRegisterForeignDevice: {
      if (datagram.size() < 6) return std::nullopt;
      const std::uint16_t ttl = be16(datagram.data() + 4);
      if (!state.enabled) return answer(source, encode_bvlc_result(bvlc_result::kRegisterForeignDeviceNak));
      auto entry = find_entry(state, source);
      if (entry == state.fdt.end()) {
        // Counts the address's registrations on any port, expired ones included. It is a lambda so
        // that the count is taken afresh after pruning.
        const auto from_address = [&] {
          return static_cast<std::size_t>(std::count_if(state.fdt.begin(), state.fdt.end(), [&](const auto& e) {
            return e.address.address == source.address;
          }));
        };
        // Expired entries are cleared only when a limit is reached, and both limits are then
        // tested again, so dead registrations do not cause a refusal. Pruning invalidates `entry`,
        // which this branch no longer uses.
        if (state.fdt.size() >= kMaxForeignDevices || from_address() >= kForeignDevicesPerAddress) {
          prune_foreign_devices(state, now);
        }
        if (state.fdt.size() >= kMaxForeignDevices) {
          state.logs.table_full.log(source.address, now, {{"addr", source.to_string()}});
          return answer(source, encode_bvlc_result(bvlc_result::kRegisterForeignDeviceNak));
        }
        if (from_address() >= kForeignDevicesPerAddress) {
          state.logs.address_full.log(source.address, now, {{"addr", source.to_string()}});
          return answer(source, encode_bvlc_result(bvlc_result::kRegisterForeignDeviceNak));
        }
        state.fdt.push_back(ForeignDeviceEntry{now, source, ttl});
      } else {
        // A renewal restarts the clock and takes the new ttl. It adds no entry, so the limits do
        // not apply, and it revives an expired entry not yet pruned.
        entry->registered_at = now;
        entry->ttl = ttl;
      }
      state.logs.registered.log(source.address, now, {{"addr", source.to_string()}, {"ttl", ttl}});
      return answer(source, encode_bvlc_result(bvlc_result::kSuccess));
    }
    case bvlc::kReadForeignDeviceTable: {
      Octets out;
      // Ten octets per entry: address and port 6, ttl 2, remaining seconds 2.
      out.reserve(4 + 10 * state.fdt.size());
      out.assign({kBvlcType, bvlc::kReadForeignDeviceTableAck, 0x00, 0x00});
      for (const auto& entry : state.fdt) {
        if (!live(entry, now) || entry.address.address.v6) continue;
        put_ipv4(out, entry.address);
        put16(out, entry.ttl);
        // With a ttl of 300 and 120 s elapsed, 180 is reported.
        put16(out, static_cast<std::uint16_t>(std::max<std::int64_t>(0, entry.ttl - elapsed_secs(entry, now))));
      }
      patch_bvlc_length(out);
      return answer(source, std::move(out));
    }
    case bvlc::kReadForeignDeviceTableAck:
      // An outcome without sends: the function is recognised but needs no answer, unlike the
      // nullopt for unknown ones.
      return BbmdOutcome{};
    case bvlc::kDeleteForeignDeviceTableEntry: {
      if (datagram.size() < 10) return std::nullopt;
      // The entry to remove is named in the request, IPv4 address in octets 4 to 7 and port in 8
      // and 9; it need not be the sender's own.
      const UdpSource key{IpAddress::v4(datagram[4], datagram[5], datagram[6], datagram[7]), be16(datagram.data() + 8)};
      auto entry = find_entry(state, key);
      if (!state.enabled || entry == state.fdt.end()) {
        return answer(source, encode_bvlc_result(bvlc_result::kDeleteForeignDeviceTableEntryNak));
      }
      state.fdt.erase(entry);
      // The summary is given the requester's address, while addr shows the removed entry.
      state.logs.removed.log(source.address, now, {{"addr", key.to_string()}});
      return answer(source, encode_bvlc_result(bvlc_result::kSuccess));
    }
    case bvlc::kDistributeBroadcastToNetwork: {
      const auto entry = find_entry(state, source);
      // The end test must precede the dereference in live(). A device whose registration ran out
      // gets a NAK even if its entry is still in the table.
      if (!state.enabled || entry == state.fdt.end() || !live(*entry, now)) {
        return answer(source, encode_bvlc_result(bvlc_result::kDistributeBroadcastToNetworkNak));
      }
      const auto forwarded = encode_forwarded_npdu(source, datagram.subspan(4));
      if (!forwarded) return std::nullopt;
      BbmdOutcome out;
      for (const auto& destination : bbmd_forward_destinations(state, now)) {
        // The sender does not get its own broadcast back; another port registered from the same
        // host still does.
        if (destination != source) out.sends.push_back(Outgoing{destination, *forwarded});
      }
      out.local = *forwarded;
      return out;
    }
    default:
      return std::nullopt;
  }
}

void prune_foreign_devices(BbmdState& state, MonotonicTime now) {
  const auto before = state.fdt.size();
  std::erase_if(state.fdt, [&](const ForeignDeviceEntry& e) { return !live(e, now); });
  if (const auto pruned = before - state.fdt.size(); pruned > 0) {
    log::debug(kBbmdTarget, fmt::format("pruned {} expired foreign device registrations", pruned));
  }
}

}  // namespace vellmor::bacnet
