/*
 * Runs a LocalGateway against a real database and checks its HTTP replies together with the rows
 * they leave behind. The gateway is started once for the suite and its tables are emptied before
 * each test, so tests share the process and the schema but no rows. Requests mostly go through
 * call, which sends the service key, while sql bypasses the HTTP routes to prepare rows and to
 * read back what was stored. Tests that need differing keys build their own HttpCall.
 */
#include "vellmor/sitedb_gateway/local_gateway.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::sitedb_gateway {
namespace {

// The gateway is started with this key, and call sends it by default as both apikey and bearer
// token.
constexpr const char* kKey = "service-key-for-tests";

class GatewayTest : public testing::Test {
 protected:
  // If the start fails, gateway_ stays null, and the check in SetUp then fails each test before
  // anything dereferences it. release hands ownership to the raw pointer.
  static void SetUpTestSuite() {
    auto started = LocalGateway::start("sitedb_gateway_test", kKey);
    ASSERT_TRUE(started) << started.error();
    gateway_ = started->release();
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, so this also holds after a failed start.
    delete gateway_;
    gateway_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    // Naming the tables in one statement with CASCADE lets them be emptied despite foreign keys,
    // and also empties tables that refer to them.
    ASSERT_TRUE(gateway_->sql("TRUNCATE kyz_devices, edge_local_devices, kyz_telemetry, kyz_command_queue, "
                              "edge_sensor_links, edge_profiles, users, organizations, auth.users CASCADE"));
  }

  // A body brings the JSON Content-Type with it. A key given by the test replaces both the apikey
  // and the bearer token. A transport failure is recorded and yields a default reply, so the test
  // goes on to its own checks.
  static fixtures::HttpReply call(std::string method, std::string target, std::optional<std::string> body = {},
                                  std::vector<std::string> headers = {}, std::string key = kKey) {
    fixtures::HttpCall c;
    c.method = std::move(method);
    c.url = gateway_->url() + target;
    c.headers = {"apikey: " + key, "Authorization: Bearer " + key};
    if (body) c.headers.push_back("Content-Type: application/json");
    for (auto& h : headers) c.headers.push_back(std::move(h));
    c.body = std::move(body);
    auto reply = fixtures::http_call(c);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : fixtures::HttpReply{};
  }
  // Returns the result as text, with booleans as "t". A failing statement is recorded as a test
  // failure and gives an empty string.
  static std::string sql(std::string_view statement) {
    auto out = gateway_->sql(statement);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : "";
  }
  // The values are pasted into the SQL, so they must not contain a single quote.
  static void add_device(std::string_view id, std::string_view serial, std::string_view eui) {
    sql("INSERT INTO kyz_devices (device_id, serial, lora_dev_eui) VALUES ('" + std::string(id) + "', '" +
        std::string(serial) + "', '" + std::string(eui) + "')");
  }

  // Static because googletest builds a new fixture object for each test, while the gateway has to
  // last for the suite.
  static LocalGateway* gateway_;
};
LocalGateway* GatewayTest::gateway_ = nullptr;

TEST_F(GatewayTest, FiltersSelectExactlyTheMatchingRows) {
  add_device("F1000001", "F1000001", "0200000000000001");
  add_device("F1000002", "F1000002", "0200000000000002");
  add_device("F1000003", "F1000003", "0200000000000003");
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  };
  // %28, %2C and %29 are an encoded parenthesis, comma and parenthesis, so the or filter is tried
  // both encoded and plain. In the third case the group matches devices 1 and 2, and the added
  // device_id condition leaves 2. The quoted case decodes to x' OR '1'='1, which must be compared
  // as one odd serial and match nothing.
  const Case cases[] = {
      {"/rest/v1/kyz_devices?select=device_id&serial=eq.F1000002", {"F1000002"}},
      {"/rest/v1/kyz_devices?select=device_id&or=%28device_id.eq.F1000001%2Clora_dev_eui.eq.0200000000000003%29",
       {"F1000001", "F1000003"}},
      {"/rest/v1/kyz_devices?select=device_id&or=(serial.eq.F1000001,serial.eq.F1000002)&device_id=eq.F1000002",
       {"F1000002"}},
      // A value is only ever a value.
      {"/rest/v1/kyz_devices?select=device_id&serial=eq.x%27%20OR%20%271%27%3D%271", {}},
      {"/rest/v1/kyz_devices?select=device_id&serial=eq.", {}},
  };
  for (const auto& c : cases) {
    auto reply = call("GET", c.target);
    ASSERT_EQ(reply.status, 200) << c.target << ": " << reply.body;
    std::vector<std::string> ids;
    for (const auto& row : nlohmann::json::parse(reply.body)) {
      // One key in each row shows that select narrowed the columns, not just the rows.
      EXPECT_EQ(row.size(), 1u) << c.target;
      ids.push_back(row.at("device_id").get<std::string>());
    }
    // No order was asked for, so the database may return the rows in any order. The expected ids
    // are therefore listed in ascending order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.target;
  }
}

