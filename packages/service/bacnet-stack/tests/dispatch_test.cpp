/*
 * Feeds hand-written BACnet/IP datagrams to dispatch_datagram and compares what comes back octet
 * by octet, along with the COV table, registry and log lines left behind. The fixture wires one
 * ServerState to a registry, settings, COV table and BBMD state that tests change directly between
 * datagrams, so the order of steps within a test matters. Times are passed in as arguments, so
 * windows are crossed without sleeping. A confirmed write takes two steps: dispatch hands back a
 * pending write, and finish_pending_write turns the worker's outcome into the answer. RateLimiter
 * is tested on its own, without the fixture.
 */
#include "vellmor/bacnet_stack/dispatch.hpp"

#include <gtest/gtest.h>

#include "octets.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace dispatch_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::concat;
using testing::hex;

const MonotonicTime t0{seconds(100)};
const UdpSource kClient{IpAddress::v4(192, 168, 1, 20), 50000};
// Outside the allowed network and absent from the BDT, so it has to register before the BBMD
// relays anything to it.
const UdpSource kForeign{IpAddress::v4(10, 1, 0, 5), 47808};

// Accepts each command and keeps nothing, so a write gets as far as pending and the test supplies
// the outcome itself.
struct AcceptingSink final : CommandSink {
  bool offer(WritePropertyCommand) override { return true; }
};

class Dispatch : public ::testing::Test {
 protected:
  Dispatch()
      : registry_("GH", "/tmp/bacnet-dispatch-unused/state.json", 3145729, {}),
        bbmd_(create_bbmd_state({"10.0.0.1:47808"}, true)),
        state_{settings_, registry_, cov_, bbmd_, UdpSource{IpAddress::v4(255, 255, 255, 255), 47808},
               UdpSource{IpAddress::v4(192, 168, 1, 2), 47808}} {
    // These assignments run after state_ has been initialised. They take effect because state_
    // sees settings_ itself and not a copy, which also lets a test swap the command sink between
    // datagrams.
    settings_.device_id = 3145729;
    settings_.vendor_id = 260;
    settings_.device_name = "GH";
    settings_.command_sink = std::make_shared<AcceptingSink>();
    settings_.allowed_sources = {CidrEntry{IpAddress::v4(192, 168, 1, 0), 24}};
    // With AO 2 below and the Device itself, the object list starts at three entries. The value
    // 21.5 shows up in answers as the Real 41 ac 00 00.
    registry_.analog_inputs[1] = AnalogObject{"A", "a", 1, 21.5F, 64, 0.0F};
    registry_.analog_outputs[2] = AnalogOutputObject{"GH_VALVE", "v", "k-1", 1, {}, 2, 0.0F, 98, true};
  }
  Dispatched run(const char* datagram, const UdpSource& from = kClient, MonotonicTime now = t0) {
    return run(hex(datagram), from, now);
  }
  Dispatched run(std::vector<std::uint8_t> datagram, const UdpSource& from = kClient, MonotonicTime now = t0) {
    // The octets are kept in the fixture, so they stay alive after the call returns and until the
    // next run replaces them.
    datagram_ = std::move(datagram);
    return dispatch_datagram(state_, datagram_, from, now);
  }
  // Analog inputs 100, 101, ... besides the fixture's two objects.
  void add_inputs(std::uint32_t count) {
    for (std::uint32_t i = 100; i < 100 + count; ++i) registry_.analog_inputs[i] = AnalogObject{"x", "x", i, 0.0F, 95, 0.0F};
  }

  std::vector<std::uint8_t> datagram_;
  ObjectRegistry registry_;
  BacnetServerSettings settings_;
  CovTable cov_;
  BbmdState bbmd_;
  // Has to stay the last member: members are built in declaration order, and this one is
  // initialised from the ones above it.
  ServerState state_;
};

