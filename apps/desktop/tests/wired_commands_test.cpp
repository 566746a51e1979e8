/*
 * Runs the USB-RS485 controller commands from their JSON arguments to their JSON answers, against
 * a simulated controller on a pseudo-terminal, a scripted cloud and a private keyring. An output
 * or configuration command passes its argument checks, asks the cloud for permission, opens or
 * reuses the session, and is journaled in the keyring until an answer settles it. The tests
 * therefore look at four places: the answer, the frames the controller received, the cloud's
 * requests and the journal. Journal and session also have copies in the application state, which
 * `restart` drops to imitate a new process. The firmware update tests add staged images, dialogs
 * and window events to the same setup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/protocol/config_body.hpp"
#include "vellmor/wired_session/journal.hpp"
#include "wired_test_support.hpp"

#include "../src/wired/wired_commands.hpp"

namespace wired_commands_test {

using namespace vellmor;
using namespace vellmor::desktop;
using namespace vellmor::desktop::testing;
using wired_session::testing::kDeviceId;
using wired_session::testing::kLinkKeyHex;
using wired_session::testing::kSerial;
using nlohmann::json;

// Holds the bare error; the tests put "error " in front because `text_of` does so.
const std::string kRefusal =
    "invalid packet: A previous controller command has an unknown outcome. Retry that exact command before sending a "
    "different mutation.";
// Has to agree with the URL template and the project id set in `SetUp`: `{region}-{project}`
// becomes `us-central1-vellmor-test`. If one of them changes alone, the scripted answer no longer
// matches the request.
const std::string kAuthorizePath = "/us-central1-vellmor-test/QarnelTessHub85016432/device-status";

// Folds result and error into one string, so a single comparison checks both which of the two came
// back and its text. A JSON null answer reads "answered null".
std::string text_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : "error " + answer.error(); }

// On a parse failure the expectation records the text and the caller gets a JSON null, so the test
// goes on instead of dereferencing an empty result.
json strict(const std::string& text) {
  auto parsed = vellmor::json::parse_strict(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json();
}

// The desktop on the recording shell with a private keyring holding the link key, the
// controller on a pseudo-terminal and a cloud that allows the maintenance.
class WiredCommands : public DesktopTest {
 protected:
  // The order matters: the keyring session has to run before the link key is stored, and the
  // simulator has to exist before its port path can go into the settings. Simulator and keyring
  // get the same key, the one both ends of the link work with.
  void SetUp() override {
    auto started = fixtures::KeyringSession::start();
    ASSERT_TRUE(started) << started.error();
    keyring_session = std::move(*started);
    sim = std::make_unique<wired_session::testing::WiredControllerSim>(kLinkKeyHex);
    ASSERT_TRUE(sim->ready());
    wired_session::testing::store_with_peer(std::string(wired_session::link_key_service),
                                            wired_session::testing::link_account(kSerial), kLinkKeyHex);
    app.settings.wired = {300ms, {20s}, {sim->port_path()}};
    auto config = desktop_service_config();
    config.storage.firebase_project_id = "vellmor-test";
    app.state.service_config->replace(config);
    cloud = std::make_unique<fixtures::ScriptedApi>(
        std::map<std::string, fixtures::StubAnswer>{{kAuthorizePath, {200, "{}", {}, false}}});
    app.settings.authorization.cloud_functions_base = cloud->url("/{region}-{project}");
  }

  // Keys in `extra` replace the defaults of the same name and new ones are added. `{"baudRate",
  // 9600}` thus changes only the rate, and the other three arguments still name the simulated
  // controller.
  json target(json extra = json::object()) const {
    json args = {{"portName", sim->port_path()}, {"baudRate", 115200}, {"deviceId", kDeviceId},
                 {"serialNumber", kSerial}};
    args.update(extra);
    return args;
  }
  // Token and command are written after the merge, so `extra` can change the target but not these
  // two.
  CommandAnswer execute(const json& command, json extra = json::object()) {
    auto args = target(std::move(extra));
    args["accessToken"] = "user-token";
    args["command"] = command;
    return call("kyz_usb_rs485_execute_command", args);
  }
  // What the keyring holds under the journal's entry: "0" or "1 HEX".
  std::string journal() {
    return wired_session::testing::read_with_peer(wired_session::pending_mutation_service,
                                                  wired_session::pending_mutation_account);
  }
  // The hex starts at index 2, behind "1 ", and each pair of digits gives one byte: "7b" is 123,
  // the opening brace. "0" is shorter than two characters and gives null, which a test can tell
  // from an entry with `is_object`.
  json journal_entry() {
    const auto text = journal();
    if (text.size() < 2) return nullptr;
    std::string decoded;
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) decoded += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return json::parse(decoded);
  }
  // Stores the bare hex; the "1 " in front belongs to what reading returns. The bytes are taken as
  // unsigned, since a negative value would be formatted with a minus sign, and two digits are
  // forced so that pairs stay aligned.
  void store_journal(const json& entry) {
    std::string hex;
    for (unsigned char c : entry.dump()) hex += fmt::format("{:02x}", c);
    wired_session::testing::store_with_peer(std::string(wired_session::pending_mutation_service),
                                            std::string(wired_session::pending_mutation_account), hex);
  }
  // A new process: the journal is read from the keyring again, the session is gone.
  void restart() {
    // Clears only the copies in memory. The keyring keeps its entry, so what the next command
    // knows about an earlier one must come from there.
    app.state.pending_mutation->replace({});
    app.state.wired_session->replace({});
  }
  // The command tokens of the control frames the controller received.
  std::vector<std::uint32_t> tokens_sent() {
    // Tokens come out in the order the frames arrived, with repeats kept, so a resent command
    // shows up as the same number twice.
    std::vector<std::uint32_t> out;
    for (const auto& f : sim->frames()) {
      if (f["op"] != 0x10 || f["payload"].is_null()) continue;
      auto bytes = bytes_of_hex(f["payload"].get<std::string>());
      // A nine-byte payload carries the token in its last four bytes, lowest byte first: 78 56 34
      // 12 is 0x12345678. Other lengths are passed over. The top byte is widened before the shift
      // because shifting it as a signed int could reach the sign bit.
      if (bytes.size() == 9) out.push_back(bytes[5] | bytes[6] << 8 | bytes[7] << 16 | static_cast<std::uint32_t>(bytes[8]) << 24);
    }
    return out;
  }

  // The fixture owns all three. Members are destroyed in reverse order, so the cloud goes first,
  // then the simulator, and the keyring session last.
  std::unique_ptr<fixtures::KeyringSession> keyring_session;
  std::unique_ptr<wired_session::testing::WiredControllerSim> sim;
  std::unique_ptr<fixtures::ScriptedApi> cloud;
};

// Two different mutations on the same channel: one can be left open while the other is tried
// against it. The controller's results name them as operations 0 and 1.
const json output_on = {{"type", "output_on"}, {"payload", {{"ch", 1}}}};
const json output_off = {{"type", "output_off"}, {"payload", {{"ch", 1}}}};

TEST_F(WiredCommands, ThePortListNamesTheAdapterInPlace) {
  auto answer = call("kyz_usb_rs485_list_ports");
  ASSERT_TRUE(answer) << answer.error();
  // Parsed with the ordered type because the expectation compares the dumped text, field order
  // included; the plain type would sort the keys. The adapter is looked for at the end, so other
  // ports may be listed before it.
  const auto ports = nlohmann::ordered_json::parse(*answer);
  ASSERT_TRUE(ports.is_array());
  EXPECT_EQ(ports.back().dump(), fmt::format(R"({{"name":"{}","portType":"unknown","vendorId":null,"productId":null,)"
                                             R"("serialNumber":null,"manufacturer":null,"product":null}})",
                                             sim->port_path()));
}

// The operations show where the session is opened. Opening costs 0, 4, 2; after that the device
// information adds 2, the status 3 and the probe 1.
TEST_F(WiredCommands, IdentityStatusProbeAndDisconnectShareOneSession) {
  auto info = call("kyz_usb_rs485_read_device_info", target());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(*info, R"({"device_id":"VELLMOR-KYZ-CDEF","serial":"F1ABCDEF","hw_rev":"RevB","fw_version":"1.4.2",)"
                   R"("mode":"ac","provisioned":true,"dev_eui":"0011223344ABCDEF","rs485_role":"usb_app","rs485_baud":115200})");
  auto status = call("kyz_usb_rs485_read_status", target());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(json::parse(*status)["channels"][2].dump(), R"({"currentMa":3000,"fault":"overcurrent","levelPct":30,"state":"open"})");
  // Checks the raw text, since parsing sorts the keys and would hide that `deviceFault` is sent
  // first.
  EXPECT_EQ(status->substr(0, 38), R"({"deviceFault":"none","channels":[{"st)");
  auto probe = call("kyz_usb_rs485_probe", target());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(*probe, R"({"fw":"1.4.2","uptime_s":42,"ok":true})");
  EXPECT_EQ(sim->ops(), (std::vector<int>{0, 4, 2, 2, 3, 1}));
  EXPECT_EQ(text_of(call("kyz_usb_rs485_disconnect", target())), "answered null");
  // A second disconnect finds no session and still answers null, so the command can be repeated
  // without harm.
  EXPECT_EQ(text_of(call("kyz_usb_rs485_disconnect", target())), "answered null");
  ASSERT_TRUE(call("kyz_usb_rs485_probe", target()));
  // Neither disconnect sent an operation. The probe after them had to open a new session, so 0, 4,
  // 2 appears again before its own 1.
  EXPECT_EQ(sim->ops(), (std::vector<int>{0, 4, 2, 2, 3, 1, 0, 4, 2, 1}));
}

// Each refusal has to come before the port is opened and before the cloud is asked. The two checks
// at the end cover the whole list of cases at once, because simulator and cloud keep what they
// received.
TEST_F(WiredCommands, ArgumentsAreCheckedBeforeThePort) {
  const std::string long_id(129, 'A');
  struct Case {
    const char* command;
    json args;
    std::string expected;
  };
  std::vector<Case> cases;
  for (const char* command : {"kyz_usb_rs485_read_status", "kyz_usb_rs485_read_device_info", "kyz_usb_rs485_probe",
                              "kyz_usb_rs485_disconnect", "kyz_usb_rs485_execute_command"}) {
    // The execute command gets its token and command here, so that the bad identity is the one
    // thing wrong with its arguments. The same set goes to the other four commands.
    json extra = {{"accessToken", "user-token"}, {"command", output_on}};
    auto with = [&](json change) {
      json args = target(extra);
      args.update(change);
      return args;
    };
    cases.push_back({command, with({{"deviceId", long_id}}), "error configuration error: Controller identity is invalid"});
    cases.push_back({command, with({{"deviceId", "VELLMOR KYZ"}}), "error configuration error: Controller identity is invalid"});
    // 0x100000000 is 4294967296, one more than 32 bits can hold. It and -1 must be reported as an
    // invalid serial, not cut down to another controller's number.
    cases.push_back({command, with({{"serialNumber", 0x1'0000'0000ll}}), "error configuration error: Controller serial is invalid"});
    cases.push_back({command, with({{"serialNumber", -1}}), "error configuration error: Controller serial is invalid"});
  }
  cases.push_back({"kyz_usb_rs485_disconnect", target({{"baudRate", 9600}}),
                   "error configuration error: USB-RS485 baud rate 9600 is not supported"});
  cases.push_back({"kyz_usb_rs485_read_status", target({{"baudRate", 9600}}),
                   "error configuration error: USB-RS485 baud rate 9600 is not supported"});
  // A string where a number belongs fails while the arguments are being read, so the message names
  // argument and command and has no "configuration error" in front.
  cases.push_back({"kyz_usb_rs485_read_status", target({{"baudRate", "115200"}}),
                   "error invalid args `baudRate` for command `kyz_usb_rs485_read_status`: invalid type: string "
                   "\"115200\", expected u32"});
  for (const auto& c : cases) EXPECT_EQ(text_of(call(c.command, c.args)), c.expected) << c.command << " " << c.args.dump();
  EXPECT_TRUE(sim->frames().empty());
  EXPECT_TRUE(cloud->requests().empty());
}

// A refusal by the controller is still an answer and not an error: `accepted` turns false and
// `reason` names the code. Either way the outcome is known, so the journal is empty again
// afterwards.
TEST_F(WiredCommands, OutputCommandsAnswerTheControllersResult) {
  auto accepted = execute(output_on);
  ASSERT_TRUE(accepted) << accepted.error();
  // The token is not known beforehand. It is read from the frame that was sent, and the answer has
  // to name the same one.
  auto tokens = tokens_sent();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(*accepted, fmt::format(R"({{"kind":"execution","confirmed":true,"accepted":true,"commandToken":{},)"
                                   R"("commandOp":0,"channel":1,"reason":null}})",
                                   tokens[0]));
  EXPECT_EQ(journal(), "0");
  EXPECT_EQ(cloud->requests(kAuthorizePath).size(), 1u);
  sim->set({{"result_code", 9}});
  auto refused = execute(output_off);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(json::parse(*refused)["accepted"], false);
  EXPECT_EQ(json::parse(*refused)["reason"], "MODE_MISMATCH");
  EXPECT_EQ(json::parse(*refused)["commandOp"], 1);
  EXPECT_EQ(journal(), "0");
  // The clock command's second byte starts its time value: the result names channel 0.
  sim->set({{"result_code", 0}});
  // 1700000001 is 0x6553F101. Taking the first byte of the time for a channel would give 1 or 101,
  // depending on the byte order, so the 0 below shows that it was not done.
  auto clock = execute({{"type", "set_time"}, {"payload", {{"epoch", 1700000001}}}});
  ASSERT_TRUE(clock) << clock.error();
  EXPECT_EQ(json::parse(*clock)["channel"], 0);
  EXPECT_EQ(json::parse(*clock)["commandOp"], 0x13);
}

// The refusals happen at different depths. The Modbus command is turned away before the cloud or
// the port is touched, while the command without a type is found out only after the authorization
// and the opening of the session. None of them may leave a journal entry behind.
TEST_F(WiredCommands, RefusalsBeforeAndAfterTheSession) {
  EXPECT_EQ(text_of(execute({{"type", "modbus_config_set"}, {"payload", json::object()}})),
            "error Modbus configuration ships through the durable service queue, not this direct USB command");
  EXPECT_TRUE(cloud->requests().empty());
  EXPECT_TRUE(sim->frames().empty());
  EXPECT_EQ(text_of(execute({{"payload", json::object()}})), "error invalid packet: Controller command has no type");
  EXPECT_EQ(cloud->requests(kAuthorizePath).size(), 1u);
  // Exactly the operations that open a session, with no control frame after them: the command was
  // refused before it was sent.
  EXPECT_EQ(sim->ops(), (std::vector<int>{0, 4, 2}));
  // Compares only the kind of error, whose prefix is 22 characters long, and leaves the rest of
  // the message open.
  EXPECT_EQ(text_of(execute({{"type", "outlet_read"}, {"payload", {{"index", 1}}}})).substr(0, 22), "error invalid packet: ");
  cloud->script(kAuthorizePath, {{403, "{}", {}, false}});
  EXPECT_EQ(text_of(execute(output_on)), "error Vellmor Cloud denied controller maintenance (403 Forbidden)");
  EXPECT_EQ(journal(), "0");
}

// Follows one output command from a lost answer through a new process to its retry. While the
// outcome is unknown, the entry blocks other mutations, and it is the stored token that ties the
// retry to the first attempt.
TEST_F(WiredCommands, AMutationWhoseAnswerWasLostIsTheOnlyOneSentUntilItIsAnswered) {
  sim->next({{"action", "swallow"}, {"op", 0x10}});
  EXPECT_EQ(text_of(execute(output_on)),
            "error invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: timed out");
  const auto entry = journal_entry();
  ASSERT_TRUE(entry.is_object());
  const auto token = entry["command_token"].get<std::uint32_t>();
  // The single call sent the command twice, with the same token both times, before it gave up.
  // Both the resend and the later retry must keep that token.
  EXPECT_EQ(tokens_sent(), (std::vector<std::uint32_t>{token, token}));
  // From here on the refusals can rest only on the entry in the keyring, since the copy in memory
  // is gone.
  restart();
  EXPECT_EQ(text_of(execute(output_off)), "error " + kRefusal);
  // `1.0` does not count as the same command as `1`. The JSON library's own comparison treats the
  // two numbers as equal, so a check built on it alone would let this one through.
  EXPECT_EQ(text_of(execute(strict(R"({"type":"output_on","payload":{"ch":1.0}})"))), "error " + kRefusal);
  // Reads do not look at the journal.
  EXPECT_TRUE(call("kyz_usb_rs485_read_status", target()));
  // The keys come in another order than at the first attempt, which must not matter: it is the
  // same command and goes out with the journaled token.
  auto retried = execute(strict(R"({"payload":{"ch":1},"type":"output_on"})"));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(json::parse(*retried)["commandToken"], token);
  EXPECT_EQ(tokens_sent(), (std::vector<std::uint32_t>{token, token, token}));
  EXPECT_EQ(journal(), "0");
}

// Getting a reply is not enough to clear the entry. A result for another token and a busy result
// both leave it, the latter even though the command answers without an error, while an
// unauthorized result is final and clears it.
TEST_F(WiredCommands, OnlyAConfirmedMatchingAnswerSettlesTheJournal) {
  struct Case {
    const char* name;
    json settings;
    std::string expected;  // "": a result
    bool entry_stays;
  };
  const std::vector<Case> cases = {
      {"another token", {{"result_token_xor", 1}},
       "error invalid packet: wired execution result does not match token/op/channel of its request", true},
      {"busy", {{"result_code", 19}}, "", true},
      {"unauthorized", {{"result_code", 17}}, "", false},
  };
  for (const auto& c : cases) {
    sim->set(c.settings);
    auto answer = execute(output_on);
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    } else {
      EXPECT_EQ(text_of(answer), c.expected) << c.name;
    }
    EXPECT_EQ(journal() != "0", c.entry_stays) << c.name;
    // Settings stay in force until they are changed, so both are put back before the next case.
    sim->set({{"result_token_xor", 0}, {"result_code", 0}});
    // Has to be the same command as before: where the entry stayed, another one would be refused.
    // Its confirmed result empties the journal for the next case.
    ASSERT_TRUE(execute(output_on)) << c.name;
    EXPECT_EQ(journal(), "0") << c.name;
  }
}

// Built afresh at each call but with the same content, so a journal entry made from it matches a
// command executed later.
json config_set() {
  return strict(R"({"type":"config_set","payload":{"capabilities":{"can_level":false,"can_onoff":true,)"
                R"("can_pulse":false,"transport":"direct"},"device_type":"relay","load_kind":"heater",)"
                R"("accessory_type":"","label":"Heat","ch":2}})");
}
// Only the version varies. It is also what the controller's acknowledgement is compared with when
// a transfer is retried. The doubled braces are literal ones for the formatter.
json sensor_links(int version) {
  return strict(fmt::format(R"({{"type":"sensor_links_set","payload":{{"links":{{"version":{},"updated_at":1700000000123,)"
                            R"("links":[{{"zone_id":"a","sensor_device_id":"00000001","ch":0}}]}}}}}})",
                            version));
}
// Writes an entry as an interrupted transfer would have left it, with the body from the protocol
// encoder and the transfer id chosen by the test. `version` is null for a command that carries
// none, such as `config_set`.
json transfer_entry(const json& command, int transfer_id, json version) {
  auto body = protocol::encode_config_body(command, std::nullopt);
  EXPECT_TRUE(body) << body.error();
  return {{"kind", "transfer"}, {"device_id", kDeviceId}, {"serial_number", kSerial}, {"command", command},
          {"canonical_body", body ? *body : std::vector<std::uint8_t>{}}, {"transfer_id", transfer_id},
          {"requested_version", version}};
}

// A transfer is tied to its acknowledgement by the transfer id, as an output command is by its
// token. The second half plays one journaled transfer through two unusable replies and then a
// usable one.
TEST_F(WiredCommands, ConfigurationTransfersAndTheirAcknowledgements) {
  auto applied = execute(config_set());
  ASSERT_TRUE(applied) << applied.error();
  auto answer = json::parse(*applied);
  // The first 70 characters end before the transfer id, which is not known here.
  EXPECT_EQ(applied->substr(0, 70), R"({"kind":"transfer","confirmed":true,"accepted":true,"recovered":false,)");
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(journal(), "0");
  auto ops = sim->ops();
  // Counts the frames of the transfer loosely, as at least three, so the exact number of pieces is
  // left open.
  EXPECT_GE(std::count(ops.begin(), ops.end(), 0x11), 3);

  // A retry of a journaled transfer carries its id; an answer for another id settles nothing.
  store_journal(transfer_entry(config_set(), 9, nullptr));
  // The first command already ran in this application state, so its copy of the journal has to go
  // before the entry stored above can be seen.
  restart();
  sim->set({{"ack_transfer_id", 7}});
  EXPECT_EQ(text_of(execute(config_set())), "error invalid packet: wired ACK transfer 7 does not match request 9");
  EXPECT_NE(journal(), "0");
  // The null takes back the wrong id, leaving the early data as the only fault. Data before the
  // closing frame is an error and keeps the entry.
  sim->set({{"ack_transfer_id", nullptr}, {"early_reply_hex", "00"}});
  EXPECT_EQ(text_of(execute(config_set())), "error invalid packet: wired 'config_set' returned data before its terminal frame");
  EXPECT_NE(journal(), "0");
  // Busy settles a transfer, unlike the busy result of an output command, which keeps its entry.
  // The id in the answer is still the journaled 9, so the retry did not take a new one.
  sim->set({{"early_reply_hex", ""}, {"ack_status", 1}});
  auto busy = execute(config_set());
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(json::parse(*busy)["status"], "busy");
  EXPECT_EQ(json::parse(*busy)["transferId"], 9);
  EXPECT_EQ(journal(), "0");
}

// A stale version normally means a refusal. Here the journal says that version 3 was already sent
// as transfer 42, and the controller reports version 3 as applied, so the first attempt must have
// arrived and the answer counts as accepted.
TEST_F(WiredCommands, ARetriedTransferFoundAppliedIsRecovered) {
  store_journal(transfer_entry(sensor_links(3), 42, 3));
  sim->set({{"ack_status", 2}, {"ack_value", 3}});
  auto recovered = execute(sensor_links(3));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, R"({"kind":"transfer","confirmed":true,"accepted":true,"recovered":true,"transferId":42,)"
                        R"("status":"stale_version","detail":0,"appliedVersion":3})");
  EXPECT_EQ(journal(), "0");
  // Without a journaled attempt the same answer is a refusal.
  auto stale = execute(sensor_links(3));
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(json::parse(*stale)["accepted"], false);
  EXPECT_EQ(json::parse(*stale)["recovered"], false);
}

// The error comes after the command has been sent, as the last operation shows, so this failure
// does not mean that the controller received nothing. No entry stays, and later mutations are not
// blocked.
TEST_F(WiredCommands, ACommandWithoutATypedAnswerGoesOutAndFails) {
  const json p2p = {{"type", "lora_p2p_config_set"},
                    {"payload", {{"version", 1}, {"spreading_factor", 7}, {"key", std::string(32, 'a')}}}};
  EXPECT_EQ(text_of(execute(p2p)), "error invalid packet: wired 'lora_p2p_config_set' has no typed terminal result decoder");
  EXPECT_EQ(sim->ops().back(), 0x10);
  EXPECT_EQ(journal(), "0");
}

class WiredOtaCommand : public WiredCommands {
 protected:
  void SetUp() override {
    WiredCommands::SetUp();
    // A fatal assertion in the base `SetUp` returns from that function only. Without this check
    // the lines below would go on and use a simulator that may not exist.
    if (HasFatalFailure()) return;
    app.settings.wired_ota = {300ms, 200ms, 300ms, 4, 20ms, 150ms, 2000ms, 50ms, 3};
    staged_path = (tmp.path() / "staged.bin").string();
    // The simulator writes the image it received to this file, and `staged` reads it back for the
    // comparison.
    sim->set({{"ota_image_path", staged_path}});
  }
  // Binary mode keeps the bytes as they are. The stream is closed when the function returns, so
  // the caller can use the path at once.
  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = (tmp.path() / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // fw.gbl and fw.gbl.sig beside it; the image's path.
  std::string write_firmware(const std::vector<std::uint8_t>& image, std::size_t sig_length = 64) {
    // The signature is found by adding `.sig` to the image's full name. The names are fixed, so a
    // second call in the same test replaces both files.
    write_file("fw.gbl.sig", std::vector<std::uint8_t>(sig_length, 0x5C));
    return write_file("fw.gbl", image);
  }
  CommandAnswer update(json extra) {
    auto args = target(std::move(extra));
    args["accessToken"] = "user-token";
    return call("kyz_usb_rs485_ota", args);
  }
  std::vector<std::uint8_t> staged() const {
    std::ifstream in(staged_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool session_cached() {
    // The command threads use the same cell, so it is read under its mutex. It counts as cached
    // only if something is held and its slot has a session; either can be missing.
    std::lock_guard lock(app.state.wired_session->mutex);
    const auto& held = app.state.wired_session->value;
    return held && held->slot.session.has_value();
  }
  std::string staged_path;
};

std::vector<std::uint8_t> gbl_image(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // The `i / 7` term keeps the pattern from repeating every 256 bytes, so a block staged at the
  // wrong offset differs from the original. For i = 10 the sum is 291, and 291 ^ 0x3C cut to a
  // byte is 0x1F.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 29 + i / 7) ^ 0x3C);
  const std::uint8_t magic[] = {0xEB, 0x17, 0xA6, 0x03};
  // The smaller of 4 and the size keeps the copy inside a buffer shorter than the four leading
  // bytes.
  std::copy_n(magic, std::min<std::size_t>(4, size), out.begin());
  return out;
}

TEST_F(WiredOtaCommand, AnUpdateStreamsTheImageAndReportsItsProgress) {
  const auto image = gbl_image(1000);
  auto answer = update({{"gblPath", write_firmware(image)}, {"imageId", 7}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, fmt::format(R"({{"serialNumber":{},"imageBytes":1000,"imageId":7,"success":true,)"
                                 R"("transport":"usb_rs485"}})",
                                 kSerial));
  EXPECT_TRUE(staged() == image);
  EXPECT_EQ(sim->command({{"cmd", "ota"}})["ota"]["image_id"], 7);
  std::vector<std::string> events;
  for (const auto& e : shell.window_events()) events.push_back(e.name + " " + e.payload);
  // The whole list is compared, so it also fixes the order and rules out a failure event. The
  // image goes out in steps of up to 512 bytes: 512 of 1000 is 51.2 percent, reported as 51, and
  // the rest makes 100.
  EXPECT_EQ(events, (std::vector<std::string>{
                        fmt::format(R"(kyz-ota-progress {{"serialNumber":{},"sent":512,"total":1000,"percent":51,)"
                                    R"("transport":"usb_rs485"}})",
                                    kSerial),
                        fmt::format(R"(kyz-ota-progress {{"serialNumber":{},"sent":1000,"total":1000,"percent":100,)"
                                    R"("transport":"usb_rs485"}})",
                                    kSerial),
                        fmt::format(R"(kyz-ota-complete {{"serialNumber":{},"imageBytes":1000,"success":true,)"
                                    R"("transport":"usb_rs485"}})",
                                    kSerial)}));
  const auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Update controller firmware over USB?");
  // The size is given in whole KiB, rounded down, so 1000 bytes read as 0.
  EXPECT_EQ(dialogs[0].text,
            "Desktop will stream a 0 KiB firmware image to controller F1ABCDEF over the USB-RS485 adapter. Irrigation "
            "and other controller work stop for the transfer; the unit reboots when the update finishes or fails. "
            "Continue?");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Update firmware", "Cancel"}));
  EXPECT_EQ(cloud->requests(kAuthorizePath).size(), 1u);
  // The update never fills the cache: the next command opens a session of its own.
  EXPECT_FALSE(session_cached());
}

// The files are checked before the user is asked: of the six cases only the last, where they are
// in order, brings up a dialog. Declining it must leave port and window events as untouched as the
// other refusals do.
TEST_F(WiredOtaCommand, RefusalsBeforeTheTransferOpenNoPortAndEmitNothing) {
  const auto path = write_firmware(gbl_image(600));
  const auto folder = tmp.path().string();
  write_file("lone.gbl", gbl_image(600));
  struct Case {
    const char* what;
    json extra;
    std::string error;
    bool declined = false;
  };
  const std::vector<Case> cases = {
      {"baud", {{"gblPath", path}, {"baudRate", 9600}}, "configuration error: USB-RS485 baud rate 9600 is not supported"},
      {"device id", {{"gblPath", path}, {"deviceId", "VELLMOR KYZ"}}, "configuration error: Controller identity is invalid"},
      {"no image", {{"gblPath", folder + "/none.gbl"}}, "GBL file not found: " + folder + "/none.gbl"},
      {"signature beside", {{"gblPath", folder + "/lone.gbl"}},
       "Detached signature not found: " + folder + "/lone.gbl.sig (expected next to the GBL)"},
      {"signature named", {{"gblPath", path}, {"sigPath", folder + "/x.sig"}},
       "Detached signature not found: " + folder + "/x.sig (expected next to the GBL)"},
      {"declined", {{"gblPath", path}}, "operation cancelled in the native confirmation dialog", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag is captured by value, so the shell's handler does not depend on the loop variable.
    shell.answer_dialog = [declined = c.declined](const DialogRequest&) { return DialogAnswer(!declined); };
    auto answer = update(c.extra);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(sim->frames().empty());
  EXPECT_TRUE(shell.window_events().empty());
  EXPECT_EQ(shell.dialogs().size(), 1u);
}

// Once the update has begun, a failure is reported twice: as an event and as the command's answer.
// The event carries the bare error, and the answer puts a prefix before it and the hint after it.
TEST_F(WiredOtaCommand, ATransferFailureIsOneEventAndTheAnswerWithItsHint) {
  const std::string hint =
      ". Confirm RS-485 role is usb_app, the adapter is the USB-RS485 port (not the debug UART), and a durable link key "
      "exists for this controller on this computer";
  struct Case {
    const char* what;
    std::size_t sig_length;
    json sim_settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short signature", 63, json::object(), "configuration error: detached signature must be 64 bytes (got 63)"},
      {"END refused", 64, {{"ota_end_status", 9}},
       "invalid packet: OTA END rejected: Control { operation: 2, status: ErrSignature }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The shell keeps the events of earlier cases. Their number is taken first and that many are
    // dropped below, so what is left belongs to this case.
    const auto before = shell.window_events("kyz-ota-failed").size();
    sim->set(c.sim_settings);
    auto answer = update({{"gblPath", write_firmware(gbl_image(700), c.sig_length)}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Controller USB-RS485 OTA failed: " + c.error + hint);
    // Progress may come before; the failure comes once.
    auto events = shell.window_events("kyz-ota-failed");
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(events.size(), 1u);
    // The failure also has to be the last event of all, so no progress or completion may follow
    // it.
    EXPECT_EQ(shell.window_events().back().name, "kyz-ota-failed");
    EXPECT_EQ(events[0].name, "kyz-ota-failed");
    EXPECT_EQ(json::parse(events[0].payload),
              (json{{"serialNumber", kSerial}, {"error", c.error}, {"transport", "usb_rs485"}}));
  }
  // The permit was given back: another wired command runs.
  auto probe = call("kyz_usb_rs485_probe", target());
  EXPECT_TRUE(probe) << probe.error();
}

// Fills one thread of the pool on purpose and checks that another task still gets through while
// the update is waiting. If the update occupied a pool thread for its whole run, that task would
// be stuck behind it.
TEST_F(WiredOtaCommand, TheTransferLeavesTheBlockingPoolToOtherCommands) {
  // END goes unanswered and the controller keeps answering: the update sits in its restart check.
  sim->set({{"ota_end_ack", "lost"}, {"ota_after_end", "answer"}});
  auto args = target({{"gblPath", write_firmware(gbl_image(900))}});
  args["accessToken"] = "user-token";
  // The callback shares ownership of the promise, so the promise lives as long as the callback
  // does, even if the test ends early on a failed assertion.
  auto answered = std::make_shared<std::promise<CommandAnswer>>();
  auto update_answer = answered->get_future();
  ASSERT_TRUE(dispatch_command(
      app, CommandCall{"kyz_usb_rs485_ota", args, false, [answered](CommandAnswer a) { answered->set_value(std::move(a)); }}));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Two progress events mean that the 900 bytes are out, 512 and then the rest, and the update has
  // reached its end phase. The deadline keeps a stalled transfer from hanging the test.
  while (shell.window_events("kyz-ota-progress").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(shell.window_events("kyz-ota-progress").size(), 2u);

  // One pool thread held here; the other must still be free while the update runs.
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(app.blocking, [held] { held.wait(); });
  std::promise<void> ran;
  auto other = ran.get_future();
  boost::asio::post(app.blocking, [&ran] { ran.set_value(); });
  EXPECT_EQ(other.wait_for(1s), std::future_status::ready);
  // Checked right after the other task ran: the update must still be unanswered, or the free
  // thread would prove nothing.
  EXPECT_EQ(update_answer.wait_for(0s), std::future_status::timeout);
  // Frees the held pool thread before the wait for the update's answer. The two checks above are
  // not fatal, so this line is reached even when they fail.
  release.set_value();

  ASSERT_EQ(update_answer.wait_for(20s), std::future_status::ready);
  const auto answer = update_answer.get();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("OTA END failed and the device never restarted, so nothing was staged."),
            std::string::npos)
      << answer.error();
}

// The picker has three outcomes: an error when the dialog gives no usable answer, null when it is
// closed without a choice, and the path as a JSON string, with its space kept.
TEST_F(WiredOtaCommand, ThePickerAsksForOneFirmwareImage) {
  EXPECT_EQ(call("kyz_usb_rs485_pick_ota_image").error(), "firmware file picker closed unexpectedly");
  ASSERT_EQ(shell.choosers().size(), 1U);
  // The request is recorded even though the first call failed, so title and filters can be checked
  // from it.
  const auto asked = shell.choosers()[0];
  EXPECT_EQ(asked.title, "Select controller firmware image");
  ASSERT_EQ(asked.filters.size(), 2U);
  EXPECT_EQ(asked.filters[0].name, "Controller signed GBL");
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"gbl"});
  EXPECT_EQ(asked.filters[1].name, "All files");
  EXPECT_EQ(asked.filters[1].extensions, std::vector<std::string>{"*"});
  shell.answer_chooser = [](const FileChooserRequest&) { return std::optional<FileChooserAnswer>(FileChooserAnswer{}); };
  EXPECT_EQ(call("kyz_usb_rs485_pick_ota_image"), "null");
  shell.answer_chooser = [](const FileChooserRequest&) {
    return std::optional<FileChooserAnswer>(std::filesystem::path("/media/k/fw 2.gbl"));
  };
  EXPECT_EQ(call("kyz_usb_rs485_pick_ota_image"), R"("/media/k/fw 2.gbl")");
}

}  // namespace wired_commands_test