// A filter that was dropped instead of refused would return or change more rows than the caller
// meant, so each of these has to fail outright.
TEST_F(GatewayTest, RequestsItCannotReadAreRefusedNotWidened) {
  add_device("F1000001", "F1000001", "0200000000000001");
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    long status;
  };
  // The 400 cases include a value without an operator, an operator other than eq, an or without
  // parentheses, a broken percent escape and a PATCH without a filter. In the two-row insert the
  // second row lacks serial, so the key sets differ. Names of tables and functions that are not
  // known give 404, and a method that tables do not answer gives 405.
  const Case cases[] = {
      {"GET", "/rest/v1/kyz_devices?serial=F1000001", {}, 400},
      {"GET", "/rest/v1/kyz_devices?serial=like.F1*", {}, 400},
      {"GET", "/rest/v1/kyz_devices?no_such_column=eq.1", {}, 400},
      {"GET", "/rest/v1/kyz_devices?select=device_id,nope", {}, 400},
      {"GET", "/rest/v1/kyz_devices?or=(device_id.eq.F1000001,bogus.eq.1)", {}, 400},
      {"GET", "/rest/v1/kyz_devices?or=device_id.eq.F1000001", {}, 400},
      {"GET", "/rest/v1/kyz_devices?serial=eq.%zz", {}, 400},
      {"GET", "/rest/v1/no_such_table", {}, 404},
      {"GET", "/rest/v1/kyz_devices%22%3B", {}, 404},
      {"POST", "/rest/v1/rpc/no_such_function", std::string("{}"), 404},
      {"POST", "/rest/v1/rpc/kyz_claim_wired_command", std::string(R"({"p_device_id":"F1","p_bogus":1})"), 400},
      {"PATCH", "/rest/v1/kyz_devices", std::string(R"({"mode":"wired"})"), 400},
      {"PATCH", "/rest/v1/kyz_devices?device_id=eq.F1000001", std::string(R"({"nope":"x"})"), 400},
      {"POST", "/rest/v1/kyz_devices", std::string(R"({"device_id":"A","serial":"A","extra":1})"), 400},
      {"POST", "/rest/v1/kyz_devices?on_conflict=nope", std::string(R"({"device_id":"A","serial":"A"})"), 400},
      {"POST", "/rest/v1/kyz_devices", std::string(R"([{"device_id":"A","serial":"A"},{"device_id":"B"}])"), 400},
      {"POST", "/rest/v1/kyz_devices", std::string("{not json"), 400},
      {"DELETE", "/rest/v1/kyz_devices?device_id=eq.F1000001", {}, 405},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
  }
  // Still one device and no mode: none of the refused inserts added a row, and neither PATCH wrote
  // "wired".
  EXPECT_EQ(sql("SELECT count(*) || ' ' || coalesce(max(mode), '-') FROM kyz_devices"), "1 -");
}