TEST_F(Dispatch, WhoIsIsAnsweredByBroadcastAndRelayed) {
  const auto out = run("81 0b 00 08 01 00 10 08");
  // One local broadcast of the I-Am, then two datagrams to the single BDT peer.
  ASSERT_EQ(out.sends.size(), 3U);
  EXPECT_EQ(out.sends[0].destination, state_.broadcast);
  EXPECT_EQ(out.sends[0].datagram, encode_i_am(3145729, 260));
  // To the BDT peer: the Who-Is from its requester, then our I-Am from us.
  EXPECT_EQ(out.sends[1].datagram, hex("81 04 00 0e c0 a8 01 14 c3 50 01 00 10 08"));
  // subspan(4) cuts the I-Am's own BVLC header, because a Forwarded-NPDU puts its own header and
  // the originator's address in front of the NPDU.
  EXPECT_EQ(out.sends[2].datagram, *encode_forwarded_npdu(state_.advertised, Bytes(encode_i_am(3145729, 260)).subspan(4)));
  EXPECT_TRUE(out.answered);
}

TEST_F(Dispatch, AForeignDevicesDistributedWhoIsReachesThisDeviceAndItsAnswerReachesIt) {
  // Registers with a time to live of 0x3c = 60 seconds. Without this entry the I-Am would not be
  // relayed to kForeign below.
  run("81 05 00 06 00 3c", kForeign);
  const auto out = run("81 09 00 08 01 00 10 08", kForeign);
  // The peer gets the Who-Is from the BBMD; the broadcast I-Am; the I-Am relayed to the
  // foreign device and the peer.
  ASSERT_EQ(out.sends.size(), 4U);
  EXPECT_EQ(out.sends[0].destination, bbmd_.bdt[0]);
  EXPECT_EQ(out.sends[1].destination, state_.broadcast);
  EXPECT_EQ(out.sends[2].destination, kForeign);
  // A Forwarded-NPDU header takes 10 octets, the 4 of a plain header plus a 6-octet address, hence
  // 6 more than the broadcast I-Am.
  EXPECT_EQ(out.sends[2].datagram.size(), encode_i_am(3145729, 260).size() + 6);
}

TEST_F(Dispatch, AnswersGoWhereTheRequestCameFrom) {
  // Forwarded from 192.168.5.9:47808 by the peer BBMD: the answer goes to the originator.
  auto forwarded = run("81 04 00 17 c0 a8 05 09 ba c0 01 04 00 05 01 0c 0c 00 00 00 01 19 55", bbmd_.bdt[0]);
  ASSERT_EQ(forwarded.sends.size(), 1U);
  EXPECT_EQ(forwarded.sends[0].destination, (UdpSource{IpAddress::v4(192, 168, 5, 9), 47808}));
  // Routed: SNET 9 / SADR 21 gives DNET 9 / DADR 21.
  auto routed = run("81 0a 00 15 01 0c 00 09 01 21 00 05 01 0c 0c 00 00 00 01 19 55");
  ASSERT_EQ(routed.sends.size(), 1U);
  // After the hop count ff, 30 01 0c is the ComplexAck for invoke id 1 and ReadProperty, and 44 41
  // ac 00 00 is the fixture's 21.5. The length 0x1c counts all 28 octets.
  EXPECT_EQ(routed.sends[0].datagram,
            hex("81 0a 00 1c 01 20 00 09 01 21 ff 30 01 0c 0c 00 00 00 01 19 55 3e 44 41 ac 00 00 3f"));
}

// SubscribeCOV for AI 1 (process 0x12, unconfirmed, lifetime 0) forwarded for 192.168.5.9:47808.
const char* const kForwardedSubscribe = "81 04 00 1b c0 a8 05 09 ba c0 01 04 00 05 01 05 09 12 1c 00 00 00 01 29 00 39 00";
// The same address as c0 a8 05 09 ba c0 in the datagram above.
const UdpSource kOriginator{IpAddress::v4(192, 168, 5, 9), 47808};

