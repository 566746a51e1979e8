#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "controller_test_support.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/desktop/service_state.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/scripted_api.hpp"

#include "../src/pairing/controller_pairing.hpp"

namespace controller_pairing_test {

using namespace vellmor;
using namespace vellmor::desktop;
using namespace vellmor::desktop::testing;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint32_t kSerial = controller_serial;
const std::string kSerialDecimal = std::to_string(kSerial);
const std::string kNonceHex = "00112233445566778899aabbccddeeff";
const std::string kProofHex = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
const std::string kProofPath = "/us-central1-vellmor-test/authorizeKyzBle";
const std::string kClaimPath = "/us-central1-vellmor-test/m3TRD9X515730418";
const std::string kChallengeHex = "0f0e0d0c0b0a09080706050403020100";
const std::string kIdentity =
    R"({"device_id":"VELLMOR-KYZ-B2D4","serial":"F1A0B2D4","hw_rev":"2","fw_version":"1.4.2","mode":"dc",)"
    R"("provisioned":true,"dev_eui":"70b3d57ed0a0b2d4","adv":true})";
const std::string kMismatch =
    "Controller authenticated identity mismatch: selected F1A0B2D4, controller reported VELLMOR-KYZ-0001/F1A0B2D4";

std::string base64url(std::string_view text) {
  auto out = crypto::encode_base64(std::vector<std::uint8_t>(text.begin(), text.end()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Shaped like the sign-in's token: header, payload, signature.
std::string jwt(const json& payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload.dump()) + ".c2lnbmF0dXJl"; }
const std::string kToken = jwt({{"user_id", "u1"}});

// Answers compared as text, so that a failure shows them.
std::string text_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : "error " + answer.error(); }

fixtures::StubAnswer proof_answer() {
  return {200, R"({"result":{"proof":")" + crypto::encode_base64(bytes_of_hex(kProofHex)) + R"("}})", {}, false};
}
const fixtures::StubAnswer kClaimed{200, R"({"result":{"success":true}})", {}, false};
fixtures::StubAnswer cloud_error(unsigned status, const std::string& code, const std::string& message) {
  return {status, json{{"error", {{"status", code}, {"message", message}}}}.dump(), {}, false};
}

// --- the pure parts

TEST(ClaimChallenge, ThirtyTwoHexDigitsOfEitherCaseElseNone) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases{
      {kChallengeHex, true},
      {" 0F0E0D0C0B0A09080706050403020100\n", true},
      {kChallengeHex.substr(1), false},
      {kChallengeHex + "0", false},
      {"g" + kChallengeHex.substr(1), false},
      {"0f0e0d0c0b0a0908 706050403020100", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_claim_challenge(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(std::vector<std::uint8_t>(parsed->begin(), parsed->end()), bytes_of_hex(kChallengeHex));
    }
  }
}

TEST(ClaimFunctionClient, AddressesTheProjectsClaimFunctionAndRefusesForeignHosts) {
  auto client = firebase_function_client("vellmor-test", "europe-west3", "  token-1 ");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->url, "https://europe-west3-vellmor-test.cloudfunctions.net/m3TRD9X515730418");
  EXPECT_EQ(client->bearer_token, "token-1");
  auto defaulted = firebase_function_client("vellmor-test", " ", "t", "http://127.0.0.1:9/{region}-{project}/");
  ASSERT_TRUE(defaulted) << defaulted.error();
  EXPECT_EQ(defaulted->url, "http://127.0.0.1:9/us-central1-vellmor-test/m3TRD9X515730418");
  // A project or region that could move the token to another host never makes a client.
  EXPECT_FALSE(firebase_function_client("evil.example/x", "us-central1", "t"));
  EXPECT_FALSE(firebase_function_client("vellmor-test", "us-central1.evil.example#", "t"));
}

// --- the command, through the dispatcher, against the scripted controller and a stand-in cloud

class ControllerPairing : public ControllerTest {
 protected:
  ControllerPairing() {
    use_cloud_project(true);
    use_cloud();
  }

