#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ns_standin.hpp"
#include "vellmor/edge_lorawan/chirpstack_client.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge {
namespace chirpstack_client_test {

using namespace std::chrono_literals;

constexpr const char* kToken = testing::kStandinToken;

// The connections the stand-in has accepted on 127.0.0.1:port, from /proc/net/tcp.
int connections_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the column headings, which the pattern below would not match.
  std::getline(table, line);
  int count = 0;
  char local[16];
  unsigned local_port = 0;
  unsigned state = 0;
  while (std::getline(table, line)) {
    if (std::sscanf(line.c_str(), "%*d: %8s:%4x %*8s:%*4x %2x", local, &local_port, &state) == 3 &&
        std::string(local) == "0100007F" && static_cast<int>(local_port) == port && state == 1) {
      ++count;
    }
  }
  return count;
}

class ChirpStackClientTest : public testing::StandinSuite {
 protected:
  // Short limits keep a failing test from stalling the suite. Tests that expect a time-out lower
  // one of them further.
  static ChannelOptions quick() {
    ChannelOptions options;
    options.connect_timeout = 2s;
    options.call_timeout = 2s;
    return options;
  }
};

TEST_F(ChirpStackClientTest, EveryCallCarriesTheBearerToken) {
  standin_->set_state({{"tenants", {{{"id", "t-1"}, {"name", "site"}}}}});
  // Capturing must begin before connect, because connect writes the log line checked at the end.
  fixtures::LogCapture logs;
  auto client = ChirpStackClient::connect(standin_->url(), kToken, quick());
  ASSERT_TRUE(client) << client.error().message;
  const auto tenants = client->list_tenants(1);
  ASSERT_TRUE(tenants) << tenants.error().message;
  ASSERT_EQ(tenants->size(), 1u);
  EXPECT_EQ(tenants->front().id, "t-1");
  EXPECT_EQ(tenants->front().name, "site");

  const auto calls = standin_->calls();
  // One recorded call means that connect itself sent no request; the listing is the only one.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/api.TenantService/List");
  EXPECT_EQ(calls[0]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[0]["request"]["limit"], 1);
  EXPECT_EQ(logs.events("using ChirpStack API key auth at " + standin_->url()).size(), 1u);
  // The token must not appear in any captured log line, even though the line about API key auth is
  // written.
  EXPECT_EQ(logs.count_containing(kToken), 0u);
}

// gRPC may let channels to the same address share one connection, so this checks that two clients
// with equal settings still hold two.
TEST_F(ChirpStackClientTest, EachClientOwnsItsConnection) {
  standin_->set_state({{"tenants", {{{"id", "t-1"}}}}});
  // The clients of earlier tests may take a moment to close theirs.
  for (int i = 0; i < 100 && connections_to(standin_->grpc_port()) != 0; ++i) std::this_thread::sleep_for(20ms);
  // The wait above lasts at most 100 rounds of 20 ms, about 2 s. Starting from zero is what lets
  // the final count of 2 be credited to these two clients.
  ASSERT_EQ(connections_to(standin_->grpc_port()), 0);
  auto first = ChirpStackClient::connect(standin_->url(), kToken, quick());
  auto second = ChirpStackClient::connect(standin_->url(), kToken, quick());
  ASSERT_TRUE(first && second);
  // Both clients make a call before the count, so each has an established connection by then.
  ASSERT_TRUE(first->list_tenants(1));
  ASSERT_TRUE(second->list_tenants(1));
  EXPECT_EQ(connections_to(standin_->grpc_port()), 2);
}

// Connecting does not check the token with the server, so connect succeeds and the refusal arrives
// with the first call.
TEST_F(ChirpStackClientTest, AWrongTokenComesBackAsTheServersRefusal) {
  auto client = ChirpStackClient::connect(standin_->url(), "other-token", quick());
  ASSERT_TRUE(client) << client.error().message;
  const auto tenants = client->list_tenants(1);
  ASSERT_FALSE(tenants);
  EXPECT_EQ(tenants.error().code, 16);  // UNAUTHENTICATED
  EXPECT_EQ(tenants.error().message, "authorization token is missing or invalid");
}

TEST_F(ChirpStackClientTest, ATokenThatCannotGoIntoMetadataFailsBeforeAnyCall) {
  // The samples cover a newline, a tab, non-ASCII UTF-8 bytes and a control character, none of
  // which fits in a gRPC text metadata value.
  for (const char* token : {"line\nbreak", "tab\there", "caf\xc3\xa9", "nul\x01"}) {
    auto client = ChirpStackClient::connect(standin_->url(), token, quick());
    ASSERT_FALSE(client) << token;
    EXPECT_EQ(client.error().kind, ConnectErrorKind::InvalidToken);
    // The error must not quote the rejected token, since error messages end up in logs and
    // replies.
    EXPECT_EQ(client.error().message.find(token), std::string::npos);
  }
  EXPECT_TRUE(standin_->calls().empty());
}