TEST_F(GatewayTest, KeysAreRequiredOnEveryRoute) {
  EXPECT_EQ(call("GET", "/rest/v1/kyz_devices", {}, {}, "wrong").status, 401);
  // The apikey without a bearer token is not enough; the reverse is tried next, on another route.
  fixtures::HttpCall only_apikey;
  only_apikey.url = gateway_->url() + "/rest/v1/kyz_devices";
  only_apikey.headers = {std::string("apikey: ") + kKey};
  auto reply = fixtures::http_call(only_apikey);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  fixtures::HttpCall no_key;
  no_key.url = gateway_->url() + "/auth/v1/user";
  no_key.headers = {"Authorization: Bearer whatever"};
  reply = fixtures::http_call(no_key);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
}

TEST_F(GatewayTest, InsertsAnswerConflictsAndResolutions) {
  // All later requests in this test collide with this row on device_id.
  const std::string row = R"({"device_id":"F1000001","serial":"F1000001","lora_dev_eui":"0200000000000001","mode":"unknown"})";
  auto first = call("POST", "/rest/v1/kyz_devices", row, {"Prefer: return=representation"});
  ASSERT_EQ(first.status, 201) << first.body;
  const auto rows = nlohmann::json::parse(first.body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["mode"], "unknown");
  // org_id was not in the body. A representation returns the whole stored row, including columns
  // the insert did not name.
  EXPECT_TRUE(rows[0]["org_id"].is_null());

  // Without a resolution the unique violation reaches the caller as 409.
  EXPECT_EQ(call("POST", "/rest/v1/kyz_devices", row).status, 409);

  // Leaves out lora_dev_eui on purpose, so that the merge below can show what happens to a column
  // that is not named.
  const std::string changed = R"({"device_id":"F1000001","serial":"F1000001","mode":"wired"})";
  auto ignored = call("POST", "/rest/v1/kyz_devices?on_conflict=device_id", changed,
                      {"Prefer: return=minimal,resolution=ignore-duplicates"});
  // The status is 201 although nothing was inserted, so the stored mode has to be read to see that
  // the row was kept.
  EXPECT_EQ(ignored.status, 201);
  EXPECT_EQ(sql("SELECT mode FROM kyz_devices"), "unknown");
  // The two Prefer fields are in the opposite order from the request before; both orders must be
  // understood.
  auto merged = call("POST", "/rest/v1/kyz_devices?on_conflict=device_id", changed,
                     {"Prefer: resolution=merge-duplicates,return=minimal"});
  EXPECT_EQ(merged.status, 201);
  EXPECT_EQ(merged.body, "");
  // Merged columns change; columns the row did not name keep their values.
  EXPECT_EQ(sql("SELECT mode || ' ' || lora_dev_eui FROM kyz_devices"), "wired 0200000000000001");
}