  // A storage target naming the cloud project, or none (a site served by an Edge Server).
  void use_cloud_project(bool named) {
    auto config = desktop_service_config();
    if (named) config.storage.firebase_project_id = "vellmor-test";
    app.state.service_config->replace(config);
  }

  // A fresh stand-in cloud, the one the command calls from now on.
  void use_cloud() {
    cloud = std::make_unique<fixtures::ScriptedApi>();
    app.settings.authorization.cloud_functions_base = cloud->url("/{region}-{project}");
  }
  // Pairing window closed unless `setup` opens it; a fresh fake each time.
  void start_controller(json setup = json::object(), json device = json::object()) {
    if (fake) {
      fake.reset();
      ble::clear_scanner_adapter();
    }
    setup.emplace("pairing_window", false);
    setup.emplace("nonce", kNonceHex);
    setup.emplace("proof", kProofHex);
    setup.emplace("bond_gen", 1);
    setup.emplace("claim_key", "55555555555555555555555555555555");
    ControllerTest::start_controller(std::move(setup), std::move(device));
  }
  // The bond this desktop remembers for u1, and the controller bonded with it.
  void start_remembered(json setup = json::object()) {
    write_bonds(R"({"u1:F1A0B2D4":{"bond_gen":1}})");
    setup["bonded"] = true;
    start_controller(std::move(setup));
  }
  // No deviceId: pairing names the controller by its serial alone.
  static json args(json extra = json::object()) {
    json out = {{"serialNumber", kSerial}, {"accessToken", kToken}, {"timezone", "Europe/Berlin"}};
    out.update(extra);
    return out;
  }
  CommandAnswer pair(json arguments = args()) { return call("pair_kyz_controller", std::move(arguments)); }

  // What the controller saw since the last clear, as "op char", security writes with their first
  // byte ("write security 53").
  std::vector<std::string> received() {
    std::vector<std::string> out;
    const auto state = peer();
    for (const auto& r : state["received"]) {
      auto line = r["op"].get<std::string>() + " " + r["char"].get<std::string>();
      if (r["char"] == "security" && r["op"] == "write") line += " " + r["value"].get<std::string>().substr(0, 2);
      out.push_back(std::move(line));
    }
    return out;
  }
  fs::path bonds_file() const { return tmp.path() / "app.vellmor.desktop" / "kyz-ble-authorized-bonds.json"; }
  void write_bonds(const std::string& text) {
    fs::create_directories(bonds_file().parent_path());
    std::ofstream(bonds_file()) << text;
  }
  json read_bonds() const {
    std::ifstream in(bonds_file());
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }

  std::unique_ptr<fixtures::ScriptedApi> cloud;
};

std::string result_json(const std::string& identity, const std::string& claim_token, bool claimed) {
  return fmt::format(R"({{"success":true,"identity":{},"claimToken":{},"claimed":{}}})", identity, claim_token, claimed);
}

TEST_F(ControllerPairing, ProofIsRememberedAndTheNextPairingLinksByTheBondWithoutAProof) {
  fixtures::LogCapture logs;
  start_controller();
  cloud->script(kProofPath, {proof_answer()});
  cloud->script(kClaimPath, {kClaimed});

  auto first = pair();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, result_json(kIdentity, "null", false));
  // A link made by the cloud proof sends no claim of its own.
  EXPECT_EQ(received(), (std::vector<std::string>{"read security", "write security 50", "read device_info"}));
  EXPECT_EQ(cloud->requests(kProofPath).size(), 1u);
  EXPECT_TRUE(cloud->requests(kClaimPath).empty());
  EXPECT_EQ(read_bonds(), json::parse(R"({"u1:F1A0B2D4":{"bond_gen":1}})"));
  expect_everything_given_back();

