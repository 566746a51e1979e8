/*
 * Checks how a connected Controller's BLE link gets authorized, and the parsing, rendering and
 * error sentences that go with it. The first tests feed tables of inputs to plain functions and
 * need no radio or network. The LinkTest cases run authorize_controller_link against a fake BlueZ
 * device and a scripted HTTP server, then compare the returned method or sentence with the traffic
 * both peers saw, the bonds file and the log. ClaimLinkTest adds the claim that pairing makes
 * ahead of the proof. In these fixtures start_controller has to run before request, peer or
 * attestation, since those use the fake or copy the connected peripheral, and tests that start
 * several controllers reset the fake in between.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "ble_test_support.hpp"
#include "two_writers.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/device_authorization/controller_link.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace controller_link_test {

using namespace vellmor;
using namespace vellmor::device_authorization;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Kind = ControllerLinkError::Kind;

// Its hex form F1A0B2D4 is the serial half of every bond key for this Controller, and its last
// four digits, B2D4, return in the device id the claim sends.
constexpr std::uint32_t kSerial = 0xF1A0B2D4;
constexpr const char* kAddress = "F1:A0:B2:D4:00:01";
// 32 hex digits make 16 bytes, the nonce length the ladder insists on; dropping two digits gives
// the 15-byte case further down.
const std::string kNonceHex = "00112233445566778899aabbccddeeff";
const std::string kProofHex = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
// The first segment is what "/{region}-{project}" becomes for project vellmor-test with no region
// configured, so it also relies on the us-central1 default.
const std::string kProofPath = "/us-central1-vellmor-test/authorizeKyzBle";
const std::string kDenied = "Operation Not Authorized";

// Reads two digits at a time, so "0f0e" gives 15 and 14. A lone last digit is dropped by the loop
// bound, and a pair that does not begin with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Encodes with the standard alphabet first, then turns the result into the unpadded URL form that
// JWT segments use.
std::string base64url(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto out = crypto::encode_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Only two characters differ between the alphabets: "+" becomes "-" and "/" becomes "_";
  // everything else is kept.
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token shaped like the sign-in's: header, payload, signature.
std::string jwt(const json& payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload.dump()) + ".c2lnbmF0dXJl"; }

// With the default argument this is the proof that start_controller tells the fake to accept.
// Other hex makes a well-formed answer whose proof the Controller refuses.
fixtures::StubAnswer proof_answer(const std::string& proof_hex = kProofHex) {
  return {200, R"({"result":{"proof":")" + crypto::encode_base64(from_hex(proof_hex)) + R"("}})", {}, false};
}
// The HTTP status is 403 whatever the error is, so tests using this show that the status word in
// the body picks the outcome: UNAVAILABLE still ends as "offline" despite the 403.
fixtures::StubAnswer cloud_error(const std::string& status, const std::string& message = "") {
  return {403, json{{"error", {{"status", status}, {"message", message}}}}.dump(), {}, false};
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- pure parts

TEST(TokenUserId, TakesUserIdElseSubFromThePayload) {
  struct Case {
    std::string token;
    std::optional<std::string> user;
  };
  // A user_id that is blank, or not a string such as 7, counts as missing and lets sub take its
  // place. The chosen value is trimmed, and so is the token around it. With no usable claim, or a
  // payload that is not a JSON object, there is no user rather than an error.
  const std::vector<Case> cases{
      {jwt({{"user_id", "u1"}, {"sub", "s1"}}), "u1"},
      {jwt({{"sub", " s1 "}}), "s1"},
      {jwt({{"user_id", "  "}, {"sub", "s1"}}), "s1"},
      {jwt({{"user_id", 7}, {"sub", "s1"}}), "s1"},
      {"  \n" + jwt({{"user_id", "u1"}}) + " ", "u1"},
      // "?>?" encodes to "Pz4_" in the URL alphabet: the "_" must be read as "/".
      {jwt({{"user_id", "?>?"}}), "?>?"},
      {jwt({{"email", "a@b"}}), std::nullopt},
      {jwt({{"user_id", nullptr}}), std::nullopt},
      {"no-dot-at-all", std::nullopt},
      {"header." + base64url("not json"), std::nullopt},
      {"header.%%%.sig", std::nullopt},
      {"header." + base64url("[\"u1\"]"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_user_id(c.token), c.user) << c.token;
}

TEST(Base64DecodeStandard, PaddingOptionalAndStrictOtherwise) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  // Two characters carry 12 bits for one byte, and the 4 left over must be zero: "AA" decodes to
  // 0, while "AB" leaves 0001 and is refused. A single "A" has too few bits for a byte. White
  // space is accepted around the text but not inside it, "=" only at the end though in any number,
  // and the URL alphabet not at all.
  const std::vector<Case> cases{
      {"", Bytes{}},         {"AA==", Bytes{0}},       {"AA", Bytes{0}},    {"AA=====", Bytes{0}},
      {" AQID\n", Bytes{1, 2, 3}}, {"+/8=", Bytes{0xFB, 0xFF}}, {"AB", std::nullopt}, {"A", std::nullopt},
      {"AA=A", std::nullopt}, {"A*==", std::nullopt},  {"-_8", std::nullopt}, {"AQ ID", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_standard(c.text), c.bytes) << c.text;
}

TEST(AuthorizedBondsFile, ReadsOnlyWellFormedMaps) {
  struct Case {
    std::string text;
    // Empty means the text was refused as a whole, which differs from "{}", a valid file with no
    // bonds.
    std::optional<AuthorizedBonds> bonds;
  };
  // One bad entry spoils the whole text instead of being skipped. A bond_gen that is null or
  // absent is a valid bond without a generation, whereas a present one must be a JSON integer from
  // 0 to 255, so 1.0 and "1" are refused. Unknown members are ignored.
  const std::vector<Case> cases{
      {R"({"u1:F1A0B2D4":{"bond_gen":1},"u2:F1A0B2D4":{"bond_gen":null},"u3:F1A0B2D4":{"x":[1]}})",
       AuthorizedBonds{{"u1:F1A0B2D4", {1}}, {"u2:F1A0B2D4", {}}, {"u3:F1A0B2D4", {}}}},
      {R"({"u1:F1A0B2D4":{"bond_gen":255,"extra":true}})", AuthorizedBonds{{"u1:F1A0B2D4", {255}}}},
      {"{}", AuthorizedBonds{}},
      // A key given twice keeps its last value; bond_gen twice is a fault.
      {R"({"k":{"bond_gen":1},"k":{"bond_gen":2}})", AuthorizedBonds{{"k", {2}}}},
      {R"({"k":{"bond_gen":1,"bond_gen":2}})", std::nullopt},
      {R"({"k":{"bond_gen":256}})", std::nullopt},
      {R"({"k":{"bond_gen":-1}})", std::nullopt},
      {R"({"k":{"bond_gen":1.0}})", std::nullopt},
      {R"({"k":{"bond_gen":"1"}})", std::nullopt},
      {R"({"k":1})", std::nullopt},
      {R"([{"bond_gen":1}])", std::nullopt},
      {R"({"k":{"bond_gen":1})", std::nullopt},
      {R"({"k":{"bond_gen":1}}x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_authorized_bonds(c.text), c.bonds) << c.text;

  // The size bound counts the file as it is, white space too.
  const std::string entry = R"({"k":{"bond_gen":1}})";
  // The entry is 20 bytes, so the padding brings the text to exactly the bound, which is still
  // accepted; the next line goes one byte over and is refused.
  EXPECT_TRUE(parse_authorized_bonds(entry + std::string(authorized_bonds_max_bytes - entry.size(), ' ')));
  EXPECT_FALSE(parse_authorized_bonds(entry + std::string(authorized_bonds_max_bytes - entry.size() + 1, ' ')));
}

TEST(AuthorizedBondsFile, WritesSortedTwoSpaceJson) {
  // Given out of order on purpose. The output sorts keys by byte value, where "U" (0x55) comes
  // before "u" (0x75), and writes the serial as eight upper-case hex digits.
  const AuthorizedBonds bonds{{bond_key("u2", kSerial), {}}, {bond_key("U1", 0xF100002A), {7}}, {bond_key("u1", kSerial), {1}}};
  const std::string text = render_authorized_bonds(bonds);
  // The text ends at the closing brace without a newline, and a missing generation is written as
  // null rather than left out. Tests below compare the stored file with this exact layout.
  EXPECT_EQ(text,
            "{\n"
            "  \"U1:F100002A\": {\n    \"bond_gen\": 7\n  },\n"
            "  \"u1:F1A0B2D4\": {\n    \"bond_gen\": 1\n  },\n"
            "  \"u2:F1A0B2D4\": {\n    \"bond_gen\": null\n  }\n"
            "}");
  // Reading back what was written gives the same bonds, the null generation included.
  EXPECT_EQ(parse_authorized_bonds(text), bonds);
  EXPECT_EQ(render_authorized_bonds({}), "{}");
}

TEST(AuthorizedBondsFile, TwoProgramsRecordingAtOnceLoseNoBond) {
  fixtures::TempDir dir{"bond-writers"};
  const auto file = (dir.path() / "data" / std::string(authorized_bonds_file_name)).string();
  // Both processes record into the same file under different users, so their keys never collide.
  // If one wrote back a map it had read before the other's save, bonds would vanish and the count
  // would fall short of 20 + 20 = 40.
  two_writers::run(DEVICE_AUTHORIZATION_BOND_WRITER_BIN, dir.path(), {{file, "u1", "20"}, {file, "u2", "20"}});
  const auto bonds = load_authorized_bonds(file);
  EXPECT_EQ(bonds.size(), 40u);
  for (const char* user : {"u1", "u2"}) {
    for (unsigned i = 0; i < 20; ++i) {
      const auto found = bonds.find(bond_key(user, 0xF1000000U + i));
      ASSERT_TRUE(found != bonds.end()) << user << " " << i;
      // The writer program stores its loop counter as the generation, so the value shows that each
      // key kept its own record and not a neighbour's.
      EXPECT_EQ(found->second.bond_gen, std::optional<std::uint8_t>(static_cast<std::uint8_t>(i)));
    }
  }
}

// Recording has to tell two situations apart: content that was read but makes no sense is moved
// aside and started afresh, while something that cannot be read at all makes the record fail and
// stays untouched.
TEST(AuthorizedBondsFile, ARecordKeepsADamagedFileAsideAndNeverReplacesAnUnreadableOne) {
  fixtures::TempDir dir{"bonds"};
  const fs::path file = dir.path() / std::string(authorized_bonds_file_name);
  const fs::path kept = file.string() + ".damaged";
  // Three kinds of damage: not JSON, a generation above 255, and a well-formed map that fails only
  // because its trailing spaces push it over the size bound.
  for (const std::string& damaged : {std::string("bonds"), std::string(R"({"k":{"bond_gen":256}})"),
                                     R"({"k":{}})" + std::string(authorized_bonds_max_bytes, ' ')}) {
    // The last text is as long as the size bound allows and more, so only its beginning goes into
    // the failure message.
    SCOPED_TRACE(damaged.substr(0, 20));
    // Truncating throws away the good file that the previous round's record left behind.
    std::ofstream(file, std::ios::trunc) << damaged;
    fixtures::LogCapture capture(log::LevelFilter::Warn);
    ASSERT_TRUE(record_authorized_bond(file, "u1:F1A0B2D4", {3}));
    EXPECT_EQ(load_authorized_bonds(file), (AuthorizedBonds{{"u1:F1A0B2D4", {3}}}));
    // The same ".damaged" name is used in each round, so a later damaged file replaces the copy
    // kept from the one before.
    EXPECT_EQ(read_text(kept), damaged);
    EXPECT_EQ(capture.events("a damaged state file was kept aside; the save starts it afresh").size(), 1u);
  }
  // A second bond joins the first; the damaged copy stays as it was.
  ASSERT_TRUE(record_authorized_bond(file, "u2:F1A0B2D4", {}));
  // The file is sound this time, so the new bond is merged in and the earlier one survives.
  EXPECT_EQ(load_authorized_bonds(file), (AuthorizedBonds{{"u1:F1A0B2D4", {3}}, {"u2:F1A0B2D4", {}}}));

  // A directory at the file's path can be opened by no reader as a file. The entry inside it shows
  // whether a refused record left it as it was.
  const fs::path folder = dir.path() / "folder-bonds.json";
  fs::create_directories(folder / "kept");
  EXPECT_FALSE(record_authorized_bond(folder, "u1:F1A0B2D4", {3}));
  EXPECT_TRUE(fs::exists(folder / "kept"));
}

TEST(CloudFunctionTarget, TrimsAndDefaultsTheRegion) {
  // Builds a configuration in which only the project and the region vary; an empty argument stands
  // for a setting that is absent.
  auto storage = [](std::optional<std::string> project, std::optional<std::string> region) {
    edge::StorageConfig s;
    s.timescale_api_url = "http://127.0.0.1:3001";
    s.firebase_project_id = std::move(project);
    s.firebase_region = std::move(region);
    return std::optional<edge::StorageConfig>(s);
  };
  EXPECT_EQ(cloud_function_target(std::nullopt), (CloudFunctionTarget{std::nullopt, "us-central1"}));
  // Both values are trimmed before use. After trimming, a blank region falls back to us-central1
  // and a blank project counts as none, each independently of the other: a blank project leaves a
  // configured region in place.
  EXPECT_EQ(cloud_function_target(storage(" vellmor-x ", " europe-west3\n")), (CloudFunctionTarget{"vellmor-x", "europe-west3"}));
  EXPECT_EQ(cloud_function_target(storage("vellmor-x", "  ")), (CloudFunctionTarget{"vellmor-x", "us-central1"}));
  EXPECT_EQ(cloud_function_target(storage(" \t", "europe-west3")), (CloudFunctionTarget{std::nullopt, "europe-west3"}));
  EXPECT_EQ(cloud_function_target(storage(std::nullopt, std::nullopt)), (CloudFunctionTarget{std::nullopt, "us-central1"}));
}

TEST(DescribeLinkError, EveryVariantAndCode) {
  using ble::BleError;
  using ble::CloudAuthorizationError;
  // The advice shared by link failures and refused window bonds; the window bond sentence adds the
  // Sidewalk hint after it.
  const std::string reopen = ". Open the controller's pairing window (button or `linkopen`) and try again";
  struct Case {
    ControllerLinkError error;
    // Whether a remembered bond was in play. It matters for plain link failures, where the same
    // "Device busy" is coded stale-bond with one and window-closed without.
    bool remembered;
    std::string text;
  };
  // The "kyz-link-error:" prefix with its code appears only where the failure has a code of its
  // own; the others are plain sentences. "Encryption timed out" on a window bond is coded
  // stale-bond even with nothing remembered, and a short nonce stays uncoded even with a
  // remembered bond.
  const std::vector<Case> cases{
      // The sentence's own advice names the pairing window, so every link failure is coded.
      {ControllerLinkError::link(BleError::ble("Device busy")), false,
       "kyz-link-error:window-closed: Controller link failed: BLE error: Device busy" + reopen},
      {ControllerLinkError::link(BleError::ble("Device busy")), true,
       "kyz-link-error:stale-bond: Controller link failed: BLE error: Device busy" + reopen},
      {ControllerLinkError::link(BleError::ble("Insufficient Authentication")), true,
       "kyz-link-error:stale-bond: Controller link failed: BLE error: Insufficient Authentication" + reopen},
      {ControllerLinkError::window_bond_refused(BleError::ble("Encryption timed out")), false,
       "kyz-link-error:stale-bond: Controller refused the window bond: BLE error: Encryption timed out" + reopen +
           ". A Controller whose radio is set to Sidewalk needs Vellmor Cloud to link it"},
      {ControllerLinkError::nonce(15), true, "Controller authorization failed: Controller issued a 15-byte nonce, wanted 16"},
      {ControllerLinkError::proof_refused(BleError::ble("no")), false,
       "Controller authorization failed: Controller refused the authorization proof: BLE error: no"},
      {ControllerLinkError::cloud(CloudAuthorizationError::key_not_provisioned()), false,
       "kyz-link-error:key-not-provisioned: Controller key not provisioned"},
      {ControllerLinkError::cloud(CloudAuthorizationError::access_denied()), false,
       "kyz-link-error:access-denied: no access to this Controller"},
      {ControllerLinkError::cloud(CloudAuthorizationError::unreachable("dns")), false, "kyz-link-error:offline: cloud unreachable: dns"},
      {ControllerLinkError::cloud(CloudAuthorizationError::refused("HTTP 500")), false,
       "Controller authorization failed: cloud refused: HTTP 500"},
      {ControllerLinkError::claim({ClaimFailureKind::PressPairingButton, "press it"}), false,
       "kyz-link-error:claim-window-required: Press the Controller's pairing button, then try again."},
      {ControllerLinkError::claim({ClaimFailureKind::Unreachable, "timeout"}), false, "kyz-link-error:offline: cloud unreachable: timeout"},
      {ControllerLinkError::claim({ClaimFailureKind::Refused, "already claimed"}), false, "Controller claim failed: already claimed"},
      {ControllerLinkError::claim({ClaimFailureKind::Other, "HTTP 500"}), false, "Controller claim failed: claim refused: HTTP 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_link_error(c.error, c.remembered), c.text) << c.text;
}

TEST(ClaimAnswer, FollowsTheFunctionsErrorConvention) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<ClaimFailure> failure;  // none: claimed
  };
  // Success needs a 2xx status, no error member and a boolean true in result.success; the string
  // "true" is not enough. Error status words match in either case. PERMISSION_DENIED splits on its
  // message: one that speaks of the pairing button becomes PressPairingButton, another becomes
  // Refused. An error that is no object has neither status nor message, which leaves just the ": "
  // between them.
  const std::vector<Case> cases{
      {200, R"({"result":{"success":true}})", std::nullopt},
      {200, R"({"result":{"success":"true"}})", ClaimFailure{ClaimFailureKind::Other, "answer did not report success"}},
      {200, R"({"result":true})", ClaimFailure{ClaimFailureKind::Other, "answer did not report success"}},
      {200, "[]", ClaimFailure{ClaimFailureKind::Other, "answer did not report success"}},
      {502, "<html>", ClaimFailure{ClaimFailureKind::Other, "HTTP 502: not JSON"}},
      {500, R"({"result":{"success":true}})", ClaimFailure{ClaimFailureKind::Other, "HTTP 500"}},
      {403, R"({"error":{"status":"permission_denied","message":"Press the Controller's pairing button first"}})",
       ClaimFailure{ClaimFailureKind::PressPairingButton, "Press the Controller's pairing button first"}},
      {403, R"({"error":{"status":"PERMISSION_DENIED","message":"owned by another site"}})",
       ClaimFailure{ClaimFailureKind::Refused, "owned by another site"}},
      {503, R"({"error":{"status":"UNAVAILABLE","message":"later"}})", ClaimFailure{ClaimFailureKind::Unreachable, "later"}},
      {504, R"({"error":{"status":"DEADLINE_EXCEEDED"}})", ClaimFailure{ClaimFailureKind::Unreachable, ""}},
      // An error beats a 2xx status.
      {200, R"({"error":{"status":"ALREADY_EXISTS","message":"claimed"}})", ClaimFailure{ClaimFailureKind::Other, "ALREADY_EXISTS: claimed"}},
      {400, R"({"error":"bad"})", ClaimFailure{ClaimFailureKind::Other, ": "}},
  };
  for (const auto& c : cases) {
    auto answer = classify_claim_answer(c.status, c.body);
    if (!c.failure) {
      // The answer must hold a value and that value must itself be true; looking at the first
      // alone would accept a reported "not claimed".
      EXPECT_TRUE(answer && *answer) << c.body;
    } else {
      // A fatal check, because error() on the next line may be read only when the answer holds no
      // value.
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error(), *c.failure) << c.body;
    }
  }
}

// --- the ladder against the scripted controller and a stand-in cloud

class LinkTest : public ble::testing::FakeBluezTest {
 protected:
  // The controller connected, its services discovered.
  void start_controller(json setup) {
    // The serial is set over whatever the caller gave, while emplace leaves an existing nonce or
    // proof alone. That is how a case can pass its own 15-byte nonce and still get the default
    // proof.
    setup["serial"] = kSerial;
    setup.emplace("nonce", kNonceHex);
    setup.emplace("proof", kProofHex);
    start({{"devices", {json{{"address", kAddress}, {"controller", setup}}}}});
    // Each step hands its result to the next: the adapter serves the scan and the lookup, and the
    // lookup yields the handle to connect. The fatal checks are possible here because the function
    // returns void; they leave this function, not the test that called it.
    auto adapter = io.run(ble::open_ble_adapter(ble::testing::fast_timings()));
    ASSERT_TRUE(adapter) << adapter.error().to_string();
    ASSERT_TRUE(io.run(ble::run_scan_window(100ms, *adapter)));
    auto handle = io.run(ble::peripheral_by_id(*adapter, kAddress));
    ASSERT_TRUE(handle) << handle.error().to_string();
    peripheral = *handle;
    ASSERT_TRUE(io.run(ble::connect_peripheral(peripheral, 3)));
  }
  // Starts a new connection to the same fake, which keeps its state: a Controller that took the
  // proof before the reconnect accepts "S" from that bond after it.
  void reconnect() {
    io.run(ble::disconnect_peripheral(peripheral));
    ASSERT_TRUE(io.run(ble::connect_peripheral(peripheral, 3)));
  }
  // Adds the operation and address to the command and returns the fake's state for this device.
  // Without arguments it just asks; with {"clear": true} it also empties the recorded traffic and
  // authorization events, so that the next check sees one link alone.
  json peer(json command = json::object()) {
    command["op"] = "peripheral";
    command["address"] = kAddress;
    auto state = fake->command(command);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : json{};
  }
  // The fake's security-control traffic, in order: "read", "write 53", "write 50...".
  std::vector<std::string> security_traffic() {
    // Keeps the fake's order and leaves out other characteristics. Written values are hex: 53 is
    // the single byte "S", and 50 is the byte ahead of the 16 proof bytes.
    std::vector<std::string> out;
    const auto state = peer();
    for (const auto& r : state["received"]) {
      if (r["char"] != "security") continue;
      out.push_back(r["op"] == "read" ? "read" : "write " + r["value"].get<std::string>());
    }
    return out;
  }
  // The defaults describe a signed-in user u1, generation 1 and a cloud project, which leads to
  // the proof unless a matching bond is stored. Tests change single fields afterwards. The
  // peripheral is copied in here, so a controller must already be connected.
  ControllerLinkRequest request(std::optional<std::string> token = jwt({{"user_id", "u1"}}),
                                std::optional<std::uint8_t> bond_gen = 1) {
    ControllerLinkRequest r;
    r.access_token = std::move(token);
    r.serial = kSerial;
    edge::StorageConfig storage;
    storage.timescale_api_url = "http://127.0.0.1:3001";
    storage.firebase_project_id = "vellmor-test";
    r.storage = storage;
    r.peripheral = peripheral;
    r.bond_gen = bond_gen;
    // Captures the fixture, which is fine because authorize runs the whole ladder before it
    // returns.
    r.settings.data_dir = [this]() -> expected<fs::path, std::string> { return data_dir(); };
    // The placeholders are left for the tested code to fill from the storage settings, which
    // yields the first segment of kProofPath.
    r.settings.cloud_functions_base = cloud.url("/{region}-{project}");
    return r;
  }
  // Runs the coroutine to its end on the fixture's io, so the traffic, file and log are settled
  // when a test looks at them.
  expected<LinkAuthMethod, std::string> authorize(ControllerLinkRequest r) {
    return io.run(authorize_controller_link(std::move(r)));
  }
  fs::path data_dir() const { return dir.path() / "share" / "app.vellmor.desktop"; }
  // Spelled out instead of using authorized_bonds_file_name, so a change of the stored name makes
  // tests fail here; users' existing files depend on it.
  fs::path bonds_file() const { return data_dir() / "kyz-ble-authorized-bonds.json"; }
  void write_bonds(const std::string& text) {
    // An ofstream does not create folders, and without this the write would fail silently. Tests
    // that leave write_bonds out rely on the ladder to create the folder.
    fs::create_directories(data_dir());
    std::ofstream(bonds_file()) << text;
  }
  // No log line carries any of these.
  void expect_no_secret_in(const fixtures::LogCapture& capture, std::vector<std::string> secrets) {
    // An empty capture would pass the search below without having checked anything.
    ASSERT_FALSE(capture.lines().empty());
    for (const auto& line : capture.lines()) {
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }

  fixtures::TempDir dir{"controller-link"};
  // Lives as long as the test and is not restarted with the fake, so its list of requests adds up
  // over the rounds of a loop.
  fixtures::ScriptedApi cloud;
  ble::PeripheralHandle peripheral;
};

TEST_F(LinkTest, ProofIsRememberedAndTheNextLinkNeedsNoCloud) {
  fixtures::LogCapture capture;
  start_controller({{"bond_gen", 1}});
  cloud.script(kProofPath, {proof_answer()});
  const std::string token = jwt({{"user_id", "u1"}, {"sub", "other"}});

  // The white space around the token must be gone in the Authorization header. The token also
  // carries a different sub, so the stored key shows that user_id wins.
  auto first = authorize(request("  " + token + "\n"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, LinkAuthMethod::Proof);
  // The nonce has to be read first, since the cloud makes its proof for that nonce; the proof then
  // goes out in one write of 1 + 16 = 17 bytes.
  EXPECT_EQ(security_traffic(), (std::vector<std::string>{"read", "write 50" + kProofHex}));
  const auto sent = cloud.requests(kProofPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Authorization").value_or(""), "Bearer " + token);
  EXPECT_EQ(json::parse(sent[0].body),
            (json{{"data", {{"serial", "F1A0B2D4"}, {"nonce", crypto::encode_base64(from_hex(kNonceHex))}}}}));

  // Private file, created with its folder, holding just this bond.
  EXPECT_EQ(read_text(bonds_file()), "{\n  \"u1:F1A0B2D4\": {\n    \"bond_gen\": 1\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(bonds_file().c_str(), &st), 0);
  // The file's permissions must be exactly owner read and write. For the folder below, only the
  // absence of group and other rights is checked.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir())) names.insert(entry.path().filename().string());
  // Nothing but the bonds file and its lock may remain, so a temporary file left over from the
  // save would show up here.
  EXPECT_EQ(names, (std::set<std::string>{"kyz-ble-authorized-bonds.json", "kyz-ble-authorized-bonds.json.lock"}));

  reconnect();
  // Drops the first link's traffic; otherwise the list below would still begin with the nonce read
  // and the proof.
  peer({{"clear", true}});
  auto second = authorize(request(token));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, LinkAuthMethod::AuthorizedBond);
  EXPECT_EQ(security_traffic(), (std::vector<std::string>{"write 53"}));
  // Still the one request from the first link: the remembered bond was enough.
  EXPECT_EQ(cloud.requests(kProofPath).size(), 1u);
  // The braces make a JSON array with one element, not a plain string.
  EXPECT_EQ(peer()["auth"]["events"], (json{"bond"}));

  EXPECT_EQ(capture.events("auth: Controller accepted the cloud proof").size(), 1u);
  EXPECT_EQ(capture.events("auth: Controller accepted 'S' from an authorized bond").size(), 1u);
  const auto authorized = capture.events("Controller BLE link authorized");
  ASSERT_EQ(authorized.size(), 2u);
  EXPECT_EQ(authorized[0]["fields"]["serial"], "F1A0B2D4");
  EXPECT_EQ(authorized[0]["fields"]["method"], "Proof");
  EXPECT_EQ(authorized[1]["fields"]["method"], "AuthorizedBond");
  // Pieces are searched for as well, to catch a shortened secret. The token's header and dot take
  // 21 characters, so substr(21, 20) starts at the payload, and the first 20 characters of the
  // encoded nonce and proof stop short of the padding.
  expect_no_secret_in(capture, {token, token.substr(21, 20), kNonceHex, crypto::encode_base64(from_hex(kNonceHex)).substr(0, 20),
                                kProofHex, crypto::encode_base64(from_hex(kProofHex)).substr(0, 20)});
}

// The stored entry is always u1 with this serial, and each case varies the token or one of the
// generations. Two absent generations count as equal, but an absent one never matches a present
// one.
TEST_F(LinkTest, RememberedBondOnlyWhenUserSerialAndGenerationAllMatch) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::uint8_t> stored_gen;
    std::optional<std::uint8_t> advertised_gen;
    bool remembered;
  };
  const std::vector<Case> cases{
      {"same generation", jwt({{"user_id", "u1"}}), 1, 1, true},
      {"both absent", jwt({{"user_id", "u1"}}), std::nullopt, std::nullopt, true},
      {"re-bonded", jwt({{"user_id", "u1"}}), 1, 2, false},
      {"generation now advertised", jwt({{"user_id", "u1"}}), std::nullopt, 1, false},
      {"another user", jwt({{"user_id", "u2"}}), 1, 1, false},
      {"sub names the user", jwt({{"sub", "u1"}}), 1, 1, true},
  };
  // The Controller would take "S" in every round, so where none is sent it was the ladder that
  // decided against it, not a refusal.
  start_controller({{"bonded", true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round because a proof changes the file. The entry for serial F1000001 is
    // there to show that updating one bond leaves the others in place.
    write_bonds(render_authorized_bonds({{bond_key("u1", kSerial), {c.stored_gen}}, {bond_key("u1", 0xF1000001), {9}}}));
    cloud.script(kProofPath, {proof_answer()});
    reconnect();
    peer({{"clear", true}});
    auto method = authorize(request(c.token, c.advertised_gen));
    ASSERT_TRUE(method) << method.error();
    if (c.remembered) {
      EXPECT_EQ(*method, LinkAuthMethod::AuthorizedBond);
      EXPECT_EQ(security_traffic(), (std::vector<std::string>{"write 53"}));
    } else {
      // No "S" at all: straight to the nonce and the proof, and the entry takes the new generation.
      EXPECT_EQ(*method, LinkAuthMethod::Proof);
      EXPECT_EQ(security_traffic(), (std::vector<std::string>{"read", "write 50" + kProofHex}));
      const auto stored = load_authorized_bonds(bonds_file());
      const auto user = *token_user_id(c.token);
      ASSERT_TRUE(stored.count(bond_key(user, kSerial)));
      // In the re-bonded case the stored 1 becomes the advertised 2; for the other user a separate
      // entry appears under u2.
      EXPECT_EQ(stored.at(bond_key(user, kSerial)).bond_gen, c.advertised_gen);
      EXPECT_EQ(stored.at(bond_key("u1", 0xF1000001)).bond_gen, 9);  // other entries stay
    }
  }
}

TEST_F(LinkTest, RefusedRememberedBondFallsBackToTheProof) {
  fixtures::LogCapture capture;
  // User, serial and generation 3 all match the stored entry, so "S" is tried, but the Controller
  // no longer holds the bond and refuses it. That refusal must not end the ladder.
  start_controller({{"bonded", false}, {"bond_gen", 3}});
  write_bonds(render_authorized_bonds({{bond_key("u1", kSerial), {3}}}));
  cloud.script(kProofPath, {proof_answer()});
  auto method = authorize(request(jwt({{"user_id", "u1"}}), 3));
  ASSERT_TRUE(method) << method.error();
  EXPECT_EQ(*method, LinkAuthMethod::Proof);
  EXPECT_EQ(security_traffic(), (std::vector<std::string>{"write 53", "read", "write 50" + kProofHex}));
  const auto fallback = capture.events(
      "auth: 'S' refused (BLE error: write failed: org.bluez.Error.NotAuthorized: " + kDenied + "); falling back to a proof");
  EXPECT_EQ(fallback.size(), 1u);
}

// There are two ways onto the window path: no usable cloud project, or edge_window set although a
// project is configured. Both must leave the cloud alone.
TEST_F(LinkTest, WindowBondWithoutCloudProjectOrWhenAsked) {
  for (const bool edge_window : {false, true}) {
    SCOPED_TRACE(edge_window ? "asked" : "no project");
    fixtures::LogCapture capture;
    start_controller({{"pairing_window", true}});
    auto r = request();
    r.edge_window = edge_window;
    // A project of spaces trims to none, the same as one that was never set.
    if (!edge_window) r.storage->firebase_project_id = "  ";
    auto method = authorize(std::move(r));
    ASSERT_TRUE(method) << method.error();
    EXPECT_EQ(*method, LinkAuthMethod::WindowBond);
    EXPECT_EQ(security_traffic(), (std::vector<std::string>{"write 53"}));
    EXPECT_TRUE(cloud.requests().empty());
    // A window bond is not remembered, so a later link cannot mistake it for one authorized by the
    // cloud.
    EXPECT_FALSE(fs::exists(bonds_file()));
    EXPECT_EQ(capture.events("auth: Controller accepted 'S' on a window bond (Edge)").size(), 1u);
    EXPECT_EQ(capture.events("Controller BLE link authorized (Edge)").size(), 1u);
    // Ends this round's fake, since start_controller launches a new one with the next setup.
    fake.reset();
  }
}

TEST_F(LinkTest, ClosedWindowIsRefusedWithTheWindowBondSentence) {
  const std::string tail =
      ". Open the controller's pairing window (button or `linkopen`) and try again. A Controller whose radio is set to "
      "Sidewalk needs Vellmor Cloud to link it";
  struct Case {
    json refusal;
    std::string text;
  };
  const std::vector<Case> cases{
      // Never "stale" from a remembered bond: none is in play on the window path.
      {json{"NotAuthorized", kDenied},
       "kyz-link-error:window-closed: Controller refused the window bond: BLE error: write failed: "
       "org.bluez.Error.NotAuthorized: " + kDenied + tail},
      // A bond the controller dropped is stale whatever was remembered.
      {json{"AuthenticationFailed", "Authentication Failed"},
       "kyz-link-error:stale-bond: Controller refused the window bond: BLE error: write failed: "
       "org.bluez.Error.AuthenticationFailed: Authentication Failed" + tail},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture capture;
    start_controller({{"refusal", c.refusal}});
    // This entry matches the request in full. If the window path consulted it, the first case
    // would be coded stale-bond instead of window-closed.
    write_bonds(render_authorized_bonds({{bond_key("u1", kSerial), {1}}}));
    auto r = request();
    // Without a project the ladder goes for the window bond, and its refusal is final: the traffic
    // shows no nonce read after the "S".
    r.storage->firebase_project_id.reset();
    auto method = authorize(std::move(r));
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error(), c.text);
    EXPECT_EQ(security_traffic(), (std::vector<std::string>{"write 53"}));
    EXPECT_EQ(capture.count_containing("Controller window bond refused: BLE error: write failed: "), 1u);
    fake.reset();
  }
}

TEST_F(LinkTest, RefusalsGiveTheirSentencesAndRecordNothing) {
  struct Case {
    const char* name;
    json controller;
    std::vector<fixtures::StubAnswer> answers;
    std::string text;
  };
  // Each case fails one step further or differently. "AAEC" decodes to 00 01 02, hence "3 bytes".
  // The refused proof has only its first byte changed from a1 to ff, so it keeps its 16 bytes and
  // passes the length check, and the Controller itself has to turn it down.
  const std::vector<Case> cases{
      {"access denied", json::object(), {cloud_error("PERMISSION_DENIED", "nope")}, "kyz-link-error:access-denied: no access to this Controller"},
      {"key not provisioned", json::object(), {cloud_error("failed_precondition")},
       "kyz-link-error:key-not-provisioned: Controller key not provisioned"},
      {"cloud unavailable", json::object(), {cloud_error("UNAVAILABLE", "maintenance")}, "kyz-link-error:offline: cloud unreachable: maintenance"},
      {"server fault", json::object(), {{500, "{}", {}, false}}, "Controller authorization failed: cloud refused: HTTP 500"},
      {"short proof", json::object(), {{200, R"({"result":{"proof":"AAEC"}})", {}, false}},
       "Controller authorization failed: cloud refused: proof is 3 bytes"},
      {"proof refused", json::object(), {proof_answer("ff" + kProofHex.substr(2))},
       "Controller authorization failed: Controller refused the authorization proof: BLE error: write failed: "
       "org.bluez.Error.NotAuthorized: " + kDenied},
      {"short nonce", json{{"nonce", kNonceHex.substr(2)}}, {proof_answer()},
       "Controller authorization failed: Controller issued a 15-byte nonce, wanted 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture capture;
    start_controller(c.controller);
    cloud.script(kProofPath, c.answers);
    // The request list carries over from earlier rounds, so only the difference tells what this
    // round sent.
    const auto before = cloud.requests(kProofPath).size();
    auto method = authorize(request());
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error(), c.text);
    EXPECT_FALSE(fs::exists(bonds_file()));
    // A nonce of the wrong length stops the ladder before the cloud is asked; the other cases
    // reach it exactly once, which also rules out a retry.
    EXPECT_EQ(cloud.requests(kProofPath).size() - before, std::string(c.name) == "short nonce" ? 0u : 1u);
    EXPECT_EQ(capture.count_containing("Controller BLE authorization failed: "), 1u);
    fake.reset();
  }
}

TEST_F(LinkTest, MissingSignInSurfacesOnlyAtTheProof) {
  // No token and a token of nothing but white space are treated alike, as not signed in.
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    start_controller(json::object());
    auto method = authorize(request(token));
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error(), "Controller authorization failed: cloud refused: sign in to Vellmor Cloud to link this Controller");
    // The nonce was read first; nothing went to the cloud.
    EXPECT_EQ(security_traffic(), (std::vector<std::string>{"read"}));
    EXPECT_TRUE(cloud.requests().empty());
    fake.reset();
  }
}

TEST_F(LinkTest, TokenWithoutUserIdAuthorizesButRemembersNothing) {
  start_controller(json::object());
  // This single scripted answer serves both rounds below.
  cloud.script(kProofPath, {proof_answer()});
  // The first token has no payload to read and the second names no user. Either is still sent to
  // the cloud, which judges it; only the bond key cannot be formed.
  for (const auto& token : {std::string("opaque-token"), jwt({{"email", "a@b"}})}) {
    reconnect();
    auto method = authorize(request(token));
    ASSERT_TRUE(method) << method.error();
    EXPECT_EQ(*method, LinkAuthMethod::Proof);
  }
  // Two requests for two links: with nothing remembered, the second needs the cloud again.
  EXPECT_EQ(cloud.requests(kProofPath).size(), 2u);
  EXPECT_FALSE(fs::exists(bonds_file()));
}

TEST_F(LinkTest, DamagedBondsFileIsIgnoredAndReplaced) {
  const std::string entry = R"({"u1:F1A0B2D4":{"bond_gen":1}})";
  // Each text contains an entry that would match the request, so accepting any part of it would
  // show as AuthorizedBond. In the last one a generation of 300 under another key is enough to
  // make the good entry unusable.
  const std::vector<std::string> damaged{
      entry + std::string(70'000, ' '),             // over the size bound
      R"({"u1:F1A0B2D4":{"bond_gen":1})",           // cut short
      R"({"u1:F1A0B2D4":{"bond_gen":1},"x":{"bond_gen":300}})",
  };
  start_controller({{"bonded", true}});
  for (const auto& text : damaged) {
    write_bonds(text);
    cloud.script(kProofPath, {proof_answer()});
    reconnect();
    peer({{"clear", true}});
    auto method = authorize(request());
    ASSERT_TRUE(method) << method.error();
    // The entry in it was not trusted: a proof, though the controller would take "S".
    EXPECT_EQ(*method, LinkAuthMethod::Proof) << text.substr(0, 60);
    // The fresh file holds just the new bond; nothing is carried over from the damaged text, not
    // even the "x" entry.
    EXPECT_EQ(read_text(bonds_file()), "{\n  \"u1:F1A0B2D4\": {\n    \"bond_gen\": 1\n  }\n}");
  }
}

// By the time the bond is saved the Controller has already accepted the proof, so a failed save
// costs only the shortcut next time and must not turn into a link error.
TEST_F(LinkTest, BondThatCannotBeRecordedIsLoggedAndTheLinkStillAuthorized) {
  fixtures::LogCapture capture;
  start_controller(json::object());
  cloud.script(kProofPath, {proof_answer()});
  // A file where the data folder should be.
  fs::create_directories(data_dir().parent_path());
  // With a plain file at this path, the folder for the bonds cannot be created.
  std::ofstream(data_dir()) << "x";
  auto method = authorize(request());
  ASSERT_TRUE(method) << method.error();
  EXPECT_EQ(*method, LinkAuthMethod::Proof);
  // Counted before the second attempt below, which logs a message with the same beginning.
  EXPECT_EQ(capture.count_containing("could not record the authorized Controller bond: "), 1u);

  // No data directory at all: the same.
  reconnect();
  auto r = request();
  // The failure now comes from finding the folder rather than writing into it, and its reason is
  // passed on in the log line.
  r.settings.data_dir = []() -> expected<fs::path, std::string> {
    return make_unexpected(std::string("Cannot determine the desktop data directory"));
  };
  method = authorize(std::move(r));
  ASSERT_TRUE(method) << method.error();
  EXPECT_EQ(capture.events("could not record the authorized Controller bond: Cannot determine the desktop data directory").size(), 1u);
}

// The pairing window is open, so the Controller would accept an "S"; the empty traffic shows that
// the serial is checked before anything is sent.
TEST_F(LinkTest, SerialBeyondThirtyTwoBitsTouchesNothing) {
  start_controller({{"pairing_window", true}});
  auto r = request();
  // This is 2^32, one more than 32 bits can hold. Cut down to 32 bits it would become serial 0
  // instead of being refused.
  r.serial = 0x1'0000'0000ULL;
  auto method = authorize(std::move(r));
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error(), "Controller serial number is invalid");
  EXPECT_TRUE(security_traffic().empty());
}

// --- the claim made while pairing

class ClaimLinkTest : public LinkTest {
 protected:
  // Prepares what pairing hands to the ladder for its claim. An empty challenge means no
  // attestation can be asked for. The spaces around the token and the time zone are deliberate:
  // the sent request must not contain them.
  ClaimAttestation attestation(std::optional<std::vector<std::uint8_t>> challenge) {
    ClaimAttestation a;
    a.peripheral = peripheral;
    a.serial = kSerial;
    a.claim_challenge = std::move(challenge);
    auto client = ble::make_cloud_function_client(cloud.url("/claimKyz"), " claim-token-abc ");
    EXPECT_TRUE(client) << client.error();
    a.claim_function = std::move(*client);
    a.time_zone = " Europe/Berlin ";
    return a;
  }
  static std::vector<std::uint8_t> challenge() { return from_hex("0f91d4de0b6472990706050403020100"); }
  // The ladder as pairing runs it.
  expected<LinkAuthMethod, std::string> authorize_pairing(const ClaimAttestation& a) {
    auto r = request();
    // Only a pointer is passed, so the attestation must outlive the run. The caller keeps it and
    // reads the outcome from it afterwards.
    r.claim_attestation = &a;
    return authorize(std::move(r));
  }
};

// Follows one challenge through the whole exchange: it goes to the Controller, the answer goes to
// the claim function as claimToken, and the same answer is kept in the outcome for the caller.
TEST_F(ClaimLinkTest, ClaimsBeforeTheProofAndKeepsTheOutcome) {
  fixtures::LogCapture capture;
  start_controller({{"claim_key", "55555555555555555555555555555555"}, {"claim_flags", 2}});
  cloud.script("/claimKyz", {{200, R"({"result":{"success":true}})", {}, false}});
  cloud.script(kProofPath, {proof_answer()});
  const auto a = attestation(challenge());
  auto method = authorize_pairing(a);
  ASSERT_TRUE(method) << method.error();
  EXPECT_EQ(*method, LinkAuthMethod::Proof);

  const auto claims = peer()["claims"];
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["challenge"], "0f91d4de0b6472990706050403020100");
  const std::string answer = claims[0]["answer"];
  // 34 hex digits are 17 bytes, the length a usable attestation answer must have.
  ASSERT_EQ(answer.size(), 34u);
  const auto sent = cloud.requests("/claimKyz");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Authorization").value_or(""), "Bearer claim-token-abc");
  // The identity fields all agree with serial F1A0B2D4: the device id ends in its last four
  // digits, and devEui in its last six, in lower case.
  EXPECT_EQ(json::parse(sent[0].body), (json{{"data",
                                              {{"deviceId", "VELLMOR-KYZ-B2D4"},
                                               {"serial", "F1A0B2D4"},
                                               {"timezone", "Europe/Berlin"},
                                               {"devEui", "70b3d57ed0a0b2d4"},
                                               {"claimToken", answer}}}}));
  const auto outcome = a.outcome->read();
  EXPECT_TRUE(outcome.claimed);
  EXPECT_EQ(outcome.claim_token, answer);
  ASSERT_TRUE(outcome.identity);
  EXPECT_EQ(outcome.identity->serial, "F1A0B2D4");
  EXPECT_EQ(capture.events("Controller claimed before the proof").size(), 1u);
  // The first half of the challenge is looked for, so a shortened copy in the log would be found
  // too.
  expect_no_secret_in(capture, {answer, "0f91d4de0b647299", "claim-token-abc"});
}

// An attestation that cannot be used is no failure: no claim is sent, the outcome stays unclaimed
// and the ladder goes on to the proof.
TEST_F(ClaimLinkTest, UnusableAttestationAnswersAreSkipped) {
  struct Case {
    std::string answer_hex;
    std::size_t length;
  };
  // 32 digits are 16 bytes, one too few. Adding "04" gives the full 17, so that answer is turned
  // down for its content and not its length.
  const std::vector<Case> cases{{std::string(32, 'a'), 16}, {std::string(32, 'a') + "04", 17}};
  for (const auto& c : cases) {
    fixtures::LogCapture capture;
    start_controller({{"claim_answer", c.answer_hex}});
    cloud.script(kProofPath, {proof_answer()});
    const auto a = attestation(challenge());
    auto method = authorize_pairing(a);
    ASSERT_TRUE(method) << method.error();
    EXPECT_EQ(*method, LinkAuthMethod::Proof);
    EXPECT_TRUE(cloud.requests("/claimKyz").empty());
    EXPECT_FALSE(a.outcome->read().claimed);
    EXPECT_EQ(capture.events(fmt::format("Controller claim attestation answered {} bytes, wanted 17; the web link claims "
                                         "after the proof",
                                         c.length))
                  .size(),
              1u);
    fake.reset();
  }
}

// The same refusal from the cloud gets two sentences. While the Controller is unclaimed, the user
// is told that the claim window is needed; once it is claimed, the account simply has no access.
TEST_F(ClaimLinkTest, AccessDeniedWithoutAClaimAsksForTheClaimWindow) {
  fixtures::LogCapture capture;
  start_controller(json::object());
  cloud.script(kProofPath, {cloud_error("PERMISSION_DENIED")});
  const auto a = attestation(std::nullopt);
  auto method = authorize_pairing(a);
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error(),
            "kyz-link-error:claim-window-required: authorizeKyzBle refused and no claim attestation was available");
  EXPECT_EQ(capture.events("pairing claim: no challenge; the web link claims after the proof").size(), 1u);
  EXPECT_EQ(capture.events("Controller BLE proof refused with no claim made").size(), 1u);

  // Claimed already: the ordinary access-denied sentence.
  reconnect();
  // The attestation is const, but the outcome is reached through a pointer and can still be
  // changed. Setting it by hand stands for a claim made earlier, and the scripted denial is then
  // served once more.
  a.outcome->store(ClaimOutcome{std::nullopt, std::nullopt, true});
  method = authorize_pairing(a);
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error(), "kyz-link-error:access-denied: no access to this Controller");
}

TEST_F(ClaimLinkTest, ClaimFailuresEndTheLadderBeforeTheNonce) {
  struct Case {
    const char* name;
    json controller;
    fixtures::StubAnswer claim;
    // Puts an error in place of the claim client, as when nobody is signed in; the scripted answer
    // then plays no part.
    bool no_client;
    std::string text;
  };
  // The two 403 answers differ only in their message, and the one naming the pairing button asks
  // for the claim window. In the identity case the reported device id ends in 0001 where serial
  // F1A0B2D4 calls for B2D4, so the claim fails although the cloud is scripted to report success.
  const std::vector<Case> cases{
      {"pairing button",
       json::object(),
       {403, R"({"error":{"status":"PERMISSION_DENIED","message":"Press the Controller's pairing button"}})", {}, false},
       false,
       "kyz-link-error:claim-window-required: Press the Controller's pairing button, then try again."},
      {"refused", json::object(), {403, R"({"error":{"status":"PERMISSION_DENIED","message":"owned elsewhere"}})", {}, false},
       false, "Controller claim failed: owned elsewhere"},
      {"identity", json{{"device_id", "VELLMOR-KYZ-0001"}}, {200, R"({"result":{"success":true}})", {}, false}, false,
       "Controller claim failed: claim refused: Controller authenticated identity mismatch: selected F1A0B2D4, controller "
       "reported VELLMOR-KYZ-0001/F1A0B2D4"},
      {"no sign-in", json::object(), {200, R"({"result":{"success":true}})", {}, false}, true,
       "Controller claim failed: sign in to Vellmor Cloud to link this Controller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_controller(c.controller);
    cloud.script("/claimKyz", {c.claim});
    auto a = attestation(challenge());
    // The ladder must pass this error on as its own sentence instead of carrying on to the proof
    // without a claim.
    if (c.no_client) a.claim_function = make_unexpected(ClaimFailure{ClaimFailureKind::Refused, "sign in to Vellmor Cloud to link this Controller"});
    auto method = authorize_pairing(a);
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error(), c.text);
    EXPECT_FALSE(a.outcome->read().claimed);
    // The challenge went out; no nonce was asked for.
    EXPECT_EQ(security_traffic(), std::vector<std::string>{});
    fake.reset();
  }
}

}  // namespace controller_link_test
