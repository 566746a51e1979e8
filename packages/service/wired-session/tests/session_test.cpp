/*
 * Runs the wired session calls against a simulated controller on a pseudo-terminal and checks two
 * sides: what the caller gets back, down to the error text, and which request frames the
 * controller recorded. A test scripts a fault through the simulator first and then makes the call
 * that should meet it. Some tests own the session that connect returns; others pass a SessionSlot,
 * which carries an open session from one call to the next. Each new session costs one hello, op 0,
 * so counting zeros in sim->ops() shows whether a session was reused or reopened.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "vellmor/wired_session/session.hpp"
#include "wired_test_support.hpp"

namespace session_test {

using namespace vellmor;
using namespace vellmor::wired_session;
using namespace vellmor::wired_session::testing;
using nlohmann::json;

std::string text_of(const BleError& e) { return e.to_string(); }

class WiredSession : public WiredFixture {};

TEST_F(WiredSession, HelloConfirmationAndRequestIdsAsTheControllerSeesThem) {
  auto session = connect_usb_rs485_controller(target(), settings);
  ASSERT_TRUE(session) << text_of(session.error());
  auto identity = read_wired_identity(*session);
  ASSERT_TRUE(identity) << text_of(identity.error());
  EXPECT_EQ(identity_json(*identity).dump(),
            R"({"device_id":"VELLMOR-KYZ-CDEF","serial":"F1ABCDEF","hw_rev":"RevB","fw_version":"1.4.2","mode":"ac",)"
            R"("provisioned":true,"dev_eui":"0011223344ABCDEF","rs485_role":"usb_app","rs485_baud":115200})");
  // Four frames: the hello, op 4, and op 2 twice. Connecting already sends the first op 2;
  // read_wired_identity adds the second, with id 3.
  const auto frames = sim->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["op"], 0);
  EXPECT_NE(frames[0]["id"], 0);
  EXPECT_NE(frames[0]["tag"], 0);
  // 34 hex digits are 17 bytes: the leading 01 and 16 more.
  EXPECT_EQ(frames[0]["payload"].get<std::string>().substr(0, 2), "01");
  EXPECT_EQ(frames[0]["payload"].get<std::string>().size(), 34u);
  // The confirmation is the first counted request; the hello's id is random and not counted.
  const std::vector<std::pair<int, int>> counted = {{4, 1}, {2, 2}, {2, 3}};
  // Index i + 1 steps over the hello, which has no place in the counted list.
  for (std::size_t i = 0; i < counted.size(); ++i) {
    EXPECT_EQ(frames[i + 1]["op"], counted[i].first) << i;
    EXPECT_EQ(frames[i + 1]["id"], counted[i].second) << i;
    EXPECT_EQ(frames[i + 1]["kind"], 1);
    EXPECT_EQ(frames[i + 1]["status"], 0);
    // The tag must stay the same through all counted requests of a session, so each is compared
    // with the first of them.
    EXPECT_EQ(frames[i + 1]["tag"], frames[1]["tag"]);
  }
}

struct KeyCase {
  const char* name;
  // When empty, nothing is written to the keyring for the case, so the lookup itself has to fail.
  std::optional<std::string> stored_hex;
  std::string expected;
};

TEST_F(WiredSession, LinkKeysThatCannotOpenASessionTouchNoPort) {
  const std::string account = link_account(0xF1000042);
  // The missing case has to come first: the later cases store under the same account, and after
  // that a key would be found. A key is 16 bytes, 32 hex digits, so 30 and 34 digits are one byte
  // short and one byte long.
  const std::vector<KeyCase> cases = {
      {"missing", std::nullopt, "configuration error: this computer is not linked to KYZ-F1000042 for wired control: "},
      {"all zero", std::string(32, '0'), "configuration error: the saved controller link key is invalid; link the controller again"},
      {"15 bytes", std::string(30, '1'), "configuration error: the saved controller link key is invalid; link the controller again"},
      {"17 bytes", std::string(34, '1'), "configuration error: the saved controller link key is invalid; link the controller again"},
  };
  for (const auto& c : cases) {
    if (c.stored_hex) store_with_peer(std::string(link_key_service), account, *c.stored_hex);
    UsbRs485Target t{sim->port_path(), "VELLMOR-KYZ-0042", 0xF1000042, 115200};
    auto session = connect_usb_rs485_controller(t, settings);
    ASSERT_FALSE(session) << c.name;
    // Only the start is compared, because the message for a missing key goes on after the colon.
    EXPECT_EQ(text_of(session.error()).substr(0, c.expected.size()), c.expected) << c.name;
  }
  // No frame, not even a hello, may reach the controller when the key is refused.
  EXPECT_TRUE(sim->frames().empty());
  // A serial that no case stored a key for, so this reaches the end of the message that the loop
  // cut off.
  auto missing = load_controller_link_key(0xF1000043, settings);
  ASSERT_FALSE(missing);
  EXPECT_NE(text_of(missing.error()).find(". Wired RS-485 is an installer option — use Bluetooth or the network instead"),
            std::string::npos);
  // 0x100000000 is the first value that does not fit in 32 bits; it must be refused as a serial
  // and not be cut down to 0.
  auto above = load_controller_link_key(0x1'0000'0000ull, settings);
  ASSERT_FALSE(above);
  EXPECT_EQ(text_of(above.error()), "configuration error: Controller serial is invalid");
}

TEST_F(WiredSession, PortAndRateAreCheckedBeforeTheLineIsUsed) {
  struct Case {
    std::string port;
    std::uint32_t baud;
    std::string expected;
  };
  // SetUp has stored a good link key, so each refusal here comes from the port or the rate. The
  // bytes e2 80 83 are U+2003, an em space, in UTF-8: white space around a name is refused beyond
  // plain ASCII too. /dev/null shows that a path which exists is not enough to count as a
  // connected adapter.
  const std::vector<Case> cases = {
      {sim->port_path(), 9600, "configuration error: USB-RS485 baud rate 9600 is not supported"},
      {"", 115200, "configuration error: USB-RS485 port name is invalid"},
      {" " + sim->port_path(), 115200, "configuration error: USB-RS485 port name is invalid"},
      {sim->port_path() + "\xe2\x80\x83", 115200, "configuration error: USB-RS485 port name is invalid"},
      {std::string(513, 'a'), 115200, "configuration error: USB-RS485 port name is invalid"},
      {"/dev/null", 115200, "configuration error: USB-RS485 adapter '/dev/null' is not connected"},
  };
  for (const auto& c : cases) {
    auto session = connect_usb_rs485_controller({c.port, kDeviceId, kSerial, c.baud}, settings);
    ASSERT_FALSE(session) << c.port;
    EXPECT_EQ(text_of(session.error()), c.expected);
  }
  EXPECT_TRUE(sim->frames().empty());
}

TEST_F(WiredSession, AHelloWithoutTheChallengeEchoClosesThePort) {
  // A value given to set stays in force until it is set again, unlike the one-time actions of
  // next, so it has to be switched back before the second connect.
  sim->set({{"bad_echo", true}});
  auto refused = connect_usb_rs485_controller(target(), settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "invalid packet: USB-RS485 session hello did not echo the host challenge");
  sim->set({{"bad_echo", false}});
  // The port was let go: the next open gets it.
  auto session = connect_usb_rs485_controller(target(), settings);
  EXPECT_TRUE(session) << text_of(session.error());
}

TEST_F(WiredSession, ThePortIsHeldExclusivelyAgainstThisProcessAndOthers) {
  auto session = connect_usb_rs485_controller(target(), settings);
  ASSERT_TRUE(session) << text_of(session.error());
  // Root passes TIOCEXCL; the flock still refuses it.
  auto second = connect_usb_rs485_controller(target(), settings);
  ASSERT_FALSE(second);
  // This is the text for EAGAIN, which a non-blocking flock gives when another open file holds the
  // lock. A refusal by TIOCEXCL would read as EBUSY instead.
  EXPECT_EQ(text_of(second.error()), fmt::format("configuration error: cannot open USB-RS485 adapter '{}': "
                                                 "Resource temporarily unavailable",
                                                 sim->port_path()));
  // Without CAP_SYS_ADMIN the open itself is refused.
  const auto line = fmt::format(
      "setpriv --inh-caps=-all --bounding-set=-all /usr/bin/python3 -c "
      "\"import os,sys\ntry:\n os.open('{}', os.O_RDWR | os.O_NOCTTY)\nexcept OSError as e:\n sys.exit(e.errno)\n\"",
      sim->port_path());
  // The script exits with the errno of its failed open, or with 0 when the open succeeds, so the
  // exit status tells which of the two happened.
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EBUSY);
  session->close();
  // The same command now gets the port, so close has lifted the exclusive mode as well as the
  // lock.
  EXPECT_EQ(std::system(line.c_str()), 0);
}

TEST_F(WiredSession, ASilentFirstAttemptIsRetriedWithTheSameFrame) {
  auto session = connect_usb_rs485_controller(target(), settings);
  ASSERT_TRUE(session) << text_of(session.error());
  // Scripted after the connect on purpose: connecting sends an op 2 of its own, which would
  // otherwise use up the action.
  sim->next({{"action", "swallow_once"}, {"op", 2}});
  auto identity = read_wired_identity(*session);
  ASSERT_TRUE(identity) << text_of(identity.error());
  const auto frames = sim->frames();
  ASSERT_EQ(frames.size(), 5u);
  // Whole frames are compared, so the retry must repeat the id and the tag too. Both carry id 3; a
  // retry sent as a new request would have had id 4.
  EXPECT_EQ(frames[3], frames[4]);
  EXPECT_EQ(frames[4]["id"], 3);
}

TEST_F(WiredSession, LineFaultsEndTheRequestAndInvalidateTheSession) {
  struct Case {
    const char* name;
    json action;
    std::string expected;
  };
  // The zeros last 500 ms, past the 300 ms reply deadline, so they end in the same timeout as
  // silence. The raw case sends 2132 hex digits, 1066 bytes of 0x44, and must fail on length
  // without waiting for a delimiter. Statuses 3 and 2 are well-formed answers that still end the
  // session.
  const std::vector<Case> cases = {
      {"silent twice", {{"action", "swallow"}},
       "invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: timed out"},
      {"steady zeros", {{"action", "zeros"}, {"zeros_ms", 500}},
       "invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: timed out"},
      {"no delimiter", {{"action", "raw"}, {"raw_hex", std::string(2 * 1066, '4')}},
       "invalid packet: USB-RS485 session invalid: reply exceeds the protocol frame limit"},
      {"repeated id", {{"action", "status"}, {"status", 3}},
       "invalid packet: USB-RS485 session invalid: the controller rejected a repeated request id"},
      {"key rejected", {{"action", "status"}, {"status", 2}},
       "invalid packet: USB-RS485 session invalid: the controller rejected this device link key"},
  };
  SessionSlot slot;
  for (const auto& c : cases) {
    // Opens a new session, since the case before left the slot empty. The failing call below then
    // runs on a cached session, and no hello is mixed into its time.
    auto first = read_wired_status(slot, target(), settings);
    ASSERT_TRUE(first) << c.name << ": " << text_of(first.error());
    auto action = c.action;
    // Ties the action to the status request. The cases are const, so the op is added to a copy.
    action["op"] = 3;
    sim->next(action);
    const auto started = std::chrono::steady_clock::now();
    auto failed = read_wired_status(slot, target(), settings);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(text_of(failed.error()), c.expected) << c.name;
    // Two attempts of one reply deadline each, whatever the line sends.
    EXPECT_LT(took, 2 * settings.io_timeout + 400ms) << c.name;
    EXPECT_FALSE(slot.session) << c.name;
  }
}

TEST_F(WiredSession, ZerosBeforeAReplyAreSkipped) {
  SessionSlot slot;
  ASSERT_TRUE(read_wired_status(slot, target(), settings));
  // Shorter than the deadline: the frame after them is read as if they had not been there.
  sim->next({{"action", "zeros_then_reply"}, {"zeros_ms", 150}, {"op", 3}});
  auto status = read_wired_status(slot, target(), settings);
  ASSERT_TRUE(status) << text_of(status.error());
  EXPECT_EQ(status->device_fault, "none");
  const auto ops = sim->ops();
  // One op 3 from each call: the zeros did not cause a retry, which would have made it three.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 3), 2);
}

TEST_F(WiredSession, ABusyControllerKeepsTheCachedSession) {
  SessionSlot slot;
  ASSERT_TRUE(read_wired_status(slot, target(), settings));
  // Status 4 is refused for this request alone, whereas statuses 2 and 3 invalidate the session.
  // The error text accordingly lacks the "session invalid" part.
  sim->next({{"action", "status"}, {"status", 4}, {"op", 3}});
  auto busy = read_wired_status(slot, target(), settings);
  ASSERT_FALSE(busy);
  EXPECT_EQ(text_of(busy.error()), "invalid packet: the controller is busy with another wired request");
  ASSERT_TRUE(read_wired_status(slot, target(), settings));
  // One hello for all three.
  const auto ops = sim->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0), 1);
}

TEST_F(WiredSession, StatusRecordsAndProbeAnswers) {
  SessionSlot slot;
  auto status = read_wired_status(slot, target(), settings);
  ASSERT_TRUE(status) << text_of(status.error());
  EXPECT_EQ(status_json(*status).dump(),
            R"({"deviceFault":"none","channels":[{"state":"on","fault":"none","levelPct":10,"currentMa":1000},)"
            R"({"state":"off","fault":"none","levelPct":20,"currentMa":2000},)"
            R"({"state":"open","fault":"overcurrent","levelPct":30,"currentMa":3000},)"
            R"({"state":"closed","fault":"none","levelPct":40,"currentMa":4000}]})");
  struct Case {
    std::string payload_hex;
    std::string expected;  // empty: accepted
  };
  // 42 hex digits, 21 bytes. The cases change it by position: substr(0, 40) drops the last byte,
  // leaving 20; "10" replaces the first byte, "0005" the second, and the last case the ninth. One
  // byte too many is accepted here, though the identity record refuses it.
  const std::string record = "0002010304000001000a141e28e803d007b80ba00f";
  const std::vector<Case> status_cases = {
      {record.substr(0, 40), "invalid packet: invalid wired Controller status: invalid length 20, expected 21"},
      {record + "ff", ""},
      {"10" + record.substr(2), "invalid packet: invalid wired Controller status: invalid wire field value"},
      {"0005" + record.substr(4), "invalid packet: invalid wired Controller status: invalid wire field value"},
      {"000201030400000110" + record.substr(18), "invalid packet: invalid wired Controller status: invalid wire field value"},
  };
  for (const auto& c : status_cases) {
    // The action serves one request, so it is scripted again for each case and none is left over
    // for the probe below.
    sim->next({{"action", "payload"}, {"payload_hex", c.payload_hex}, {"op", 3}});
    auto read = read_wired_status(slot, target(), settings);
    if (c.expected.empty()) {
      EXPECT_TRUE(read) << c.payload_hex;
    } else {
      ASSERT_FALSE(read) << c.payload_hex;
      EXPECT_EQ(text_of(read.error()), c.expected);
    }
  }
  auto probe = probe_wired_controller(slot, target(), settings);
  ASSERT_TRUE(probe) << text_of(probe.error());
  EXPECT_EQ(probe->dump(), R"({"fw":"1.4.2","uptime_s":42,"ok":true})");
  // Going through unsigned char keeps a byte of 0x80 or above from being formatted as a negative
  // number.
  auto hex = [](std::string_view text) {
    std::string out;
    for (unsigned char ch : text) out += fmt::format("{:02x}", ch);
    return out;
  };
  // The first is valid JSON of the wrong type; the second has text after a complete object. The
  // third has balanced brackets, so it is the nesting of 129 levels that gets it refused.
  const std::vector<Case> probe_cases = {
      {hex("[1,2]"), "invalid packet: wired Controller probe must be a JSON object"},
      {hex("{\"a\":1} x"), "invalid packet: wired Controller probe is not valid JSON: "},
      {hex(std::string(129, '[') + std::string(129, ']')), "invalid packet: wired Controller probe is not valid JSON: "},
  };
  for (const auto& c : probe_cases) {
    sim->next({{"action", "payload"}, {"payload_hex", c.payload_hex}, {"op", 1}});
    auto read = probe_wired_controller(slot, target(), settings);
    ASSERT_FALSE(read);
    EXPECT_EQ(text_of(read.error()).substr(0, c.expected.size()), c.expected);
  }
  // None of these invalidated the session.
  const auto ops = sim->ops();
  // One hello for the whole test: a record or a probe answer that fails its checks is an error of
  // that call, and the session stays cached.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0), 1);
}

TEST_F(WiredSession, IdentityRecordsAreCheckedByTheirOwnRules) {
  struct Case {
    const char* name;
    json identity;
    std::string expected;
  };
  const std::string prefix = "invalid packet: invalid wired Controller device info: ";
  // Each case spoils one field and leaves the rest valid, apart from the last. The serial case
  // ends in CDEE while the DevEUI still ends in CDEF, so each is plausible alone and only the
  // comparison fails. The last case clears the provisioning fields together and must be reported
  // as an invalid session, not as a malformed record.
  const std::vector<Case> cases = {
      {"version 2", {{"version", 2}}, prefix + "invalid wire field value"},
      {"baud 0", {{"baud", 0}}, prefix + "invalid wire field value"},
      {"power kind 3", {{"power", 3}}, prefix + "invalid wire field value"},
      {"role 4", {{"role", 4}}, prefix + "invalid wire field value"},
      {"firmware with a space", {{"fw", "1.4 2"}}, prefix + "invalid wire field value"},
      {"serial beside its DevEUI", {{"serial", 0xF1ABCDEE}}, prefix + "invalid wire field value"},
      {"trailing byte", {{"extra_hex", "00"}}, prefix + "wire value has 1 trailing bytes"},
      {"unprovisioned", {{"provisioned", 0}, {"mode", 0}, {"hw_rev", 0}, {"serial", 0}, {"dev_eui", "0000000000000000"}},
       "invalid packet: USB-RS485 session invalid: "},
  };
  for (const auto& c : cases) {
    sim->set({{"identity", c.identity}});
    // A new slot for each case, so every case connects again and meets the changed identity.
    SessionSlot slot;
    auto info = run_wired_device_info(slot, target(), settings);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(text_of(info.error()).substr(0, c.expected.size()), c.expected) << c.name;
    // Unlike a bad status record, a bad identity leaves no session in the slot.
    EXPECT_FALSE(slot.session) << c.name;
    // Puts back every field that a case may have changed, because set keeps earlier values. The
    // partial set after the loop relies on this.
    sim->set({{"identity", {{"version", 1}, {"provisioned", 1}, {"mode", 1}, {"hw_rev", 2}, {"serial", kSerial},
                            {"dev_eui", "0011223344ABCDEF"}, {"fw", "1.4.2"}, {"power", 1}, {"role", 3},
                            {"baud", 115200}, {"extra_hex", ""}}}});
  }
  sim->set({{"identity", {{"hw_rev", 27}, {"power", 2}, {"role", 2}}}});
  SessionSlot slot;
  auto info = run_wired_device_info(slot, target(), settings);
  ASSERT_TRUE(info) << text_of(info.error());
  // Revision 2 reads as RevB, but 27 is past the 26 letters and is shown as a number.
  EXPECT_EQ(info->hw_rev, "Rev27");
  EXPECT_EQ(info->mode, "dc");
  EXPECT_EQ(info->rs485_role, "bacnet_mstp");
}

TEST_F(WiredSession, ClosingNamesTheWholeTarget) {
  SessionSlot slot;
  ASSERT_TRUE(read_wired_status(slot, target(), settings));
  auto other_rate = target();
  other_rate.baud_rate = 9600;
  // Closing a target that is not the cached one succeeds and does nothing. Only the rate differs
  // here, so port, device and serial alone do not make a match.
  ASSERT_TRUE(close_usb_rs485_session(slot, other_rate));
  EXPECT_TRUE(slot.session);
  ASSERT_TRUE(close_usb_rs485_session(slot, target()));
  EXPECT_FALSE(slot.session);
  // The slot is already empty; closing again is still a success.
  ASSERT_TRUE(close_usb_rs485_session(slot, target()));
}

TEST_F(WiredSession, AnotherTargetOnTheCachedPortWaitsForADisconnect) {
  SessionSlot slot;
  ASSERT_TRUE(read_wired_status(slot, target(), settings));
  // Keeps the port and the rate and changes only which controller is meant.
  auto other = target();
  other.device_id = "VELLMOR-KYZ-0042";
  other.serial_number = 0xF1000042;
  // Without a stored key the connect would stop at the key lookup and never try the port that the
  // cached session holds.
  store_with_peer(std::string(link_key_service), link_account(0xF1000042), kLinkKeyHex);
  auto refused = read_wired_status(slot, other, settings);
  ASSERT_FALSE(refused);
  // The first 50 characters end at "adapter"; the port path and the system's reason follow.
  EXPECT_EQ(text_of(refused.error()).substr(0, 50), "configuration error: cannot open USB-RS485 adapter");
  // The cached session is untouched by the failed connect.
  ASSERT_TRUE(slot.session);
  EXPECT_EQ(slot.session->target, target());
}

TEST(WiredPortList, TheListAnswersWithoutAdaptersAndKeepsItsKeyOrder) {
  // Which ports exist depends on the machine, so only success is checked. The key order is checked
  // below on entries built by hand.
  auto ports = enumerate_ports(SessionSettings{});
  ASSERT_TRUE(ports) << ports.error();
  // 0x0403 is 1027 and 0x6001 is 24577 in the JSON. The absent manufacturer must appear as null
  // and not drop its key.
  serial::PortInfo usb{"/dev/ttyUSB0", serial::PortType::Usb, 0x0403, 0x6001, "A1", std::nullopt, "FT232R"};
  EXPECT_EQ(port_info_json(usb).dump(),
            R"({"name":"/dev/ttyUSB0","portType":"usb","vendorId":1027,"productId":24577,"serialNumber":"A1",)"
            R"("manufacturer":null,"product":"FT232R"})");
  // All the USB fields are filled in, yet they must come out as null, because the port type is not
  // USB.
  serial::PortInfo pci{"/dev/ttyS4", serial::PortType::Pci, 1, 2, "x", "y", "z"};
  EXPECT_EQ(port_info_json(pci).dump(),
            R"({"name":"/dev/ttyS4","portType":"pci","vendorId":null,"productId":null,"serialNumber":null,)"
            R"("manufacturer":null,"product":null})");
}

}  // namespace session_test