TEST_F(Dispatch, AForwardedRequestIsTakenOnlyFromABdtPeerWhileTheBbmdIsOn) {
  fixtures::LogCapture capture;
  // Each row fails one condition: membership of the BDT, the peer's exact port, or the BBMD being
  // enabled.
  const struct {
    const char* what;
    UdpSource from;
    bool enabled;
  } untrusted[] = {
      {"not in the BDT", kForeign, true},
      {"the peer's address with another port", UdpSource{IpAddress::v4(10, 0, 0, 1), 47809}, true},
      {"the peer while the BBMD is off", UdpSource{IpAddress::v4(10, 0, 0, 1), 47808}, false},
  };
  for (const auto& c : untrusted) {
    bbmd_.enabled = c.enabled;
    std::size_t sent = 0;
    for (int i = 0; i < 50; ++i) sent += run(kForwardedSubscribe, c.from, t0 + milliseconds(i)).sends.size();
    EXPECT_EQ(sent, 0U) << c.what;
  }
  // The drop comes before the request reaches the COV handler, so nothing was subscribed.
  EXPECT_TRUE(cov_.subscriptions.empty());
  // Counted per sender address, not written once each.
  EXPECT_EQ(capture.count_containing("Forwarded-NPDU dropped: sender is not a BDT peer"), 2U);
  flush_log_summaries(state_, t0 + kLogSummaryWindow);
  const auto counted = capture.events("Forwarded-NPDU dropped: sender is not a BDT peer");
  ASSERT_EQ(counted.size(), 4U);
  EXPECT_EQ(counted[2]["fields"]["repeated"].get<int>() + counted[3]["fields"]["repeated"].get<int>(), 148);

  // The same octets from the enabled peer now succeed, which shows that the sender alone caused
  // the drops.
  bbmd_.enabled = true;
  const auto out = run(kForwardedSubscribe, bbmd_.bdt[0]);
  ASSERT_EQ(out.sends.size(), 1U);
  EXPECT_EQ(out.sends[0].destination, kOriginator);
  EXPECT_EQ(out.sends[0].datagram, hex("81 0a 00 09 01 00 20 01 05"));
  ASSERT_EQ(cov_.subscriptions.size(), 1U);
  // The subscription belongs to the device that asked, not to the BBMD that passed the request on.
  EXPECT_EQ(cov_.subscriptions[0].subscriber, kOriginator);
}

TEST_F(Dispatch, WhatValidRequestsWriteToTheLogIsSummarisedPerSourceAndWindow) {
  const UdpSource kStranger{IpAddress::v4(10, 9, 0, 1), 47808};  // outside the allow-list
  const char* const kWriteAo = "81 0a 00 1a 01 04 00 05 07 0f 0c 00 40 00 02 19 55 3e 44 42 48 00 00 3f 49 08";
  // The first row runs while the COV table is empty, so cancelling a subscription that does not
  // exist is still answered and logged. In the second row each repeat of the same subscription
  // counts as another "added" event.
  const struct {
    const char* message;
    const char* datagram;
    UdpSource from;
    bool command_sink;
  } cases[] = {
      {"COV subscription cancelled", "81 0a 00 11 01 04 00 05 01 05 09 12 1c 00 00 00 01", kClient, true},
      {"COV subscription added", "81 0a 00 15 01 04 00 05 01 05 09 12 1c 00 00 00 01 29 00 39 00", kClient, true},
      {"BACnet WriteProperty denied: source not in allowed_sources", kWriteAo, kStranger, true},
      {"BACnet WriteProperty denied: no Kyz command sink configured", kWriteAo, kClient, false},
      {"foreign device registered", "81 05 00 06 00 3c", kForeign, true},
  };
  WriteDenialLogs write_denials;
  // state_ keeps a pointer, so the local object has to outlive the runs and flushes below.
  state_.write_denials = &write_denials;
  const auto sink = settings_.command_sink;
  for (const auto& c : cases) {
    fixtures::LogCapture capture;
    settings_.command_sink = c.command_sink ? sink : nullptr;
    // The 2000 requests span 0 to 1999 ms and fall into one window. Each still gets an answer:
    // only the logging is throttled.
    for (int i = 0; i < 2000; ++i) ASSERT_FALSE(run(c.datagram, c.from, t0 + milliseconds(i)).sends.empty()) << c.message;
    // The next address has its own line.
    UdpSource other = c.from;
    ++other.address.octets[3];
    run(c.datagram, other, t0);
    EXPECT_EQ(capture.events(c.message).size(), 2U) << c.message;
    flush_log_summaries(state_, t0 + kLogSummaryWindow - milliseconds(1));
    EXPECT_EQ(capture.events(c.message).size(), 2U) << c.message;
    flush_log_summaries(state_, t0 + kLogSummaryWindow);
    const auto events = capture.events(c.message);
    // Two first lines and one summary. The neighbour sent a single request, so its window ends
    // without a count.
    ASSERT_EQ(events.size(), 3U) << c.message;
    EXPECT_EQ(events[2]["fields"]["peer"], c.from.address.to_string()) << c.message;
    EXPECT_EQ(events[2]["fields"]["repeated"], 1999) << c.message;
    // No other line of any kind was written during the case.
    EXPECT_EQ(capture.lines().size(), 3U) << c.message;
  }
}