  peer({{"clear", true}});
  auto second = pair();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, result_json(kIdentity, "null", true));
  // "S" on the remembered bond, one Device Info read serving both the claim and the answer.
  EXPECT_EQ(received(), (std::vector<std::string>{"write security 53", "read device_info"}));
  EXPECT_EQ(cloud->requests(kProofPath).size(), 1u);
  const auto claims = cloud->requests(kClaimPath);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].headers.get("Authorization").value_or(""), "Bearer " + kToken);
  EXPECT_EQ(json::parse(claims[0].body), json::parse(R"({"data":{"deviceId":"VELLMOR-KYZ-B2D4","serial":"F1A0B2D4",)"
                                                     R"("timezone":"Europe/Berlin","devEui":"70b3d57ed0a0b2d4"}})"));
  expect_everything_given_back();

  EXPECT_EQ(logs.events("pair_kyz_controller: starting link for serial " + kSerialDecimal).size(), 2u);
  EXPECT_EQ(logs.events("pair_kyz_controller: link handshake succeeded for " + kSerialDecimal).size(), 2u);
  EXPECT_EQ(logs.count_containing(kToken), 0u);
  EXPECT_EQ(logs.count_containing(kProofHex), 0u);
}

TEST_F(ControllerPairing, RememberedBondClaimOutcomes) {
  const std::string not_member =
      R"({"error":{"status":"PERMISSION_DENIED","message":"not a member of this Controller's site"}})";
  struct Case {
    const char* name;
    std::vector<fixtures::StubAnswer> claim_answers;
    json extra_args;
    CommandAnswer answer;  // an attested claim's token is filled in
    std::size_t claim_requests;
    // Once for the claim without a token, once more when the controller attests.
    long device_info_reads;
    std::string log_message;  // "": none looked for
  };
  const std::vector<Case> cases{
      {"member", {kClaimed}, json::object(), result_json(kIdentity, "null", true), 1, 1, ""},
      {"cloud unavailable", {cloud_error(503, "UNAVAILABLE", "down for maintenance")}, json::object(),
       result_json(kIdentity, "null", false), 1, 1,
       "no-token claim after 'S' failed (cloud unreachable: down for maintenance); the web link retries"},
      {"answer not JSON", {{500, "oops", {}, false}}, json::object(), result_json(kIdentity, "null", false), 1, 1,
       "no-token claim after 'S' failed (claim refused: HTTP 500: not JSON); the web link retries"},
      {"no longer a member, no challenge", {{403, not_member, {}, false}}, json::object(),
       make_unexpected(std::string("kyz-link-error:claim-window-required: this account is not a member and no claim "
                                   "attestation was available")),
       1, 1, "remembered bond is no longer a member; attesting on the same link"},
      {"no longer a member, attested", {{403, not_member, {}, false}, kClaimed}, json{{"claimChallenge", kChallengeHex}},
       result_json(kIdentity, "null", true), 2, 2, "Controller claimed before the proof"},
      {"pairing button, attestation refused too",
       {cloud_error(403, "PERMISSION_DENIED", "Press the Controller's pairing button")},
       json{{"claimChallenge", kChallengeHex}},
       make_unexpected(std::string("kyz-link-error:claim-window-required: Press the Controller's pairing button, then try "
                                   "again.")),
       2, 2, "remembered bond is no longer a member; attesting on the same link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture logs;
    use_cloud();
    start_remembered();
    cloud->script(kClaimPath, c.claim_answers);
    const auto answer = pair(args(c.extra_args));
    auto expected_answer = c.answer;
    const auto attested = peer()["claims"];
    if (expected_answer && !attested.empty()) {
      const std::string token = attested[0]["answer"];
      expected_answer = result_json(kIdentity, "\"" + token + "\"", true);
      const auto claims = cloud->requests(kClaimPath);
      ASSERT_EQ(claims.size(), 2u);
      EXPECT_EQ(json::parse(claims[1].body)["data"]["claimToken"], token);
      EXPECT_EQ(logs.count_containing(token), 0u);
    }
    EXPECT_EQ(text_of(answer), text_of(expected_answer));
    EXPECT_EQ(cloud->requests(kClaimPath).size(), c.claim_requests);
    EXPECT_TRUE(cloud->requests(kProofPath).empty());
    // The identity the claim read serves the answer too.
    const auto traffic = received();
    EXPECT_EQ(std::count(traffic.begin(), traffic.end(), "read device_info"), c.device_info_reads);
    if (!c.log_message.empty()) {
      EXPECT_EQ(logs.events(c.log_message).size(), 1u) << c.log_message;
    }
    EXPECT_EQ(logs.count_containing(kChallengeHex), 0u);
    EXPECT_EQ(logs.count_containing(kToken), 0u);
    expect_everything_given_back();
  }
}

TEST_F(ControllerPairing, ChallengeIsAttestedAndClaimedBeforeTheProof) {
  fixtures::LogCapture logs;
  start_controller({{"claim_flags", 2}});
  cloud->script(kClaimPath, {kClaimed});
  cloud->script(kProofPath, {proof_answer()});
  // Upper case and padded: trimmed, then read in either case.
  auto answer = pair(args({{"claimChallenge", " 0F0E0D0C0B0A09080706050403020100 "}}));
  ASSERT_TRUE(answer) << answer.error();
  const auto claims = peer()["claims"];
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["challenge"], kChallengeHex);
  const std::string token = claims[0]["answer"];
  EXPECT_EQ(*answer, result_json(kIdentity, "\"" + token + "\"", true));
  const auto sent = cloud->requests(kClaimPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["data"]["claimToken"], token);
  EXPECT_EQ(cloud->requests(kProofPath).size(), 1u);
  const auto traffic = received();
  EXPECT_EQ(std::count(traffic.begin(), traffic.end(), "read device_info"), 1);
  EXPECT_EQ(logs.count_containing(token), 0u);
  EXPECT_EQ(logs.count_containing(kChallengeHex), 0u);
  EXPECT_EQ(logs.count_containing(kToken), 0u);
  expect_everything_given_back();
}

