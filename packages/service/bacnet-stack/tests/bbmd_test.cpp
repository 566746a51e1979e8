/*
 * Drives the BBMD functions with hand-written BVLC datagrams and compares replies and relayed
 * datagrams octet for octet. Each test builds its own state with create_bbmd_state and passes it
 * to bbmd_handle, which updates the foreign device table in place and returns either an outcome or
 * nothing when the datagram is dropped. An outcome carries the datagrams to send and, for a
 * broadcast, the copy meant for this device. The time is an argument, so expiry is tested by
 * adding seconds to a fixed start, and the order of calls within a test matters because later
 * steps build on the table left by earlier ones.
 */
#include "vellmor/bacnet_stack/bbmd.hpp"

#include <gtest/gtest.h>

#include "octets.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace bbmd_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::hex;

const MonotonicTime t0{seconds(100)};
// On the wire this is 0a 01 00 05 ba c0, since port 47808 is 0xbac0; kOther differs in both
// address and port, so it ends in 06 ba c1.
const UdpSource kForeign{IpAddress::v4(10, 1, 0, 5), 47808};
const UdpSource kOther{IpAddress::v4(10, 1, 0, 6), 47809};

// Gives the first datagram for that destination, or no octets when there is none, so a missing
// reply fails the comparison. The result is a copy and outlives a temporary outcome.
Octets sent_to(const BbmdOutcome& outcome, const UdpSource& to) {
  for (const auto& s : outcome.sends)
    if (s.destination == to) return s.datagram;
  return {};
}

TEST(Bbmd, BdtEntriesThatAreNoAddressAreSkipped) {
  fixtures::LogCapture capture;
  // Two of the five survive, in their order: a word, an address without a port and an IPv4 address
  // in brackets are refused, while a bracketed IPv6 address is accepted.
  const auto state = create_bbmd_state({"10.0.0.1:47808", "nowhere", "[fd00::1]:47808", "10.0.0.2", "[10.0.0.3]:1"}, true);
  ASSERT_EQ(state.bdt.size(), 2U);
  EXPECT_EQ(state.bdt[0], (UdpSource{IpAddress::v4(10, 0, 0, 1), 47808}));
  EXPECT_TRUE(state.bdt[1].address.v6);
  EXPECT_EQ(capture.count_containing("BBMD initialized with 2 BDT peers"), 1U);
}

TEST(Bbmd, RegistrationLivesForItsTtl) {
  auto state = create_bbmd_state({"10.0.0.1:47808"}, true);
  // TTL 60.
  auto registered = bbmd_handle(state, hex("81 05 00 06 00 3c"), kForeign, t0);
  ASSERT_TRUE(registered);
  EXPECT_EQ(sent_to(*registered, kForeign), hex("81 00 00 06 00 00"));
  // The TTL of 60 still holds at 60.999 s and is over at 61 s. The expired device stops being a
  // destination even before it is pruned, which leaves the one peer.
  EXPECT_EQ(bbmd_forward_destinations(state, t0 + seconds(60) + milliseconds(999)).size(), 2U);
  EXPECT_EQ(bbmd_forward_destinations(state, t0 + seconds(61)).size(), 1U);
  prune_foreign_devices(state, t0 + seconds(61));
  EXPECT_TRUE(state.fdt.empty());

  auto disabled = create_bbmd_state({}, false);
  EXPECT_EQ(sent_to(*bbmd_handle(disabled, hex("81 05 00 06 00 3c"), kForeign, t0), kForeign), hex("81 00 00 06 00 30"));
  EXPECT_TRUE(disabled.fdt.empty());
  // A TTL of one octet gets no answer at all, not a NAK, although the length field agrees with the
  // datagram.
  EXPECT_FALSE(bbmd_handle(state, hex("81 05 00 05 00"), kForeign, t0));
}