TEST_F(Dispatch, RejectAbortAndDrops) {
  // The argument of encode_reject and encode_abort is the invoke id, 9 here. The reasons are fixed
  // in the encoders: 9 for Reject, 4 for Abort.
  EXPECT_EQ(run("81 0a 00 0b 01 04 00 05 09 1a 00").sends.at(0).datagram, encode_reject(9));
  // The first APDU octet 08 marks a segmented request, which is refused with an Abort.
  EXPECT_EQ(run("81 0a 00 0d 01 04 08 05 09 00 04 0c 00").sends.at(0).datagram, encode_abort(9));
  // In order: a confirmed request cut before its service, a SimpleAck cut short, an unconfirmed
  // service that gets no answer, a network-layer message, a wrong BVLC type octet, and a datagram
  // one octet too small.
  for (const char* dropped : {"81 0a 00 09 01 04 00 05 09", "81 0a 00 08 01 00 20 01", "81 0b 00 08 01 00 10 09",
                              "81 0a 00 08 01 80 00 05", "80 0a 00 08 01 00 10 08", "81 0a 00 07 01 00 10"}) {
    const auto out = run(dropped);
    EXPECT_TRUE(out.sends.empty()) << dropped;
    EXPECT_FALSE(out.answered) << dropped;
  }
}

TEST_F(Dispatch, AnAnswerLargerThanTheClientTakesIsAnAbort) {
  for (std::uint32_t i = 10; i < 30; ++i) registry_.analog_inputs[i] = AnalogObject{"x", "x", i, 0.0F, 95, 0.0F};
  // Object list, client accepts 50 octets (code 0): 22 object identifiers do not fit.
  const auto small = run("81 0a 00 11 01 04 00 00 03 0c 0c 02 30 00 01 19 4c");
  EXPECT_EQ(small.sends.at(0).datagram, encode_abort(3));
  // The same request with code 5, 1476 octets, now fits.
  const auto large = run("81 0a 00 11 01 04 00 05 03 0c 0c 02 30 00 01 19 4c");
  // Index 6 is the first APDU octet, after 4 octets of BVLC and 2 of NPDU; 0x30 is a ComplexAck.
  EXPECT_EQ(large.sends.at(0).datagram.at(6), 0x30);
}