TEST_F(ControllerPairing, ChallengesThatAreNotThirtyTwoHexDigitsAreIgnored) {
  for (const std::string& challenge : {kChallengeHex.substr(1), kChallengeHex + "a", "g" + kChallengeHex.substr(1)}) {
    SCOPED_TRACE(challenge);
    use_cloud();
    start_controller();
    cloud->script(kProofPath, {proof_answer()});
    auto answer = pair(args({{"claimChallenge", challenge}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, result_json(kIdentity, "null", false));
    EXPECT_TRUE(peer()["claims"].empty());
    EXPECT_TRUE(cloud->requests(kClaimPath).empty());
    EXPECT_EQ(cloud->requests(kProofPath).size(), 1u);
  }
}

TEST_F(ControllerPairing, BondOnlyTakesTheWindowBondAndAsksNoCloud) {
  start_remembered({{"pairing_window", true}});
  auto answer = pair(args({{"bondOnly", true}, {"claimChallenge", kChallengeHex}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, result_json(kIdentity, "null", false));
  EXPECT_EQ(peer()["auth"]["events"], json::array({"window"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"write security 53", "read device_info"}));
  EXPECT_TRUE(cloud->requests().empty());
  expect_everything_given_back();

  // Null reads as absent: the remembered bond, then the no-token claim.
  peer({{"clear", true}});
  cloud->script(kClaimPath, {kClaimed});
  answer = pair(args({{"bondOnly", nullptr}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, result_json(kIdentity, "null", true));
  EXPECT_EQ(cloud->requests(kClaimPath).size(), 1u);

  EXPECT_EQ(text_of(pair(args({{"bondOnly", "yes"}}))),
            "error invalid args `bondOnly` for command `pair_kyz_controller`: invalid type: string \"yes\", expected a "
            "boolean");
}

TEST_F(ControllerPairing, WithoutATokenNothingIsRememberedOrClaimed) {
  start_remembered();
  json no_token = args();
  no_token.erase("accessToken");
  // No user: nothing is remembered for this link, and the cloud-free window bond is closed.
  auto answer = pair(no_token);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Controller authorization failed: cloud refused: sign in to Vellmor Cloud to link this Controller");
  EXPECT_TRUE(cloud->requests().empty());
  expect_everything_given_back();

  // An empty token is no token; without a cloud project the window bond links and nothing is claimed.
  use_cloud_project(false);
  peer({{"set", {{"pairing_window", true}}}});
  answer = pair(args({{"accessToken", ""}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, result_json(kIdentity, "null", false));
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(ControllerPairing, IdentityIsCheckedAgainstTheSelectedSerial) {
  struct Case {
    const char* name;
    json controller;
    bool remembered;
    std::string error;
  };
  const std::vector<Case> cases{
      {"another controller's name", {{"pairing_window", true}, {"device_id", "VELLMOR-KYZ-0001"}}, false, kMismatch},
      {"not JSON", {{"pairing_window", true}, {"device_info_raw", "not json"}}, false,
       "Controller Device Info returned invalid JSON"},
      {"mode out of range", {{"pairing_window", true}, {"mode", "AC"}}, false,
       "Controller Device Info returned an invalid identity"},
      {"another controller's name, read for the claim", {{"device_id", "VELLMOR-KYZ-0001"}}, true,
       "Controller claim failed: claim refused: " + kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_cloud();
    // Without a cloud project, the window bond.
    use_cloud_project(c.remembered);
    if (c.remembered) {
      start_remembered(c.controller);
    } else {
      start_controller(c.controller);
    }
    cloud->script(kClaimPath, {kClaimed});
    EXPECT_EQ(text_of(pair()), "error " + c.error);
    EXPECT_TRUE(cloud->requests(kClaimPath).empty());
    expect_everything_given_back();
  }
}

TEST_F(ControllerPairing, DeviceInfoReadFailureIsNamed) {
  use_cloud_project(false);
  start_controller({{"pairing_window", true}, {"missing", {"device_info"}}});
  auto answer = pair();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Controller Device Info read failed: ", 0), 0u) << answer.error();
  EXPECT_NE(answer.error().find("4a56656c-6c6d-6f72-0001-000000000000"), std::string::npos) << answer.error();
  expect_everything_given_back();
}

TEST_F(ControllerPairing, GuardsRefuseBeforeTheRadio) {
  // Another operation holds the radio: a call that reached the lease would wait and say so.
  auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
  ASSERT_TRUE(held) << held.error();
  app.settings.ble.lease_wait = 200ms;
  fixtures::LogCapture logs;
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {args({{"serialNumber", 0xA1000001}}), "Selected Bluetooth device is not a Controller"},
      {args({{"serialNumber", -1}}), "Controller serial number is invalid"},
      {args({{"serialNumber", 0x1'0000'0000LL + kSerial}}), "Controller serial number is invalid"},
      {args({{"accessToken", " " + kToken}}), "a valid signed-in session is required for controller maintenance"},
      {args({{"accessToken", kToken + "\n"}}), "a valid signed-in session is required for controller maintenance"},
      {args(), "Bluetooth is busy with another operation; try again shortly"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(pair(c.args)), "error " + c.error) << c.args.dump();
  // Only the call that passed its guards started a link.
  EXPECT_EQ(logs.events("pair_kyz_controller: starting link for serial " + kSerialDecimal).size(), 1u);
  EXPECT_EQ(logs.events("pair_kyz_controller: link handshake failed for " + kSerialDecimal +
                        ": Bluetooth is busy with another operation; try again shortly")
                .size(),
            1u);
}

TEST_F(ControllerPairing, SearchAndConnectionFailures) {
  use_cloud_project(false);
  start_controller({{"pairing_window", true}});
  EXPECT_EQ(text_of(pair(args({{"serialNumber", 0xF1000001}}))),
            "error Controller not found: BLE device not found: serial F1000001");
  EXPECT_EQ(fake->count_calls("Connect"), 0u);

  start_controller({{"pairing_window", true}}, {{"connect", "refuse"}});
  auto answer = pair();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("connection failed: BLE connection failed after 3 attempts: ", 0), 0u) << answer.error();
  EXPECT_TRUE(peer()["received"].empty());
  EXPECT_FALSE(app.state.foreground_lock->held());
}

}  // namespace controller_pairing_test