TEST_F(ChirpStackClientTest, PlainHttpGoesOnlyToLoopbackOrTheComposeHost) {
  const auto started = std::chrono::steady_clock::now();
  auto remote = ChirpStackClient::connect("http://ns.example.org:8080", kToken, quick());
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind, ConnectErrorKind::PlaintextHost);
  EXPECT_NE(remote.error().message.find("ns.example.org"), std::string::npos);
  // Refused locally, without trying to connect.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // The compose host is allowed in plain text; here it does not resolve, so the connect fails.
  auto options = quick();
  options.connect_timeout = 300ms;
  // The option is in lower case and the URL in mixed case, so this also checks that the host
  // comparison ignores case. Unreachable instead of PlaintextHost shows that the plain-text rule
  // let the host through.
  options.plaintext_host = "chirpstack";
  auto compose = ChirpStackClient::connect("http://ChirpStack:8080", kToken, options);
  ASSERT_FALSE(compose);
  EXPECT_EQ(compose.error().kind, ConnectErrorKind::Unreachable);
}

TEST_F(ChirpStackClientTest, HttpsNeverFallsBackToPlainText) {
  auto options = quick();
  options.connect_timeout = 500ms;
  const auto url = "https://127.0.0.1:" + std::to_string(standin_->grpc_port());
  auto client = ChirpStackClient::connect(url, kToken, options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ConnectErrorKind::Unreachable);
  EXPECT_TRUE(standin_->calls().empty());
}

// The space makes the host invalid. Comparing the whole message pins both the URL as the caller
// wrote it and the stated reason.
TEST_F(ChirpStackClientTest, AnInvalidUrlRepeatsTheUrlUnchanged) {
  auto client = ChirpStackClient::connect("http://chirp stack:8080", kToken, quick());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ConnectErrorKind::InvalidUrl);
  EXPECT_EQ(client.error().message,
            "invalid ChirpStack URL http://chirp stack:8080: the host holds a character not allowed in a host name");
}

TEST_F(ChirpStackClientTest, NothingListeningIsUnreachableWithinTheConnectTimeout) {
  const auto port = fixtures::pick_free_port();
  const auto url = "http://127.0.0.1:" + std::to_string(port);
  auto options = quick();
  options.connect_timeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  auto client = ChirpStackClient::connect(url, kToken, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ConnectErrorKind::Unreachable);
  // rfind with position 0 tests for a prefix; the rest of the message is the transport's own
  // reason and is left open.
  EXPECT_EQ(client.error().message.rfind("cannot reach ChirpStack at " + url + ": ", 0), 0u) << client.error().message;
  // A closed loopback port refuses at once, so the lower bound shows that the client keeps trying
  // until its 500 ms limit. The 100 ms of slack allows for timer differences, and the 5 s ceiling
  // for a slow machine.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ChirpStackClientTest, AnUnansweredCallTimesOutAndTheClientStaysUsable) {
  standin_->set_state({{"tenants", {{{"id", "t-1"}}}}});
  auto options = quick();
  options.call_timeout = 300ms;
  auto client = ChirpStackClient::connect(standin_->url(), kToken, options);
  ASSERT_TRUE(client) << client.error().message;
  // Only the next List goes unanswered, so the second list_tenants below gets a normal reply on
  // the same client.
  standin_->hang_next("/api.TenantService/List");
  const auto started = std::chrono::steady_clock::now();
  const auto first = client->list_tenants(1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, kRpcDeadlineExceeded);
  // The bounds bracket the 300 ms call limit: not giving up early, yet well short of hanging.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  const auto second = client->list_tenants(1);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->size(), 1u);
}

TEST_F(ChirpStackClientTest, ActivationAnswersWithAndWithoutAnActivation) {
  // Device 1 has an activation, device 2 exists without one, and device 3, queried last, is not in
  // the state at all.
  standin_->set_state({{"devices", {{"70b3d57ed0000001", {{"devEui", "70b3d57ed0000001"}}},
                                    {"70b3d57ed0000002", {{"devEui", "70b3d57ed0000002"}}}}},
                       {"activations", {{"70b3d57ed0000001", {{"dev_addr", "01ab23cd"}}}}}});
  auto client = ChirpStackClient::connect(standin_->url(), kToken, quick());
  ASSERT_TRUE(client) << client.error().message;
  const auto joined = client->get_activation("70b3d57ed0000001");
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->dev_addr, std::optional<std::string>("01ab23cd"));
  const auto waiting = client->get_activation("70b3d57ed0000002");
  ASSERT_TRUE(waiting) << waiting.error().message;
  // A known device that has not joined is a successful answer with no address, unlike the unknown
  // device below, which is an error. query_join_state relies on telling these two apart from other
  // failures.
  EXPECT_EQ(waiting->dev_addr, std::nullopt);
  const auto unknown = client->get_activation("70b3d57ed0000003");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, kRpcNotFound);
}