TEST(Bbmd, TableReadDeleteAndItsBound) {
  auto state = create_bbmd_state({}, true);
  bbmd_handle(state, hex("81 05 00 06 00 3c"), kForeign, t0);
  bbmd_handle(state, hex("81 05 00 06 00 1e"), kOther, t0);
  auto table = bbmd_handle(state, hex("81 06 00 04"), kForeign, t0 + seconds(10));
  // Length 0x18 is 24: a header of 4 octets and two entries of 10, each with address, port, TTL
  // and seconds left. After 10 s these are 60 - 10 = 50 (0x32) and 30 - 10 = 20 (0x14).
  EXPECT_EQ(sent_to(*table, kForeign), hex("81 07 00 18 0a 01 00 05 ba c0 00 3c 00 32 0a 01 00 06 ba c1 00 1e 00 14"));
  EXPECT_EQ(sent_to(*bbmd_handle(state, hex("81 08 00 0a 0a 01 00 06 ba c1"), kForeign, t0), kForeign),
            hex("81 00 00 06 00 00"));
  // Deleting an entry that is not in the table is answered with result 0x0050.
  EXPECT_EQ(sent_to(*bbmd_handle(state, hex("81 08 00 0a 0a 09 09 09 ba c0"), kForeign, t0), kForeign),
            hex("81 00 00 06 00 50"));
  EXPECT_FALSE(bbmd_handle(state, hex("81 08 00 09 0a 01 00 06 ba"), kForeign, t0));

  // Devices are spread over addresses so that none passes its quota; with a single address the
  // registrations would be refused and the loop would not end.
  for (std::uint16_t i = 0; state.fdt.size() < kMaxForeignDevices; ++i) {
    const UdpSource device{IpAddress::v4(10, 2, 0, static_cast<std::uint8_t>(i / kForeignDevicesPerAddress)),
                           static_cast<std::uint16_t>(1 + i % kForeignDevicesPerAddress)};
    bbmd_handle(state, hex("81 05 00 06 00 3c"), device, t0);
  }
  // kOther was deleted above, so it counts as a new device here and finds no room.
  EXPECT_EQ(sent_to(*bbmd_handle(state, hex("81 05 00 06 00 3c"), kOther, t0), kOther), hex("81 00 00 06 00 30"));
  // Re-registering a known address still works with a full table.
  EXPECT_EQ(sent_to(*bbmd_handle(state, hex("81 05 00 06 00 3c"), kForeign, t0), kForeign), hex("81 00 00 06 00 00"));
}

TEST(Bbmd, OneAddressHasAQuotaOfRegistrationsOverAllItsPorts) {
  fixtures::LogCapture capture;
  auto state = create_bbmd_state({}, true);
  const auto host = IpAddress::v4(10, 3, 0, 1);
  // TTL 65535 from every port of one address.
  for (std::uint16_t port = 1; port <= kForeignDevicesPerAddress; ++port) {
    ASSERT_EQ(sent_to(*bbmd_handle(state, hex("81 05 00 06 ff ff"), UdpSource{host, port}, t0), UdpSource{host, port}),
              hex("81 00 00 06 00 00"));
  }
  std::size_t refused = 0;
  for (std::uint16_t port = 1000; port < 1100; ++port) {
    const auto answer = bbmd_handle(state, hex("81 05 00 06 ff ff"), UdpSource{host, port}, t0);
    refused += sent_to(*answer, UdpSource{host, port}) == hex("81 00 00 06 00 30") ? 1 : 0;
  }
  EXPECT_EQ(refused, 100U);
  EXPECT_EQ(state.fdt.size(), kForeignDevicesPerAddress);
  // A hundred refusals leave one log line, so a host that keeps trying does not flood the log.
  EXPECT_EQ(capture.count_containing("max registrations per address reached"), 1U);
  // The host renews what it has; another host registers.
  EXPECT_EQ(sent_to(*bbmd_handle(state, hex("81 05 00 06 00 3c"), UdpSource{host, 1}, t0), UdpSource{host, 1}),
            hex("81 00 00 06 00 00"));
  EXPECT_EQ(sent_to(*bbmd_handle(state, hex("81 05 00 06 00 3c"), kForeign, t0), kForeign), hex("81 00 00 06 00 00"));
  // A registration that has run out no longer counts.
  const UdpSource next{host, 2000};
  // The renewal cut port 1 from 65535 s to 60 s, so at 61 s its place is free while the other
  // ports still hold theirs.
  EXPECT_EQ(sent_to(*bbmd_handle(state, hex("81 05 00 06 00 3c"), next, t0 + seconds(61)), next), hex("81 00 00 06 00 00"));
}

