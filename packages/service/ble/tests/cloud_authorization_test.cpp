#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "vellmor/ble/cloud_authorization.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::ble {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = CloudAuthorizationError::Kind;

std::string proof_of(std::size_t length, bool padded = true) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto text = crypto::encode_base64(bytes);
  if (!padded) {
    while (!text.empty() && text.back() == '=') text.pop_back();
  }
  return text;
}

TEST(CloudAnswer, Classification) {
  const std::string long_message(600, 'm');
  const struct {
    unsigned status;
    std::string content_type;
    std::string body;
    Kind kind;
    std::string text;
  } cases[] = {
      {403, "application/json", R"({"error":{"status":"permission_denied","message":"no"}})", Kind::AccessDenied,
       "no access to this Controller"},
      {400, "application/json", R"({"error":{"status":"FAILED_PRECONDITION","message":"x"}})", Kind::KeyNotProvisioned,
       "Controller key not provisioned"},
      // The error form wins over a success status.
      {200, "application/json", R"({"error":{"status":"UNAVAILABLE","message":"try later"}})", Kind::Unreachable,
       "cloud unreachable: try later"},
      {504, "application/json", R"({"error":{"status":"DEADLINE_EXCEEDED","message":"slow"}})", Kind::Unreachable,
       "cloud unreachable: slow"},
      {500, "text/plain", "Internal Server Error", Kind::Refused, "cloud refused: HTTP 500: not JSON"},
      {200, "application/json", R"({"result":{}})", Kind::Refused, "cloud refused: answer carried no proof"},
      {200, "application/json", R"({"result":{"proof":"!!!!"}})", Kind::Refused, "cloud refused: answer carried no proof"},
      {200, "application/json", R"({"result":"yes"})", Kind::Refused, "cloud refused: answer carried no proof"},
      {200, "application/json", R"({"result":{"proof":")" + proof_of(15) + R"("}})", Kind::Refused,
       "cloud refused: proof is 15 bytes"},
      {200, "application/json", R"([1,2])", Kind::Refused, "cloud refused: answer carried no proof"},
      {502, "application/json", R"("bad gateway")", Kind::Refused, "cloud refused: HTTP 502"},
      {404, "application/json", R"({"other":1})", Kind::Refused, "cloud refused: HTTP 404"},
      {400, "application/json", R"({"error":{"message":"bad nonce"}})", Kind::Refused, "cloud refused: : bad nonce"},
      {400, "application/json", R"({"error":"broken"})", Kind::Refused, "cloud refused: : "},
      {400, "application/json", R"({"error":{"status":"invalid_argument","message":")" + long_message + R"("}})",
       Kind::Refused, "cloud refused: INVALID_ARGUMENT: " + std::string(512, 'm')},
  };
  for (const auto& c : cases) {
    auto r = classify_cloud_answer(c.status, c.content_type, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    EXPECT_EQ(r.error().to_string(), c.text) << c.body;
  }
}

TEST(CloudAnswer, ProofWithOrWithoutPadding) {
  for (bool padded : {true, false}) {
    auto r = classify_cloud_answer(200, "application/json; charset=utf-8",
                                   R"({"result":{"proof":")" + proof_of(16, padded) + R"("}})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)[0], 0xA0);
    EXPECT_EQ((*r)[15], 0xAF);
  }
  // A Latin-1 body is read in its own character set.
  auto latin = classify_cloud_answer(400, "application/json; charset=ISO-8859-1",
                                     "{\"error\":{\"status\":\"ABORTED\",\"message\":\"Gew\xE4" "chshaus\"}}");
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().text(), "ABORTED: Gew\xC3\xA4" "chshaus");
}

TEST(CloudAuthError, DisplayTexts) {
  EXPECT_EQ(ControllerAuthError::ble(BleError::scan_timeout()).to_string(), "BLE scan timeout");
  EXPECT_EQ(ControllerAuthError::nonce_length(8).to_string(), "Controller issued a 8-byte nonce, wanted 16");
  EXPECT_EQ(ControllerAuthError::cloud(CloudAuthorizationError::access_denied()).to_string(), "no access to this Controller");
  EXPECT_EQ(ControllerAuthError::proof_refused(BleError::ble("write failed: x")).to_string(),
            "Controller refused the authorization proof: BLE error: write failed: x");
  EXPECT_EQ(ControllerAuthError::claim({ClaimError::Kind::NoClaimPossible, {}}).to_string(),
            "Press the Controller's pairing button, then try again.");
  EXPECT_EQ(ControllerAuthError::claim({ClaimError::Kind::Refused, "used"}).to_string(), "claim refused: used");
  EXPECT_EQ(ControllerAuthError::claim({ClaimError::Kind::Unreachable, "dns"}).to_string(), "cloud unreachable: dns");
  EXPECT_EQ(ControllerAuthError::window_bond_refused(BleError::ble("no")).to_string(),
            "Controller refused the window bond: BLE error: no");
}

TEST(CloudFunctionUrl, PatternsBeforeTheUrl) {
  EXPECT_EQ(cloud_function_url("vellmor-prod", "europe-west3", authorize_function_name).value(),
            "https://europe-west3-vellmor-prod.cloudfunctions.net/authorizeKyzBle");
  EXPECT_EQ(cloud_function_url("vellmor-prod", " ", authorize_function_name).value(),
            "https://us-central1-vellmor-prod.cloudfunctions.net/authorizeKyzBle");
  EXPECT_EQ(cloud_function_url("vellmor-prod", "", "syncUpload", "functions.test").value(),
            "https://us-central1-vellmor-prod.functions.test/syncUpload");
  for (const char* project : {"short", "Vellmor-prod", "vellmor-prod-", "1vellmor", "vellmor.evil.com/x", "vellmor@prod",
                              "a-very-long-project-identifier-x"}) {
    EXPECT_FALSE(cloud_function_url(project, "us-central1", authorize_function_name)) << project;
  }
  for (const char* region : {"us-central", "us_central1", "evil.com#1", "us--central1", "-us1", "US-CENTRAL1"}) {
    EXPECT_FALSE(cloud_function_url("vellmor-prod", region, authorize_function_name)) << region;
  }
  EXPECT_TRUE(check_function_url("https://us-central1-x.cloudfunctions.net/authorizeKyzBle"));
  EXPECT_TRUE(check_function_url("http://127.0.0.1:8080/authorizeKyzBle"));
  EXPECT_TRUE(check_function_url("http://localhost:8080/authorizeKyzBle"));
  EXPECT_FALSE(check_function_url("http://example.com/authorizeKyzBle"));
  // Named like a loopback address, but a host anywhere.
  EXPECT_FALSE(check_function_url("http://127.evil.example/authorizeKyzBle"));
  EXPECT_FALSE(check_function_url("ftp://127.0.0.1/authorizeKyzBle"));
  EXPECT_FALSE(check_function_url("https://user:secret@example.com/authorizeKyzBle"));
  EXPECT_FALSE(make_cloud_function_client("http://example.com/f", "token"));
}

class CloudRequestTest : public ::testing::Test {
 protected:
  void serve(const json& answers) {
    std::ofstream(dir.path() / "answers.json") << answers.dump();
    port = fixtures::pick_free_port();
    auto stub = fixtures::ServiceProcess::start(
        {"/usr/bin/python3",
         {VELLMOR_CLOUD_STUB, std::to_string(port),
          (dir.path() / "answers.json").string(), (dir.path() / "requests.log").string()},
         {}});
    ASSERT_TRUE(stub) << stub.error();
    server = std::move(*stub);
    ASSERT_TRUE(server->wait_for_output("READY", 10s)) << server->err();
  }
  CloudFunctionClient client(const std::string& path, std::string_view token = "  token-123 \n",
                             std::chrono::milliseconds timeout = 10s) {
    auto c = make_cloud_function_client("http://127.0.0.1:" + std::to_string(port) + path, token, timeout);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream log(dir.path() / "requests.log");
    for (std::string line; std::getline(log, line);) out.push_back(json::parse(line));
    return out;
  }
  expected<AuthorizationProof, CloudAuthorizationError> authorize(const CloudFunctionClient& c) {
    ControllerNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    return io.run(authorize_controller_via_cloud(c, "4041216052", nonce));
  }

  testing::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<fixtures::ServiceProcess> server;
  fixtures::IoThreads io{2};
};

TEST_F(CloudRequestTest, SendsTheSerialAndNonceAndReturnsTheProof) {
  serve({{"/authorizeKyzBle",
          {{"status", 200}, {"content_type", "application/json"}, {"body", R"({"result":{"proof":")" + proof_of(16) + R"("}})"}}}});
  auto proof = authorize(client("/authorizeKyzBle"));
  ASSERT_TRUE(proof) << proof.error().to_string();
  EXPECT_EQ((*proof)[3], 0xA3);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer token-123");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["body"], R"({"data":{"serial":"4041216052","nonce":"AAECAwQFBgcICQoLDA0ODw=="}})");
}

TEST_F(CloudRequestTest, TransportFailuresAreUnreachable) {
  serve({{"/slow", {{"status", 200}, {"delay", 3}, {"body", "{}"}}},
         {"/huge", {{"status", 200}, {"content_type", "application/json"}, {"body", std::string(70 * 1024, ' ') + "{}"}}}});
  const auto begin = std::chrono::steady_clock::now();
  // The product's bound is 10 s; the same client with 1 s shows the same outcome sooner.
  auto slow = authorize(client("/slow", "t", 1s));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), Kind::Unreachable);
  EXPECT_EQ(slow.error().to_string().rfind("cloud unreachable: ", 0), 0u);
  EXPECT_NE(slow.error().text().find("timed out"), std::string::npos) << slow.error().text();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);

  auto huge = authorize(client("/huge"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), Kind::Unreachable);
}

}  // namespace
}  // namespace vellmor::ble