TEST_F(ChirpStackClientTest, TheAdministratorSignsInWithoutAuthorizationAndCreatesAKeyWithItsJwt) {
  // An empty token is accepted by connect, since signing in is how a first token is obtained.
  auto client = ChirpStackClient::connect(standin_->url(), "", quick());
  ASSERT_TRUE(client) << client.error().message;
  const auto jwt = client->login("admin", "admin");
  ASSERT_TRUE(jwt) << to_string(jwt.error());
  ASSERT_FALSE(jwt->empty());
  const auto key = client->create_api_key(ApiKeySpec{"vellmor-edge", true, "", false}, *jwt);
  ASSERT_TRUE(key) << to_string(key.error());
  EXPECT_FALSE(key->token.empty());

  const auto calls = standin_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "/api.InternalService/Login");
  EXPECT_EQ(calls[0]["authorization"], nullptr);
  EXPECT_EQ(calls[0]["request"], nlohmann::json({{"email", "admin"}, {"password", "admin"}}));
  EXPECT_EQ(calls[1]["method"], "/api.InternalService/CreateApiKey");
  EXPECT_EQ(calls[1]["authorization"], "Bearer " + *jwt);
  const auto keys = standin_->state()["api_keys"];
  ASSERT_EQ(keys.size(), 1u);
  // The id and token handed to the caller must be the ones the server stored, or the key could not
  // be used or found later.
  EXPECT_EQ(keys[0]["id"], key->id);
  EXPECT_EQ(keys[0]["token"], key->token);

  // The new key is the client's token from now on.
  auto keyed = ChirpStackClient::connect(standin_->url(), key->token, quick());
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->list_tenants(1));
}

TEST_F(ChirpStackClientTest, SignInAndKeyCreationRefusalsComeBackAsStatuses) {
  auto client = ChirpStackClient::connect(standin_->url(), "", quick());
  ASSERT_TRUE(client) << client.error().message;
  const auto wrong = client->login("admin", "nimda");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(to_string(wrong.error()), "UNAUTHENTICATED: invalid username or password");
  const auto forged = client->create_api_key(ApiKeySpec{"vellmor-edge", true, "", false}, "not-a-session");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().code, 16);
  // Both refusals so far came from the server, so two calls are on record. The count must still be
  // 2 after the malformed JWT below.
  EXPECT_EQ(standin_->calls().size(), 2u);
  // A jwt that metadata cannot carry is refused before any call.
  const auto broken = client->create_api_key(ApiKeySpec{"vellmor-edge", true, "", false}, "a\nb");
  ASSERT_FALSE(broken);
  // Code 3 is INVALID_ARGUMENT, here produced by the client itself.
  EXPECT_EQ(broken.error().code, 3);
  EXPECT_EQ(standin_->calls().size(), 2u);
}

TEST(RpcStatusText, NamesTheCodeBeforeTheMessage) {
  // An empty message leaves out the colon, as with 14 giving just "UNAVAILABLE". Codes outside the
  // gRPC range of 0 to 16 are printed as numbers, including negative ones.
  const std::pair<RpcStatus, std::string> cases[] = {
      {{16, "bad password"}, "UNAUTHENTICATED: bad password"},
      {{14, ""}, "UNAVAILABLE"},
      {{0, "done"}, "OK: done"},
      {{42, "odd"}, "code 42: odd"},
      {{-1, "odd"}, "code -1: odd"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(to_string(status), text);
}

TEST_F(ChirpStackClientTest, PlainHttpToAnyHostWhenTheCallerSaysSo) {
  auto options = quick();
  options.connect_timeout = 300ms;
  // Lifts the rule that refused ns.example.org with PlaintextHost in the earlier test, so a remote
  // host now gets as far as a connection attempt and fails as Unreachable.
  options.plaintext_any_host = true;
  // 192.0.2.1 (TEST-NET-1) never answers: refused only by the time-out, not the plain-text rule.
  auto remote = ChirpStackClient::connect("http://192.0.2.1:8080", "", options);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind, ConnectErrorKind::Unreachable);
}

}  // namespace chirpstack_client_test
}  // namespace vellmor::edge