// A confirmed request's datagram: the BVLC header with its length, an NPDU expecting a reply
// (from SNET 9 / SADR 21 when routed), the APDU.
std::vector<std::uint8_t> confirmed_request(const std::vector<std::uint8_t>& apdu, bool routed = false) {
  auto out = concat(hex(routed ? "81 0a 00 00 01 0c 00 09 01 21" : "81 0a 00 00 01 04"), apdu);
  // The length is big-endian and covers the whole datagram, header included: 1499 octets give 05
  // db.
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

TEST_F(Dispatch, AReadPropertyMultipleAskingForMoreThanADatagramHoldsIsAnAbort) {
  add_inputs(20);  // 23 object identifiers with the Device: 115 octets
  // The Device's object-list asked for `times` times, invoke id 1, the client taking 1476 octets.
  const auto asking = [](int times) {
    auto apdu = hex("00 05 01 0e 0c 02 30 00 01 1e");
    for (int i = 0; i < times; ++i) apdu = concat(apdu, hex("09 4c"));
    apdu.push_back(0x1f);
    return confirmed_request(apdu);
  };
  const auto full = asking(741);
  // 6 octets of header, 10 before the list, 741 times 2 for the properties and 1 closing tag make
  // 1499.
  ASSERT_EQ(full.size(), 1499U);  // a full Ethernet datagram
  const auto out = run(full);
  ASSERT_EQ(out.sends.size(), 1U);
  // 741 lists of 119 octets would come to 88,179 octets, more than the 16-bit BVLC length could
  // express.
  EXPECT_EQ(out.sends[0].datagram, encode_abort(1));
  EXPECT_TRUE(out.answered);
  // 10 octets around 119 a list: twelve lists fit in 1476 octets, thirteen do not.
  const auto twelve = run(asking(12));
  ASSERT_EQ(twelve.sends.size(), 1U);
  // Each list is 115 octets of identifiers plus 2 for the property and 2 for the opening and
  // closing tags. Twelve give an APDU of 1438 octets, thirteen would give 1557.
  EXPECT_EQ(twelve.sends[0].datagram.size(), 6U + 10 + 12 * 119);
  EXPECT_EQ(twelve.sends[0].datagram.at(6), 0x30);
  EXPECT_EQ(run(asking(13)).sends.at(0).datagram, encode_abort(1));
}

TEST_F(Dispatch, AnObjectListLongerThanADatagramIsAnAbortWhileItsEntriesStayReadable) {
  add_inputs(13200);  // 13,203 identifiers, 66,015 octets
  const auto read = [&](const char* property) {
    return run(confirmed_request(concat(hex("00 05 03 0c 0c 02 30 00 01"), hex(property)))).sends.at(0).datagram;
  };
  EXPECT_EQ(read("19 4c"), encode_abort(3));
  // Index 0 asks for the number of entries: 22 33 93 is a two-octet Unsigned, 0x3393 = 13,203.
  EXPECT_EQ(read("19 4c 29 00"), hex("81 0a 00 17 01 00 30 03 0c 0c 02 30 00 01 19 4c 29 00 3e 22 33 93 3f"));
  // The last entry, AO 2.
  EXPECT_EQ(read("19 4c 2a 33 93"),
            hex("81 0a 00 1a 01 00 30 03 0c 0c 02 30 00 01 19 4c 2a 33 93 3e c4 00 40 00 02 3f"));
  // A name longer than a datagram can carry.
  registry_.analog_inputs.at(1).name.assign(70000, 'n');
  EXPECT_EQ(run(confirmed_request(hex("00 05 04 0c 0c 00 00 00 01 19 4d"))).sends.at(0).datagram, encode_abort(4));
}

TEST_F(Dispatch, TheAnswerLimitIsTheClientsMaximumApduAndAtMostOurs) {
  // The reserved codes 6 and 15 are served like code 0, with a limit of 50, although
  // decode_apdu_header refuses them.
  const struct {
    std::uint8_t code;  // low nibble of APDU octet 1
    std::size_t limit;
  } cases[] = {{0, 50}, {1, 128}, {2, 206}, {3, 480}, {4, 1024}, {5, 1476}, {6, 50}, {15, 50}};
  for (const auto& c : cases) {
    for (const bool routed : {false, true}) {
      for (const std::size_t apdu_size : {c.limit, c.limit + 1}) {
        // ReadProperty of AI 1's object-name: 12 octets around the name's character string, whose
        // header takes 2 octets up to 252 octets of text and 4 above.
        const std::size_t item = apdu_size - 12;
        // Besides its header the string carries one octet for the character set. A limit of 128
        // leaves 116 octets, so 113 letters; a limit of 480 leaves 468, so 463 letters.
        registry_.analog_inputs.at(1).name.assign(item <= 255 ? item - 3 : item - 5, 'n');
        const auto request = confirmed_request({0x00, c.code, 0x05, 0x0c, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x19, 0x4d}, routed);
        const auto answer = run(request).sends.at(0).datagram;
        // Routing back adds 5 octets: two for DNET, one for DLEN, one for DADR and the hop count.
        const std::size_t header = routed ? 11 : 6;  // with DNET 9, DADR 21 and the hop count
        const std::string what = "code " + std::to_string(c.code) + (routed ? " routed" : "") + ", APDU of " +
                                 std::to_string(apdu_size);
        if (apdu_size == c.limit) {
          EXPECT_EQ(answer.size(), header + apdu_size) << what;
          EXPECT_EQ(answer.at(header), 0x30) << what;
        } else {
          EXPECT_EQ(answer.size(), header + 3) << what;
          EXPECT_EQ(answer.at(header), 0x71) << what;  // Abort from the server, segmentation-not-supported
          EXPECT_EQ(answer.at(header + 2), 0x04) << what;
        }
      }
    }
  }
}

TEST_F(Dispatch, AWriteWaitsForTheWorkerThenIsAnsweredAtTheRequester) {
  // AO 2 present value Real 50 at priority 8.
  auto out = run("81 0a 00 1a 01 04 00 05 07 0f 0c 00 40 00 02 19 55 3e 44 42 48 00 00 3f 49 08");
  // Nothing is sent yet, since the answer depends on the worker's outcome.
  EXPECT_TRUE(out.sends.empty());
  ASSERT_TRUE(out.pending);
  EXPECT_EQ(out.pending->write.command.level, 50.0F);
  // Plays the worker's part: a successful outcome gives the SimpleAck for invoke id 7, and AO 2
  // then reads 50.
  const auto answer = finish_pending_write(state_, *out.pending, CommandOutcome{true, {}});
  EXPECT_EQ(answer.destination, kClient);
  EXPECT_EQ(answer.datagram, encode_simple_ack(7));
  EXPECT_EQ(registry_.analog_outputs.at(2).present_value, 50.0F);
  // The registry's state path lies in this directory, so whatever the finished write saved there
  // is removed.
  std::filesystem::remove_all("/tmp/bacnet-dispatch-unused");
}

TEST(RateLimit, OneSourceIsCutOffAndReportedOncePerWindow) {
  fixtures::LogCapture capture;
  RateLimiter limiter;
  const auto flood = IpAddress::v4(10, 0, 0, 1);
  // The whole budget of 100 is used up at one instant, so the next 500 are refused although they
  // come 999 ms later.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.admit(flood, t0));
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limiter.admit(flood, t0 + milliseconds(999)));
  EXPECT_TRUE(limiter.admit(IpAddress::v4(10, 0, 0, 2), t0 + milliseconds(999)));
  EXPECT_TRUE(capture.lines().empty());
  // One second after the window opened the source is admitted again, and this call also writes the
  // count of what was dropped.
  EXPECT_TRUE(limiter.admit(flood, t0 + seconds(1)));
  const auto events = capture.events("rate limited, dropping packet");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["fields"]["dropped"], 500);
  EXPECT_EQ(events[0]["fields"]["peer"], "10.0.0.1");
  // The flooding source's second window opened at t0 + 1 s and is 10 s and 1 ms old here; the
  // other source's is a little older. Both are forgotten.
  limiter.prune(t0 + seconds(11) + milliseconds(1));
  EXPECT_EQ(limiter.size(), 0U);
}

}  // namespace dispatch_test
}  // namespace vellmor::bacnet
