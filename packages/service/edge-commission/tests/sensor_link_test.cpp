/*
 * Links one sensor to a signed-in account and checks the result, the error text, the HTTP status
 * and the log event. A link takes two steps: the user's token is looked up to get a user id, then
 * that id and the serial number go to a database function under the service key. The first test
 * runs both steps against the local gateway and its tables; the others use a StubGateway to see
 * the exact requests or to force odd answers.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "site_gateway_fixture.hpp"
#include "stub_gateway.hpp"
#include "vellmor/edge_commission/sensor_link.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge {
namespace {

using testing::StubGateway;

// 2701132776 in decimal, as the SQL query and request bodies below write it. It lies above
// 2147483647, so a signed 32-bit step on the way would change it.
constexpr std::int64_t kSerial = 0xA10003E8;

// Inside vellmor::edge, testing names the project's own namespace, not GoogleTest's. Tests that
// only talk to a stub still need the gateway started here, since the inherited SetUp fails without
// it.
class SensorLinkTest : public testing::SiteGatewayTest {
 protected:
  static void SetUpTestSuite() { start_gateway("edge_commission_sensor_link"); }

  // A user with a session token, and a profile unless told otherwise.
  std::string add_user(const std::string& token, bool profile = true, const char* lifetime = "1 hour") {
    // The token is pasted into the SQL text unescaped, so it must not hold a single quote.
    const std::string id = sql("INSERT INTO auth.users (email) VALUES ('" + token + "@example.org') RETURNING id");
    // A negative lifetime such as -1 minute gives a session that has already run out.
    sql("SELECT auth.issue_session('" + id + "', '" + token + "', interval '" + lifetime + "')");
    if (profile) sql("INSERT INTO edge_profiles (user_id, organization_id) VALUES ('" + id + "', NULL)");
    return id;
  }

  // Runs the link coroutine to its end. An omitted name is sent as null, an empty one as an empty
  // string.
  expected<std::string, InventoryError> link(const SiteDatabaseSettings& at, std::string_view token,
                                             std::optional<std::string> name = std::nullopt) {
    return run(link_sensor_to_user(at, token, kSerial, std::move(name)));
  }
};

TEST_F(SensorLinkTest, LinksThroughTheGateway) {
  fixtures::LogCapture logs;
  const std::string alice = add_user("alice-token");
  // The blanks and the newline around the token are trimmed before the lookup.
  auto linked = link(settings(), "  alice-token \n", "Bench 3");
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_EQ(*linked, alice);
  EXPECT_EQ(sql("SELECT owner_user_id::text || ' ' || name FROM edge_sensor_links WHERE serial_number = 2701132776"),
            alice + " Bench 3");
  const auto events = logs.events("sensor linked to Edge account");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["fields"]["serial_number"], kSerial);
  EXPECT_EQ(events[0]["fields"]["user_id"], alice);
  // The profile was added with a NULL organization; the field is then left out instead of being
  // logged as null.
  EXPECT_FALSE(events[0]["fields"].contains("organization_id"));

  // Each user fails for a different reason: alice already owns the sensor bob asks for, carol has
  // no profile row and old-token has run out. The never issued nobody-token gets the same answer
  // as an expired one.
  add_user("bob-token");
  add_user("carol-token", false);
  add_user("old-token", true, "-1 minute");
  struct Case {
    const char* token;
    std::string want;
    unsigned status;
  };
  const Case cases[] = {
      {"bob-token", "Controller inventory identity conflict: sensor A10003E8 is linked to another account on this Edge Server", 409},
      {"carol-token", "Edge session rejected: the signed-in account has no profile on this Edge Server", 401},
      {"old-token", "Edge session rejected: the Edge session has expired; sign in again", 401},
      {"nobody-token", "Edge session rejected: the Edge session has expired; sign in again", 401},
  };
  for (const auto& c : cases) {
    auto got = link(settings(), c.token);
    ASSERT_FALSE(got) << c.token;
    EXPECT_EQ(got.error().to_string(), c.want) << c.token;
    EXPECT_EQ(got.error().http_status_code(), c.status) << c.token;
  }
  // Only alice's link exists; the four refused attempts added no row.
  EXPECT_EQ(sql("SELECT count(*) FROM edge_sensor_links"), "1");
}

TEST_F(SensorLinkTest, RequestsCarryTheUserTokenThenTheServiceKey) {
  StubGateway stub([](const http::Request& request, std::size_t) {
    if (request.method == "GET") return StubGateway::json(200, R"({"id":"user-7","email":null})");
    return StubGateway::json(200, R"({"status":"linked","organization_id":"org-1"})");
  });
  fixtures::LogCapture logs;
  ASSERT_EQ(link(settings_for(stub.url()), "tok.en"), "user-7");
  ASSERT_EQ(link(settings_for(stub.url()), "tok.en", ""), "user-7");
  const auto requests = stub.requests();
  // Two links of two requests each: 0 and 2 are the user lookups, 1 and 3 the link calls.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/auth/v1/user");
  // The lookup sends the service key as apikey but the user's token as bearer, so it answers for
  // that user. The link call then switches the bearer to the service key.
  EXPECT_EQ(requests[0].headers.get("apikey"), "stub-key");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer tok.en");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/rest/v1/rpc/edge_link_sensor_to_user");
  EXPECT_EQ(requests[1].headers.get("authorization"), "Bearer stub-key");
  EXPECT_EQ(requests[1].headers.get("content-type"), "application/json");
  // The bodies can be compared as text because their keys come out in alphabetical order.
  EXPECT_EQ(requests[1].body, R"({"p_name":null,"p_serial_number":2701132776,"p_user_id":"user-7"})");
  EXPECT_EQ(requests[3].body, R"({"p_name":"","p_serial_number":2701132776,"p_user_id":"user-7"})");
  EXPECT_EQ(logs.events("sensor linked to Edge account").at(0)["fields"]["organization_id"], "org-1");
}

TEST_F(SensorLinkTest, TokensThatCannotBeASessionSendNothing) {
  // A token that got past the check would meet this 500 and fail with another error than the 401
  // expected below.
  StubGateway stub([](const http::Request&, std::size_t) { return StubGateway::json(500, "unexpected"); });
  // Empty, blank, split by inner whitespace (the non-ASCII no-break space included), and one byte
  // over the limit of 8192.
  for (const std::string& token : {std::string(""), std::string("   "), std::string("two parts"),
                                   std::string("tab\tinside"), std::string("nbsp\u00A0inside"), std::string(8193, 't')}) {
    auto got = link(settings_for(stub.url()), token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Edge session rejected: a signed-in Edge session is required to link a sensor");
    EXPECT_EQ(got.error().http_status_code(), 401u);
  }
  EXPECT_TRUE(stub.requests().empty());
  // The longest token is sent.
  auto longest = link(settings_for(stub.url()), std::string(8192, 't'));
  ASSERT_FALSE(longest);
  // The stub's 500 comes back as HttpStatus, so this token did pass the check. The single request
  // shows that no link call follows a failed lookup.
  EXPECT_EQ(longest.error().kind, InventoryError::Kind::HttpStatus);
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(SensorLinkTest, AnswersThatFailTheLink) {
  // Longer than the 512 bytes an error quotes, so the "user 500" case shows the cut.
  const std::string long_body(700, 'e');
  struct Case {
    const char* name;
    // In the order of the requests: the user lookup first, then the link call.
    std::vector<http::Response> answers;
    std::string want;
    unsigned status;
  };
  const auto user = StubGateway::json(200, R"({"id":"u-1"})");
  // A 403 on the lookup refuses the user's session and becomes 401, while a 401 on the link call
  // concerns the service key and becomes 502. A missing id fails in the reader, a blank one only
  // after it.
  const Case cases[] = {
      {"user 403", {StubGateway::json(403, "{}")}, "Edge session rejected: the Edge session has expired; sign in again", 401},
      {"user 500", {StubGateway::json(500, long_body)}, "Supabase inventory returned HTTP 500: " + long_body.substr(0, 512), 502},
      {"user without id", {StubGateway::json(200, R"({"id":"   "})")},
       "Supabase did not confirm the Controller inventory write: GoTrue returned a user without an id", 502},
      {"user unreadable", {StubGateway::json(200, R"({"email":"a@example.org"})")},
       "Supabase inventory request failed: invalid user response: missing field 'id'", 502},
      {"link 401", {user, StubGateway::json(401, "no")}, "Supabase inventory returned HTTP 401: no", 502},
      {"link in capitals", {user, StubGateway::json(200, R"({"status":"LINKED"})")},
       "Supabase did not confirm the Controller inventory write: edge_link_sensor_to_user returned an unknown status "
       "'LINKED'",
       502},
      {"link as array", {user, StubGateway::json(200, R"([{"status":"linked"}])")},
       "Supabase inventory request failed: invalid link response: expected a link result as a JSON object", 502},
  };
  for (const auto& c : cases) {
    // A new stub for each case restarts the index at 0; a request beyond the listed answers gets
    // 599.
    StubGateway stub([&](const http::Request&, std::size_t index) {
      return index < c.answers.size() ? c.answers[index] : http::Response(599);
    });
    auto got = link(settings_for(stub.url()), "token");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    EXPECT_EQ(got.error().http_status_code(), c.status) << c.name;
    // One answer means the link stopped after the lookup, two that it reached the link call; a
    // retry would raise the count.
    EXPECT_EQ(stub.requests().size(), c.answers.size()) << c.name;
  }
}

}  // namespace
}  // namespace vellmor::edge
