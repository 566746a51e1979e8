/*
 * Runs the `pair_device` command against a fake sensor, with the pairing key held in a private
 * keyring. A successful pairing writes a start byte, reads a nonce, writes an answer made with the
 * key and reads a result that holds the token. The fixture starts the keyring before each test,
 * `store_key` fills it, and `start_sensor` must come before `pair`, as it sets up the fake the
 * command talks to. The tests then compare the command's text, the exchange the sensor recorded,
 * the log and the crash reports, and check that the connection and the foreground lock are
 * released.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "sensor_test_support.hpp"
#include "vellmor/crash_report_testing/recorder.hpp"
#include "vellmor/desktop/crash_reporting.hpp"
#include "vellmor/fixtures/keyring_session.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/keyring/keyring.hpp"

#include "../src/pairing/sensor_pairing.hpp"

namespace sensor_pairing_test {

using namespace vellmor;
using namespace vellmor::desktop;
using namespace vellmor::desktop::testing;
using nlohmann::json;

// Needs the top bit of 32, so it would turn negative if it were handled as a signed 32-bit number.
constexpr std::uint32_t kSerial = 0xA1000042;
const std::string kSerialDecimal = std::to_string(kSerial);
// Sixteen bytes, the only length the command accepts. The fake sensor gets the same value by
// default, so the two sides agree unless a case changes one of them.
const std::string kKeyHex = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const std::string kTokenHex = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kControl = "52133f54-0877-43a0-a4a7-a214f0e20995";
const std::string kChallenge = "54faaa96-f1a7-45fb-9bca-1392b4a219b3";
const std::string kResponse = "0d865461-c9da-4b96-a405-bee0c011732b";

// Answers compared as text, so that a failure shows them.
std::string text_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : "error " + answer.error(); }

// Takes a byte as two hex digits, so the result has twice `count` characters: repeat("31", 16) is
// 32 digits for 16 bytes.
std::string repeat(const std::string& hex_byte, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += hex_byte;
  return out;
}

std::string token_answer(const std::string& token_hex) {
  return fmt::format(R"({{"token":"{}","success":true}})", token_hex);
}

// The sensor pairing key in a private gnome-keyring, a sensor that knows its own key, and short
// pauses between the exchange's steps.
class SensorPairing : public DesktopTest {
 protected:
  SensorPairing() {
    // Set before the command is called; the keyring keeps a generous limit because it is a real
    // service that has to start and answer.
    app.settings.pairing.nonce_wait = 10ms;
    app.settings.pairing.result_wait = 10ms;
    app.settings.pairing.keyring_timeout = 20s;
  }
  // A fatal failure while starting the keyring here makes GoogleTest skip the test body, so no
  // test runs without one.
  void SetUp() override { start_keyring(); }
  void start_keyring(fixtures::KeyringSessionOptions options = {}) {
    // The running session is ended before the next one starts, which lets a test change to another
    // kind of keyring halfway through.
    keyring_session.reset();
    auto started = fixtures::KeyringSession::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    keyring_session = std::move(*started);
  }
  // Stores under the same service and account the command reads, so a second call replaces the
  // key. A failed assertion leaves only this helper; the test is marked as failed but goes on.
  void store_key(const std::vector<std::uint8_t>& key) {
    auto entry = keyring::Entry::open(std::string(sensor_pairing_key_service), std::string(sensor_pairing_key_account));
    ASSERT_TRUE(entry) << entry.error().message;
    auto stored = entry->store_secret(key);
    ASSERT_TRUE(stored) << stored.error().message;
  }
  // A fresh fake with one sensor whose exchange `pairing` scripts (its key by default ours).
  void start_sensor(json pairing = json::object(), json device = json::object()) {
    // On a second call within a test, the old fake and the scanner's adapter have to go before a
    // new fake is started. Its call counts and recorded exchange then begin from nothing.
    if (fake) {
      fake.reset();
      ble::clear_scanner_adapter();
    }
    // `emplace` leaves an existing entry alone, so a case that passes its own "key" keeps it and
    // the others get the default.
    pairing.emplace("key", kKeyHex);
    pairing.emplace("token", kTokenHex);
    auto sensor = scripted_sensor(kSerial, {{"pairing", pairing}});
    // Applied to the finished sensor, so `device` can add or replace settings outside the pairing
    // script, such as "connect".
    sensor.update(device);
    start_bluez({{"devices", json::array({sensor})}});
  }
  // Wider than a serial on purpose: a test can send a number beyond 32 bits and see how the
  // command treats it.
  CommandAnswer pair(std::uint64_t serial = kSerial) { return call("pair_device", {{"serialNumber", serial}}); }
  json pairing_state() { return peripheral_report(*fake)["pairing"]; }
  // The exchange as the sensor saw it, the answer's bytes left out.
  std::vector<std::string> exchange() {
    std::vector<std::string> out;
    for (auto line : received_by(*fake)) {
      // Only a write to this characteristic is shortened; the read of the nonce from the same one
      // stays as it is. The order of the steps can then be compared without knowing the computed
      // answer.
      if (line.rfind("write " + kChallenge + " ", 0) == 0) line = "write " + kChallenge + " <answer>";
      out.push_back(std::move(line));
    }
    return out;
  }
  // Holds after success and failure alike: a connection or lock left behind would get in the way
  // of the next command.
  void expect_everything_given_back() {
    EXPECT_EQ(fake->connected(), std::vector<std::string>{});
    EXPECT_FALSE(app.state.foreground_lock->held());
  }

  // Belongs to the derived fixture, so it is destroyed before the members of DesktopTest, `app`
  // among them.
  std::unique_ptr<fixtures::KeyringSession> keyring_session;
};

TEST_F(SensorPairing, AnswersTheNonceWithTheKeyFromTheKeyringAndReturnsTheToken) {
  store_key(bytes_of_hex(kKeyHex));
  // Any nonce length is answered: one byte, the usual 16, a long one.
  for (const std::string& nonce : {std::string("5a"), repeat("31", 16), repeat("c4", 64)}) {
    SCOPED_TRACE(nonce);
    // Created anew for each nonce, so the counts of exactly one event below apply to this round
    // alone.
    fixtures::LogCapture logs;
    start_sensor({{"nonce", nonce}});
    EXPECT_EQ(text_of(pair()), "answered " + token_answer(kTokenHex));
    const auto state = pairing_state();
    // One exchange for one call: a successful pairing is not run twice.
    EXPECT_EQ(state["exchanges"], 1);
    EXPECT_EQ(state["nonces"], json::array({nonce}));
    ASSERT_EQ(state["answers"].size(), 1u);
    EXPECT_TRUE(state["answers"][0]["accepted"]);
    // 32 hex digits are 16 bytes, the same for a nonce of 1, 16 or 64 bytes.
    EXPECT_EQ(state["answers"][0]["answer"].get<std::string>().size(), 32u);
    // 0x53 is the letter 'S', which starts the exchange. The nonce has to be read before the
    // answer can be written, and the result is read last from a characteristic of its own.
    EXPECT_EQ(exchange(), (std::vector<std::string>{"write " + kControl + " 53", "read " + kChallenge,
                                                    "write " + kChallenge + " <answer>", "read " + kResponse}));
    expect_everything_given_back();
    // The nonce is in hex, so half its characters give the byte count: "5a" is logged as 1 byte.
    EXPECT_EQ(logs.events(fmt::format("pair: received {}-byte nonce", nonce.size() / 2)).size(), 1u);
    EXPECT_EQ(logs.events("pair_device: pairing successful for serial " + kSerialDecimal).size(), 1u);
    // Neither the key, the answer nor the token reaches the log.
    for (const std::string& secret : {kKeyHex, kTokenHex, state["answers"][0]["answer"].get<std::string>()}) {
      EXPECT_EQ(logs.count_containing(secret), 0u) << secret;
    }
  }
}

TEST_F(SensorPairing, KeyThatIsMissingOrNotSixteenBytesStopsBeforeTheRadio) {
  const std::string not_there =
      "pairing failed: configuration error: the sensor pairing key is not in the system keyring (service "
      "\"app.vellmor.desktop.sensor-pairing-key\", account \"installation\")";
  // The sensor is present and would accept the default key, so the zero counts below are due to
  // the key check alone.
  start_sensor();
  fixtures::LogCapture logs;
  EXPECT_EQ(text_of(pair()), "error " + not_there);
  // One byte less, one byte more and twice the wanted 16: a longer key is refused and not cut to
  // fit.
  for (const std::size_t size : {15u, 17u, 32u}) {
    store_key(std::vector<std::uint8_t>(size, 0x42));
    EXPECT_EQ(text_of(pair()), fmt::format("error pairing failed: configuration error: the sensor pairing key in the "
                                           "system keyring is {} bytes, wanted 16",
                                           size));
  }
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
  // Thirty digits of "42" are part of the hex form of all three stored keys, so this one search
  // covers them.
  EXPECT_EQ(logs.count_containing(repeat("42", 15)), 0u);

  // A bus without a Secret Service: the keyring's own reason.
  start_keyring({false});
  auto answer = pair();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("pairing failed: configuration error: system keyring: ", 0), 0u) << answer.error();
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
}

TEST_F(SensorPairing, SensorsResultIsChecked) {
  store_key(bytes_of_hex(kKeyHex));
  const std::string prefix = "pairing failed: BLE pairing failed: ";
  const std::string wrong_length = "malformed device response: expected 20 bytes, received ";
  struct Case {
    const char* name;
    // Replaces the sensor's own result. A valid one is 20 bytes, of which the first 16 are the
    // token and the last 4 must be zero.
    std::string result_hex;
    CommandAnswer answer;
  };
  // The special forms are matched closely. 46f301 is a rejection even though its last bytes are
  // not zero, so that check comes before the one for the reserved bytes, while 46f302 is just the
  // start of a token. In the same way 564d followed by zeros means already authenticated, but
  // 564d01 is a token. In "reserved byte 17 set" the 01 follows 16 token bytes and one zero.
  const std::vector<Case> cases{
      {"19 bytes", repeat("11", 19), make_unexpected(prefix + wrong_length + "19")},
      {"21 bytes", repeat("11", 21), make_unexpected(prefix + wrong_length + "21")},
      {"rejected", "46f301" + repeat("ff", 17), make_unexpected(prefix + "device rejected pairing credentials")},
      {"not the rejection form", "46f302" + repeat("11", 13) + "00000000", token_answer("46f302" + repeat("11", 13))},
      {"already authenticated", "564d" + repeat("00", 18),
       make_unexpected(prefix + "device was already authenticated and did not issue a new pairing token")},
      {"VM and a token", "564d01" + repeat("00", 17), token_answer("564d01" + repeat("00", 13))},
      {"reserved byte 17 set", repeat("aa", 16) + "00010000",
       make_unexpected(prefix + "malformed device response: reserved bytes were non-zero")},
      {"all zero", repeat("00", 20), make_unexpected(prefix + "device returned an empty pairing token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sensor({{"result_hex", c.result_hex}});
    EXPECT_EQ(text_of(pair()), text_of(c.answer));
    expect_everything_given_back();
  }
}

TEST_F(SensorPairing, ExchangeFailuresEndThePairingAndDisconnect) {
  store_key(bytes_of_hex(kKeyHex));
  struct Case {
    const char* name;
    json pairing;
    // Tells the sensor which write or read to refuse, counted from 1: write 1 is the 'S' and write
    // 2 the answer, read 1 is the nonce and read 2 the result.
    json fault;
    std::string error_start;
    std::vector<std::string> exchange;
  };
  // The expected exchange ends with the step that failed. A refused write or read is still
  // recorded by the sensor, so it is the last entry, and nothing may follow it.
  const std::vector<Case> cases{
      {"key the sensor does not hold", {{"key", repeat("00", 16)}}, json::object(),
       "pairing failed: BLE pairing failed: device rejected pairing credentials",
       {"write " + kControl + " 53", "read " + kChallenge, "write " + kChallenge + " <answer>", "read " + kResponse}},
      {"empty nonce", {{"nonce", ""}}, json::object(), "pairing failed: BLE pairing failed: empty nonce from device",
       {"write " + kControl + " 53", "read " + kChallenge}},
      {"'S' refused", json::object(), {{"refuse_write", 1}}, "pairing failed: BLE error: write failed: ",
       {"write " + kControl + " 53"}},
      {"nonce read refused", json::object(), {{"refuse_read", 1}},
       "pairing failed: BLE pairing failed: reading pairing nonce: BLE error: read failed: ",
       {"write " + kControl + " 53", "read " + kChallenge}},
      {"answer refused", json::object(), {{"refuse_write", 2}}, "pairing failed: BLE error: write failed: ",
       {"write " + kControl + " 53", "read " + kChallenge, "write " + kChallenge + " <answer>"}},
      {"result read refused", json::object(), {{"refuse_read", 2}},
       "pairing failed: BLE pairing failed: reading pairing result: BLE error: read failed: ",
       {"write " + kControl + " 53", "read " + kChallenge, "write " + kChallenge + " <answer>", "read " + kResponse}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture logs;
    start_sensor(c.pairing);
    // Sent after the sensor is started and before pairing, so the count begins with the first step
    // of this exchange.
    if (!c.fault.empty()) peripheral_report(*fake, {{"fault", c.fault}});
    auto answer = pair();
    ASSERT_FALSE(answer);
    // Only the start is compared, because a refused read or write goes on with the Bluetooth
    // stack's own text.
    EXPECT_EQ(answer.error().rfind(c.error_start, 0), 0u) << answer.error();
    EXPECT_EQ(exchange(), c.exchange);
    expect_everything_given_back();
    // The log line has the serial in the place of this prefix, so the prefix is cut off before the
    // two are compared.
    const auto error = answer.error().substr(std::string("pairing failed: ").size());
    EXPECT_EQ(logs.events(fmt::format("pair_device: pairing failed for serial {}: {}", kSerial, error)).size(), 1u);
    EXPECT_EQ(logs.count_containing(kKeyHex), 0u);
  }
}

TEST_F(SensorPairing, NotFoundAndConnectionFailuresAndTheCrashReports) {
  store_key(bytes_of_hex(kKeyHex));
  start_sensor();
  // One above the serial of the sensor on the air, which must not be connected to in its place.
  // The message gives the serial in hex, unlike the log lines, which use decimal.
  EXPECT_EQ(text_of(pair(0xA1000043)), "error device not found: BLE device not found: serial A1000043");
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  // Beyond 32 bits no serial names a device: refused, not cut down to another one's.
  const auto wide = 0x1'0000'0000ULL + kSerial;
  EXPECT_EQ(text_of(pair(wide)),
            fmt::format("error invalid args `serialNumber` for command `pair_device`: invalid value: integer `{}`, "
                        "expected u32",
                        wide));

  auto recorder = crash_report_testing::Recorder::start();
  ASSERT_TRUE(recorder);
  std::string refused;
  std::string rejected;
  {
    const auto dsn = "http://desktop-key@127.0.0.1:" + std::to_string(recorder->port()) + "/5";
    // Reporting lasts as long as this guard, so both failures are caused inside the block. The two
    // errors above came before it and are not among the reports.
    const auto guard = start_crash_reporting(config::fixed_env({{"VELLMOR_SENTRY_DSN", dsn}}), "5.5.2", "");
    ASSERT_TRUE(crash_report::active());
    start_sensor(json::object(), {{"connect", "refuse"}});
    auto answer = pair();
    ASSERT_FALSE(answer);
    refused = answer.error();
    start_sensor({{"key", repeat("00", 16)}});
    answer = pair();
    ASSERT_FALSE(answer);
    rejected = answer.error();
    // Waits for the reports to be sent while the guard is still alive.
    EXPECT_TRUE(crash_report::flush(10s));
  }
  const std::string connection = "connection failed: ";
  // Fatal on a mismatch, because the expected report below is built by cutting this prefix off.
  ASSERT_EQ(refused.rfind(connection + "BLE connection failed after 3 attempts: ", 0), 0u) << refused;
  EXPECT_EQ(rejected, "pairing failed: BLE pairing failed: device rejected pairing credentials");
  const auto requests = recorder->wait_for(2);
  // Two failed calls give two reports: the three connection attempts of the first are reported
  // once, not one by one.
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> messages;
  for (const auto& request : requests) {
    messages.push_back(crash_report_testing::parse_envelope(request["body"]).event["message"]["formatted"]);
  }
  // In the order of the failures. The connection report repeats the command's detail without a
  // serial, while the pairing report names the serial in decimal.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "BLE connection failed: " + refused.substr(connection.size()),
                          "BLE pairing failed for serial " + kSerialDecimal +
                              ": BLE pairing failed: device rejected pairing credentials"}));
}

}  // namespace sensor_pairing_test