TEST(Bbmd, DistributedBroadcastsReachPeersAndThisDevice) {
  auto state = create_bbmd_state({"10.0.0.1:47808", "10.0.0.2:47808"}, true);
  // Who-Is from an unregistered device: NAK.
  const auto who_is = hex("81 09 00 0c 01 20 ff ff 00 ff 10 08");
  EXPECT_EQ(sent_to(*bbmd_handle(state, who_is, kForeign, t0), kForeign), hex("81 00 00 06 00 60"));
  bbmd_handle(state, hex("81 05 00 06 00 3c"), kForeign, t0);
  auto out = bbmd_handle(state, who_is, kForeign, t0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->sends.size(), 2U);  // the peers, not the sender
  // The originator's address and port, 6 octets, go between the BVLC header and the unchanged
  // NPDU: 12 + 6 = 18, or 0x12.
  const auto forwarded = hex("81 04 00 12 0a 01 00 05 ba c0 01 20 ff ff 00 ff 10 08");
  EXPECT_EQ(out->sends[0].datagram, forwarded);
  EXPECT_EQ(out->sends[0].datagram.size(), who_is.size() + 6);
  ASSERT_TRUE(out->local);
  auto local = parse_bvlc_npdu(*out->local);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->originator, (BipAddress{{10, 1, 0, 5}, 47808}));

  auto disabled = create_bbmd_state({"10.0.0.1:47808"}, false);
  EXPECT_EQ(sent_to(*bbmd_handle(disabled, who_is, kForeign, t0), kForeign), hex("81 00 00 06 00 60"));
}

// Each function with its BVLC length right, then saying more, less or nothing: only the first is
// handled, and the others change no table and send nothing.
TEST(Bbmd, ADatagramWhoseLengthFieldDisagreesIsDropped) {
  struct Case {
    const char* datagram;
    bool handled;
  };
  // The case with 01 0a in the length field claims 266 octets but has 10; it would pass if only
  // the low octet were compared.
  const Case cases[] = {
      {"81 05 00 06 00 3c", true},
      {"81 05 00 07 00 3c", false},
      {"81 05 00 05 00 3c", false},
      {"81 05 00 06 00 3c 00", false},
      {"81 06 00 04", true},
      {"81 06 00 05", false},
      {"81 06 00 00", false},
      {"81 06 00 04 00 00", false},
      {"81 07 00 0e 0a 01 00 07 ba c0 00 3c 00 3c", true},
      {"81 07 00 0a 0a 01 00 07 ba c0 00 3c 00 3c", false},
      {"81 08 00 0a 0a 01 00 05 ba c0", true},
      {"81 08 00 0b 0a 01 00 05 ba c0", false},
      {"81 08 01 0a 0a 01 00 05 ba c0", false},
      {"81 09 00 08 01 00 10 08", true},
      {"81 09 00 10 01 00 10 08", false},
      {"81 09 00 07 01 00 10 08", false},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, holding just kForeign. The datagram comes from kOther, so a
    // registration wrongly taken would add a second entry, and the deletions name kForeign, so one
    // wrongly taken would empty the table.
    auto state = create_bbmd_state({"10.0.0.1:47808"}, true);
    bbmd_handle(state, hex("81 05 00 06 00 3c"), kForeign, t0);
    const auto out = bbmd_handle(state, hex(c.datagram), kOther, t0);
    EXPECT_EQ(out.has_value(), c.handled) << c.datagram;
    // Handled datagrams may change the table, so it is compared for dropped ones only.
    if (c.handled) continue;
    std::vector<std::string> table;
    for (const auto& entry : state.fdt) table.push_back(entry.address.to_string());
    EXPECT_EQ(table, std::vector<std::string>{kForeign.to_string()}) << c.datagram;
  }
}

TEST(Bbmd, OurBroadcastsAreRelayedToEveryLiveDestination) {
  auto state = create_bbmd_state({"10.0.0.1:47808"}, true);
  bbmd_handle(state, hex("81 05 00 06 00 3c"), kForeign, t0);
  const auto relayed = bbmd_relay(state, kForeign, hex("01 00 10 08"), t0);
  ASSERT_EQ(relayed.size(), 2U);  // the requester included
  EXPECT_EQ(relayed[0].destination, kForeign);
  EXPECT_EQ(relayed[1].datagram, hex("81 04 00 0e 0a 01 00 05 ba c0 01 00 10 08"));
  // The originator field has room for an IPv4 address and a port, so an IPv6 originator gives no
  // datagram.
  EXPECT_FALSE(encode_forwarded_npdu(UdpSource{*IpAddress::parse("fd00::1"), 1}, hex("01 00")));
  EXPECT_TRUE(bbmd_relay(create_bbmd_state({"10.0.0.1:47808"}, false), kForeign, hex("01 00"), t0).empty());
}

}  // namespace bbmd_test
}  // namespace vellmor::bacnet