// The document has no lora_session_id, so that part of the conflict key is NULL. A plain unique
// index in Postgres treats NULLs as distinct and would store the second copy, so this passes only
// if the table's index counts them as equal.
TEST_F(GatewayTest, TelemetryWithoutSessionIsStoredOnce) {
  const std::string doc = R"({"board_temp_c":null,"channels":[],"device_id":"F1000001","faults":[],"harness_ids":[],)"
                          R"("mode":"unknown","rail":{"ac_present":false},"raw_payload":{"points":{}},)"
                          R"("schedule_active":false,"seq":42,"transport":"modbus","ts":"2026-12-15T12:00:00.250Z"})";
  // The same document is sent twice, and the repeat must also answer 201, as a sender that retries
  // would see it.
  for (int i = 0; i < 2; ++i) {
    auto reply = call("POST", "/rest/v1/kyz_telemetry?on_conflict=device_id%2Ctransport%2Cseq%2Clora_session_id", doc,
                      {"Prefer: return=minimal,resolution=ignore-duplicates"});
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  // Grouping by rail allows it beside the count; two equal copies would show up as 2. The nested
  // object is read back to show that it was stored as JSON and not as quoted text.
  EXPECT_EQ(sql("SELECT count(*) || ' ' || (rail->>'ac_present') FROM kyz_telemetry GROUP BY rail"), "1 false");
}

TEST_F(GatewayTest, PatchChangesOnlyTheFilteredRow) {
  add_device("F1000001", "F1000001", "0200000000000001");
  add_device("F1000002", "F1000002", "0200000000000002");
  auto reply = call("PATCH", "/rest/v1/kyz_devices?device_id=eq.F1000002",
                    std::string(R"({"last_seen":"2026-12-15T12:00:00Z","wired_link_seen_at":"2026-12-15T12:00:00Z"})"),
                    {"Prefer: return=minimal"});
  EXPECT_EQ(reply.status, 204) << reply.body;
  // 1797336000 is 2026-12-15T12:00:00Z in seconds since 1970. The dash stands for a last_seen that
  // is still NULL, so the first device was not touched.
  EXPECT_EQ(sql("SELECT string_agg(device_id || '=' || coalesce(extract(epoch FROM last_seen)::bigint::text, '-'), ' ' "
                "ORDER BY device_id) FROM kyz_devices"),
            "F1000001=- F1000002=1797336000");
}

// Follows one command through its life: queued by SQL, claimed under a lease, then completed with
// the token that the claim returned.
TEST_F(GatewayTest, CommandFunctionsLeaseAndComplete) {
  sql("INSERT INTO kyz_command_queue (device_id, command) VALUES ('F1000001', '{\"type\":\"set_output\"}')");
  auto claim = call("POST", "/rest/v1/rpc/kyz_claim_wired_command",
                    std::string(R"({"p_device_id":"F1000001","p_lease_seconds":60})"));
  ASSERT_EQ(claim.status, 200) << claim.body;
  const auto rows = nlohmann::json::parse(claim.body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["device_id"], "F1000001");
  // The command comes back as a nested object that can be indexed directly, not as a string
  // holding JSON.
  EXPECT_EQ(rows[0]["command"]["type"], "set_output");
  // The id is passed back unchanged as p_id below, so its type is settled first.
  ASSERT_TRUE(rows[0]["id"].is_string());
  const std::string token = rows[0]["lease_token"].get<std::string>();
  // Leased: a second claim finds nothing.
  auto again = call("POST", "/rest/v1/rpc/kyz_claim_wired_command",
                    std::string(R"({"p_device_id":"F1000001","p_lease_seconds":60})"));
  // A set function without rows answers an empty array and not null.
  EXPECT_EQ(again.body, "[]");

  // The nested pairs make a JSON object, and so does the value of p_result. One call thus covers a
  // text, a null and a JSON argument.
  nlohmann::json completion{{"p_device_id", "F1000001"}, {"p_id", rows[0]["id"]}, {"p_last_error", nullptr},
                            {"p_lease_token", "stale"}, {"p_result", {{"ok", true}}}, {"p_status", "ack"}};
  // A wrong lease token is no HTTP error: the function returns no row, and the command stays open
  // for the real token.
  EXPECT_EQ(call("POST", "/rest/v1/rpc/kyz_complete_wired_command", completion.dump()).body, "[]");
  completion["p_lease_token"] = token;
  auto done = call("POST", "/rest/v1/rpc/kyz_complete_wired_command", completion.dump());
  EXPECT_EQ(done.status, 200);
  // Comparing parsed values ignores the whitespace Postgres puts into its JSON. The result has the
  // single column status and must still arrive as an object in an array.
  EXPECT_EQ(nlohmann::json::parse(done.body), nlohmann::json::parse(R"([{"status":"ack"}])"));
  EXPECT_EQ(sql("SELECT status || ' ' || (result->>'ok') FROM kyz_command_queue"), "ack true");
}

TEST_F(GatewayTest, SensorLinkFunctionAnswersOneObject) {
  const std::string alice = sql("INSERT INTO auth.users (email) VALUES ('a@example.org') RETURNING id");
  const std::string bob = sql("INSERT INTO auth.users (email) VALUES ('b@example.org') RETURNING id");
  // Links the same sensor for the given user and returns the reply, which is one object and not an
  // array. The serial number is larger than a signed 32-bit integer can hold, so it also checks
  // that big numbers pass unchanged.
  auto link = [&](const std::string& user) {
    auto reply = call("POST", "/rest/v1/rpc/edge_link_sensor_to_user",
                      nlohmann::json{{"p_name", nullptr}, {"p_serial_number", 2684355560}, {"p_user_id", user}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  };
  // Alice exists in auth.users but has no profile yet, and the function goes by the profile.
  EXPECT_EQ(link(alice)["status"], "no_user");
  sql("INSERT INTO edge_profiles (user_id) VALUES ('" + alice + "'), ('" + bob + "')");
  const auto linked = link(alice);
  EXPECT_EQ(linked["status"], "linked");
  EXPECT_EQ(linked["owner_user_id"], alice);
  // Linking again by the owner gives the same answer, so a repeated request does no harm, while
  // another user is told of the conflict in the status field with HTTP 200.
  EXPECT_EQ(link(alice)["status"], "linked");
  EXPECT_EQ(link(bob)["status"], "owned_by_other");
}

TEST_F(GatewayTest, CurrentUserFollowsTheSessionTable) {
  const std::string id = sql("INSERT INTO auth.users (email) VALUES ('a@example.org') RETURNING id");
  sql("SELECT auth.issue_session('" + id + "', 'live-token', interval '1 hour')");
  // A negative interval makes a session that has already expired, so the test need not wait.
  sql("SELECT auth.issue_session('" + id + "', 'old-token', interval '-1 second')");
  // The stored column must not hold the token's own bytes.
  EXPECT_EQ(sql("SELECT count(*) FROM auth.sessions WHERE token_sha256 = convert_to('live-token', 'UTF8')"), "0");
  // The service key goes in the apikey field and the session token in the bearer field. call
  // cannot do this, since it puts one key in both.
  auto user = [&](const std::string& token) {
    fixtures::HttpCall c;
    c.url = gateway_->url() + "/auth/v1/user";
    c.headers = {std::string("apikey: ") + kKey, "Authorization: Bearer " + token};
    auto reply = fixtures::http_call(c);
    EXPECT_TRUE(reply);
    return reply ? *reply : fixtures::HttpReply{};
  };
  auto live = user("live-token");
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(nlohmann::json::parse(live.body)["id"], id);
  EXPECT_EQ(nlohmann::json::parse(live.body)["email"], "a@example.org");
  // An expired session is told apart from an unknown one: 403 against 401. The service key is no
  // session either and gets 401.
  EXPECT_EQ(user("old-token").status, 403);
  EXPECT_EQ(user("unknown").status, 401);
  EXPECT_EQ(user(kKey).status, 401);
}

TEST_F(GatewayTest, AdminUsersAreCreatedOnceListedInPagesAndUpdated) {
  EXPECT_EQ(call("GET", "/auth/v1/admin/users", {}, {}, "wrong").status, 401);
  // The apikey alone does not give the administration routes.
  fixtures::HttpCall anon;
  anon.url = gateway_->url() + "/auth/v1/admin/users";
  anon.headers = {std::string("apikey: ") + kKey, "Authorization: Bearer someone"};
  auto refused = fixtures::http_call(anon);
  ASSERT_TRUE(refused);
  // 403 and not 401: the apikey is right, but the bearer token is not the service key.
  EXPECT_EQ(refused->status, 403);

  std::vector<std::string> ids;
  // Three users, so that pages of two leave one over. Their ids are kept in the order of creation
  // for the checks below.
  for (int i = 0; i < 3; ++i) {
    auto created = call("POST", "/auth/v1/admin/users",
                        R"({"email":"u)" + std::to_string(i) + R"(@edge.test","password":"pw","email_confirm":true,)"
                        R"("user_metadata":{"must_change_password":true}})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto record = nlohmann::json::parse(created.body);
    EXPECT_EQ(record["email"], "u" + std::to_string(i) + "@edge.test");
    EXPECT_EQ(record["user_metadata"]["must_change_password"], true);
    ids.push_back(record["id"].get<std::string>());
  }
  // The same address in other case is the same user.
  auto twice = call("POST", "/auth/v1/admin/users", R"({"email":"U1@Edge.test","password":"x"})");
  // The refusal also matters for the pages that follow, which count on exactly three users.
  EXPECT_EQ(twice.status, 422) << twice.body;

  // Three users at two a page make pages of two, one and none. A page past the end is an empty
  // list and not an error.
  auto page1 = nlohmann::json::parse(call("GET", "/auth/v1/admin/users?page=1&per_page=2").body);
  auto page2 = nlohmann::json::parse(call("GET", "/auth/v1/admin/users?page=2&per_page=2").body);
  auto page3 = nlohmann::json::parse(call("GET", "/auth/v1/admin/users?page=3&per_page=2").body);
  ASSERT_EQ(page1["users"].size(), 2U);
  ASSERT_EQ(page2["users"].size(), 1U);
  EXPECT_EQ(page3["users"], nlohmann::json::array());
  // The list runs in order of creation, so the first user opens page 1 and the third opens page 2.
  EXPECT_EQ(page1["users"][0]["id"], ids[0]);
  EXPECT_EQ(page2["users"][0]["id"], ids[2]);
  // Pages count from 1, per_page has an upper bound below 1001, and a parameter may be given once.
  for (const char* bad : {"page=0", "per_page=1001", "page=x", "page=1&page=2"}) {
    EXPECT_EQ(call("GET", std::string("/auth/v1/admin/users?") + bad).status, 400) << bad;
  }

  auto updated = call("PUT", "/auth/v1/admin/users/" + ids[1], R"({"password":"new","user_metadata":{"must_change_password":false}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(nlohmann::json::parse(updated.body)["user_metadata"]["must_change_password"], false);
  // Looks at the stored hash itself, since the reply's metadata would not show whether the
  // password changed.
  EXPECT_EQ(sql("SELECT password_sha256 = sha256('new'::bytea) FROM auth.users WHERE id = '" + ids[1] + "'"), "t");
  // The id decodes to text that is no UUID. It must count as a user that does not exist instead of
  // surfacing as a database error.
  EXPECT_EQ(call("PUT", "/auth/v1/admin/users/not-a-uuid%27%20OR%20%271%27%3D%271", R"({"password":"x"})").status, 404);
}

TEST_F(GatewayTest, SelectsAreOrderedAndLimited) {
  // Inserted as b, a, c but dated a, b, c, so the order of insertion cannot pass for a sorted
  // result.
  sql("INSERT INTO organizations (name, created_by, created_at) VALUES "
      "('b', '00000000-0000-4000-8000-000000000001', '2026-01-02'), "
      "('a', '00000000-0000-4000-8000-000000000001', '2026-01-01'), "
      "('c', '00000000-0000-4000-8000-000000000002', '2026-01-03')");
  // Joins the names in the order received, so one string shows both order and count. A failed
  // reply is read as an empty list, to keep the parser from throwing on it.
  auto rows = [](std::string query) {
    auto reply = call("GET", "/rest/v1/organizations?" + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    std::string names;
    for (const auto& row : nlohmann::json::parse(reply.status == 200 ? reply.body : "[]")) names += row["name"].get<std::string>();
    return names;
  };
  EXPECT_EQ(rows("select=name&order=created_at.asc"), "abc");
  // Descending gives c, b, a, and the limit keeps "cb". Cutting before sorting could not be relied
  // on to keep the newest two.
  EXPECT_EQ(rows("select=name&order=created_at.desc&limit=2"), "cb");
  // The filter leaves a and b, and the limit then keeps the older one.
  EXPECT_EQ(rows("created_by=eq.00000000-0000-4000-8000-000000000001&select=name&order=created_at.asc&limit=1"), "a");
  // An unknown column, an unknown direction, a signed number and a repeated limit, each refused
  // instead of ignored.
  for (const char* bad : {"order=nope.asc", "order=name.up", "limit=-1", "limit=1&limit=2"}) {
    EXPECT_EQ(call("GET", std::string("/rest/v1/organizations?") + bad).status, 400) << bad;
  }
  // A limit means nothing to an insert, so it is refused before the row is read.
  EXPECT_EQ(call("POST", "/rest/v1/organizations?limit=1", R"({"name":"d"})").status, 400);
}

}  // namespace
}  // namespace vellmor::sitedb_gateway
