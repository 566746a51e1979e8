#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ns_standin.hpp"
#include "site_gateway_fixture.hpp"
#include "vellmor/edge_commission/routes.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// In decimal this is 2701132776, the form used in the SQL below. It does not fit a signed 32-bit
// integer, so the tests also cover the wider type.
constexpr std::int64_t kSensorSerial = 0xA10003E8;
constexpr const char* kSensorEui = "70b3d57ed00003e8";
// The serial and the DevEUI below belong together: the handler derives F1F1A2B3 from this DevEUI
// and refuses a controller whose serial differs.
constexpr std::int64_t kControllerSerial = 0xF1F1A2B3;
constexpr const char* kControllerEui = "70b3d57ed0f1a2b3";
constexpr const char* kAppKey = "00112233445566778899aabbccddeeff";
constexpr const char* kNotConfigured =
    "ChirpStack is not configured. Set [chirpstack] api_url and api_token in the daemon config (use the Edge "
    "dashboard to set the token).";
// Commission refusals add this hint to a DevEUI error. The join-status route returns the same
// error without it.
constexpr const char* kSuffix = ". Supply the factory DevEUI read over BLE; do not invent one";

// The site database and the network server are both real peers: the gateway over PostgreSQL
// and the Node stand-in on the server's published API.
class CommissionRouteTest : public testing::SiteGatewayTest {
 protected:
  // Both peers are shared by all tests of the suite, so isolation comes from reset_peers and not
  // from fresh processes.
  static void SetUpTestSuite() {
    start_gateway("edge_commission_routes");
    standin_ = testing::NsStandin::start(testing::kStandinToken);
  }
  static void TearDownTestSuite() {
    standin_.reset();
    SiteGatewayTest::TearDownTestSuite();
  }
  void SetUp() override {
    SiteGatewayTest::SetUp();
    ASSERT_NE(standin_, nullptr);
    reset_peers();
  }

  void reset_peers() {
    sql("TRUNCATE kyz_devices, edge_local_devices, edge_sensor_links, edge_profiles, auth.users CASCADE");
    standin_->reset();
    standin_->set_state({{"tenants", {{{"id", "t-1"}}}},
                         {"applications", {{{"id", "app-1"}, {"tenant_id", "t-1"}}}},
                         {"device_profiles", {{{"id", "dp-us"}, {"tenant_id", "t-1"}, {"name", "Soil US915"}, {"region", 2}}}}});
  }

  // Returns a new value on each call, so a test can blank a token or drop a peer without affecting
  // others. The short timeouts limit how long a stuck call can hold up the suite.
  static CommissionSettings configured() {
    NetworkServerSettings ns{standin_->url(), testing::kStandinToken, {}};
    ns.channel.connect_timeout = 2s;
    ns.channel.call_timeout = 2s;
    return CommissionSettings{ns, settings()};
  }

  // Carries no app key, so a commission with this request generates one.
  static CommissionRequest sensor() {
    CommissionRequest request;
    request.serial_number = kSensorSerial;
    request.dev_eui = kSensorEui;
    return request;
  }
  // Supplies its own app key, so the reply must not contain one.
  static CommissionRequest controller() {
    CommissionRequest request;
    request.serial_number = kControllerSerial;
    request.dev_eui = kControllerEui;
    request.app_key = kAppKey;
    return request;
  }

  // Creates an account with a one-hour session under the given token and returns its id. With
  // profile false the session is valid but the account has no edge_profiles row, which is the case
  // that linking refuses.
  std::string add_user(const std::string& token, bool profile = true) {
    const std::string id = sql("INSERT INTO auth.users (email) VALUES ('" + token + "@example.org') RETURNING id");
    sql("SELECT auth.issue_session('" + id + "', '" + token + "', interval '1 hour')");
    if (profile) sql("INSERT INTO edge_profiles (user_id, organization_id) VALUES ('" + id + "', NULL)");
    return id;
  }

  // Runs the coroutine to its end and converts the result as the route would, so tests see the
  // status and body together.
  RouteReply commission(CommissionSettings at, CommissionRequest request) {
    return commission_reply(run(commission_device_handler(std::move(at), std::move(request))));
  }
  RouteReply join_status(CommissionSettings at, std::string dev_eui) {
    return join_status_reply(run(lora_join_status(std::move(at), std::move(dev_eui))));
  }

  static inline std::unique_ptr<testing::NsStandin> standin_;
};

// A network-server address where nothing answers.
NetworkServerSettings unreachable() {
  NetworkServerSettings ns{"http://127.0.0.1:1", testing::kStandinToken, {}};
  ns.channel.connect_timeout = 1s;
  ns.channel.call_timeout = 1s;
  return ns;
}

// An ApiError answer: the status and {"error": text}, the text exact or (prefix) its start.
void expect_error(const RouteReply& reply, unsigned status, const std::string& error, bool prefix) {
  EXPECT_EQ(reply.status, status);
  const json body = json::parse(reply.body);
  // ASSERT returns only from this helper, so the calling loop goes on to its next case.
  ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << reply.body;
  const auto text = body["error"].get<std::string>();
  if (prefix) {
    // With position 0, rfind can match only at the start, so this is a prefix test that does not
    // search the rest.
    EXPECT_EQ(text.rfind(error, 0), 0u) << text;
  } else {
    EXPECT_EQ(text, error);
  }
}

// Each row breaks one or more conditions of a request that would otherwise succeed. Rows with
// several faults fix the order of the checks, since only the first fault is reported.
TEST_F(CommissionRouteTest, EveryRefusalHasItsStatusAndText) {
  struct Case {
    const char* what;
    std::function<void(CommissionSettings&, CommissionRequest&)> setup;
    unsigned status;
    std::string error;
    bool prefix = false;     // `error` is the start of the text
    int inventory_rows = 0;  // rows in kyz_devices afterwards
  };
  const auto no_ns = [](CommissionSettings& s) { s.network_server.reset(); };
  // The first row has serial 0, a bad DevEUI and no network server, yet the serial text wins. A
  // bad DevEUI in turn comes before the missing server. The 33-bit serial 4294967296 gives 503
  // without a server and 400 with one, so the 32-bit limit is checked after the server settings.
  const Case cases[] = {
      {"serial 0 before a bad DevEUI",
       [&](auto& s, auto& r) { no_ns(s); r.serial_number = 0; r.dev_eui = "xyz"; }, 400,
       "serial_number must be greater than 0"},
      {"negative serial", [](auto&, auto& r) { r.serial_number = -7; }, 400, "serial_number must be greater than 0"},
      {"15-digit DevEUI", [](auto&, auto& r) { r.dev_eui = "70b3d57ed00003e"; }, 400,
       std::string("dev_eui must be 16 hex characters (got 15)") + kSuffix},
      {"DevEUI with a g", [](auto&, auto& r) { r.dev_eui = "70b3d57ed00003eg"; }, 400,
       std::string("dev_eui must be hexadecimal") + kSuffix},
      {"bad DevEUI without network server", [&](auto& s, auto& r) { no_ns(s); r.dev_eui = "12"; }, 400,
       std::string("dev_eui must be 16 hex characters (got 2)") + kSuffix},
      {"31-digit app key", [](auto&, auto& r) { r.app_key = " 00112233445566778899aabbccddeef "; }, 400,
       "app_key must be 32 hex characters (got 31)"},
      {"app key not hex", [](auto&, auto& r) { r.app_key = "zz112233445566778899aabbccddeeff"; }, 400,
       "app_key must be hexadecimal"},
      {"no network server", [&](auto& s, auto&) { no_ns(s); }, 503, kNotConfigured},
      {"blank token", [](auto& s, auto&) { s.network_server->api_token = " \t"; }, 503, kNotConfigured},
      {"blank url", [](auto& s, auto&) { s.network_server->api_url = ""; }, 503, kNotConfigured},
      {"33-bit serial without network server",
       [&](auto& s, auto& r) { no_ns(s); r.serial_number = 4294967296; }, 503, kNotConfigured},
      {"33-bit serial", [](auto&, auto& r) { r.serial_number = 4294967296; }, 400,
       "serial_number must fit an unsigned 32-bit value"},
      {"controller with another profile",
       [&](auto&, auto& r) { r = controller(); r.device_profile_name = "  Soil US915 "; }, 400,
       "Controller serial F1F1A2B3 requires device_profile_name 'Vellmor Kyz Controller (Class C)' (got 'Soil US915')"},
      {"sensor with the controller profile",
       [](auto&, auto& r) { r.device_profile_name = " Vellmor Kyz Controller (Class C) "; }, 400,
       "device_profile_name 'Vellmor Kyz Controller (Class C)' is reserved for F1 Controller serials"},
      {"controller without site database",
       [&](auto& s, auto& r) { r = controller(); s.site_database.reset(); }, 503,
       "Controller factory inventory is not configured. Set [storage] supabase_url and supabase_service_role_key in "
       "the daemon config."},
      {"controller whose DevEUI does not match",
       [&](auto&, auto& r) { r = controller(); r.serial_number = 0xF1F1A2B4; }, 400,
       "invalid Controller inventory identity: Controller serial F1F1A2B4 does not match DevEUI 70b3d57ed0f1a2b3 "
       "(expected F1F1A2B3)"},
      {"controller held under another DevEUI",
       [&](auto&, auto& r) {
         // The inventory already holds this controller's id and serial under another DevEUI. The
         // handler must report the conflict and leave that row alone, hence the count of 1
         // afterwards.
         r = controller();
         sql("INSERT INTO kyz_devices (device_id, serial, lora_dev_eui) VALUES ('F1F1A2B3', 'F1F1A2B3', "
             "'0300000000f1a2b3')");
       },
       409, "Controller inventory identity conflict: F1F1A2B3 / F1F1A2B3 already maps to DevEUI 0300000000f1a2b3",
       false, 1},
      {"controller, site database down",
       [&](auto& s, auto& r) { r = controller(); s.site_database = settings_for("http://127.0.0.1:1"); }, 502,
       "Supabase inventory request failed: ", true},
      {"controller with a link token",
       [&](auto&, auto& r) { r = controller(); r.link_access_token = "alice-token"; }, 400,
       "link_access_token applies to sensors; Controllers link through pair_kyz_controller", false, 1},
      {"sensor link without site database",
       [](auto& s, auto& r) { s.site_database.reset(); r.link_access_token = "alice-token"; }, 503,
       "This Edge Server cannot link sensors: set [storage] supabase_url and supabase_service_role_key in the daemon "
       "config."},
      {"sensor link, unknown session", [](auto&, auto& r) { r.link_access_token = "nobody"; }, 401,
       "Edge session rejected: the Edge session has expired; sign in again"},
      {"sensor link, no profile",
       [&](auto&, auto& r) { add_user("carol-token", false); r.link_access_token = "carol-token"; }, 401,
       "Edge session rejected: the signed-in account has no profile on this Edge Server"},
      {"sensor linked to someone else",
       [&](auto&, auto& r) {
         // Another user must own the sensor first, so the setup runs a complete commission with
         // that user's token. The request under test then uses a second account.
         add_user("bob-token");
         // An ASSERT in this lambda leaves only the lambda. The case would still run, and would
         // fail on its own expectations.
         ASSERT_EQ(commission_reply(run(commission_device_handler(configured(), [&] {
                     auto first = sensor();
                     first.link_access_token = "bob-token";
                     return first;
                   }()))).status, 202u);
         add_user("alice-token");
         r.link_access_token = "alice-token";
       },
       409, "Controller inventory identity conflict: sensor A10003E8 is linked to another account on this Edge Server"},
      {"named profile missing for a sensor", [](auto&, auto& r) { r.device_profile_name = "Greenhouse EU868"; }, 502,
       "device profile 'Greenhouse EU868' not found"},
      {"network server refuses the tenant list",
       [&](auto&, auto&) { standin_->fail_next("/api.TenantService/List", 14, "tenant store offline"); }, 502,
       "ChirpStack target resolution failed: list tenants failed: tenant store offline"},
      {"network server down", [](auto& s, auto&) { s.network_server = unreachable(); }, 502,
       "ChirpStack connection failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows leave accounts, links and inventory behind, so each one starts from the same state. The
    // reset has to come before setup, which may add its own rows.
    reset_peers();
    CommissionSettings at = configured();
    CommissionRequest request = sensor();
    c.setup(at, request);
    // Both snapshots are taken after setup, because the row with the sensor linked to someone else
    // has already commissioned a device by then. Comparing with zero would fail there.
    const std::string local_before = sql("SELECT count(*) FROM edge_local_devices");
    const auto devices_before = standin_->state()["devices"];
    expect_error(commission(at, request), c.status, c.error, c.prefix);
    // A refused commission writes no local record and provisions nothing.
    EXPECT_EQ(sql("SELECT count(*) FROM edge_local_devices"), local_before);
    EXPECT_EQ(standin_->state()["devices"], devices_before);
    // This is an absolute count, as the reset emptied the table. It is 1 for the conflicting row
    // and for the controller with a link token, which is registered before the token is refused.
    EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices"), std::to_string(c.inventory_rows));
  }
}

// The inputs are deliberately untidy, to show what each destination receives after normalizing.
TEST_F(CommissionRouteTest, CommissionsASensorEndToEnd) {
  const std::string alice = add_user("alice-token");
  CommissionRequest request = sensor();
  request.dev_eui = " 70-B3-D5-7E-D0-00-03-E8 ";
  request.app_key = "   ";  // blank: a key is generated
  // Surrounding spaces are trimmed before the token is sent, so the session is still found.
  request.link_access_token = " alice-token ";
  // The trailing space is dropped for the network server's device name but kept in the sensor link
  // row, as the checks below show.
  request.name = "Bench 3 ";
  const RouteReply reply = commission(configured(), request);
  ASSERT_EQ(reply.status, 202u) << reply.body;

  const json body = json::parse(reply.body);
  // The parsed object sorts its keys, so this list proves which keys exist but not their order.
  // The order is checked on the raw text afterwards.
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_key", "application_id", "chirpstack_provisioned", "dev_eui",
                                            "device_profile_id", "join_eui", "keys_already_present", "keys_created",
                                            "keys_rotated", "linked_user_id", "serial_number"}));
  // The declared order, the generated key last.
  EXPECT_EQ(reply.body.find("\"serial_number\""), 1u);
  EXPECT_LT(reply.body.find("\"linked_user_id\""), reply.body.find("\"app_key\""));
  EXPECT_EQ(body["serial_number"], kSensorSerial);
  EXPECT_EQ(body["dev_eui"], kSensorEui);
  EXPECT_EQ(body["application_id"], "app-1");
  EXPECT_EQ(body["device_profile_id"], "dp-us");
  EXPECT_EQ(body["chirpstack_provisioned"], true);
  EXPECT_EQ(body["keys_created"], true);
  EXPECT_EQ(body["keys_already_present"], false);
  EXPECT_EQ(body["keys_rotated"], false);
  EXPECT_EQ(body["join_eui"], "70b3d57e00000000");
  EXPECT_EQ(body["linked_user_id"], alice);
  const auto app_key = body["app_key"].get<std::string>();
  // A generated key is random, so only its form can be fixed: 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(app_key, std::regex("[0-9a-f]{32}"))) << app_key;

  // The key the device was given is the one answered.
  const json state = standin_->state();
  EXPECT_EQ(state["devices"][kSensorEui]["name"], "Bench 3");
  EXPECT_EQ(state["keys"][kSensorEui]["nwkKey"], app_key);
  EXPECT_EQ(sql("SELECT owner_user_id::text || '|' || name FROM edge_sensor_links WHERE serial_number = 2701132776"),
            alice + "|Bench 3 ");
  // A sensor's local record refers to it by decimal serial, while a controller's uses the
  // hexadecimal inventory id. The user whose token made the link is stored as added_by.
  EXPECT_EQ(sql("SELECT kind || ' ' || device_ref || ' ' || added_by::text FROM edge_local_devices WHERE "
                "dev_eui = '70b3d57ed00003e8'"),
            "sensor 2701132776 " + alice);

  // Another commission generates another key.
  reset_peers();
  // This request has neither token nor name. The link is therefore null, and the device name is
  // built from the serial: A10003E8 gives vm-A10003E8.
  const RouteReply again = commission(configured(), sensor());
  ASSERT_EQ(again.status, 202u) << again.body;
  const json second = json::parse(again.body);
  EXPECT_NE(second["app_key"], app_key);
  EXPECT_EQ(second["linked_user_id"], nullptr);
  EXPECT_EQ(standin_->state()["devices"][kSensorEui]["name"], "vm-A10003E8");
}

// Shows that a controller brings its own device profile and inventory row into being, and that a
// repeat creates neither again.
TEST_F(CommissionRouteTest, CommissionsAControllerEndToEnd) {
  // The state set here has no device profiles, so the single profile found later must have been
  // created by the commission.
  standin_->set_state({{"tenants", {{{"id", "t-1"}}}}, {"applications", {{{"id", "app-1"}, {"tenant_id", "t-1"}}}}});
  CommissionRequest request = controller();
  request.name = "Greenhouse 2";  // a controller is always named by its inventory id
  // A blank token counts as none. A real one would make the handler refuse the controller with
  // 400.
  request.link_access_token = "  ";
  const RouteReply reply = commission(configured(), request);
  ASSERT_EQ(reply.status, 202u) << reply.body;
  const json body = json::parse(reply.body);
  EXPECT_FALSE(body.contains("app_key"));  // supplied, not generated
  // These are the eleven keys of a sensor reply with a generated key, less app_key.
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(body["serial_number"], kControllerSerial);
  EXPECT_EQ(body["linked_user_id"], nullptr);

  const json state = standin_->state();
  ASSERT_EQ(state["device_profiles"].size(), 1u);
  const auto& profile = state["device_profiles"][0];
  EXPECT_EQ(profile["name"], "Vellmor Kyz Controller (Class C)");
  EXPECT_EQ(profile["supportsClassC"], true);
  // The reply and the device must both refer to the profile that was just created, whose id is not
  // known beforehand.
  EXPECT_EQ(body["device_profile_id"], profile["id"]);
  EXPECT_EQ(state["devices"][kControllerEui]["name"], "F1F1A2B3");
  EXPECT_EQ(state["devices"][kControllerEui]["deviceProfileId"], profile["id"]);
  EXPECT_EQ(state["keys"][kControllerEui]["nwkKey"], kAppKey);
  EXPECT_EQ(sql("SELECT device_id || ' ' || lora_dev_eui FROM kyz_devices"), "F1F1A2B3 70b3d57ed0f1a2b3");
  // In SQL, joining text with NULL gives NULL, so the empty added_by is replaced by a dash to keep
  // the rest of the row visible.
  EXPECT_EQ(sql("SELECT kind || ' ' || device_ref || ' ' || coalesce(added_by::text, '-') FROM "
                "edge_local_devices"),
            "controller F1F1A2B3 -");

  // With the profile named explicitly, a second run finds everything in place.
  request.device_profile_name = "Vellmor Kyz Controller (Class C)";
  request.link_access_token.reset();
  const RouteReply again = commission(configured(), request);
  ASSERT_EQ(again.status, 202u) << again.body;
  // The device kept its keys from the first run, and the counts below confirm that the profile and
  // the inventory row were reused.
  EXPECT_EQ(json::parse(again.body)["keys_already_present"], true);
  EXPECT_EQ(standin_->state()["device_profiles"].size(), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices"), "1");
}

// The refusal of a link token comes after the inventory row is written. The row stays, so a retry
// must accept its own earlier entry instead of reporting a conflict.
TEST_F(CommissionRouteTest, ARetryWithoutTheLinkTokenFindsTheControllerRegistered) {
  CommissionRequest request = controller();
  request.link_access_token = "alice-token";
  EXPECT_EQ(commission(configured(), request).status, 400u);
  // The row exists although the answer was 400.
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices"), "1");
  request.link_access_token.reset();
  const RouteReply retry = commission(configured(), request);
  EXPECT_EQ(retry.status, 202u) << retry.body;
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices"), "1");
}

TEST_F(CommissionRouteTest, ForceRotateWritesTheNewKeyAndFlushesDevNonces) {
  const std::string new_key = "ffeeddccbbaa99887766554433221100";
  CommissionRequest request = sensor();
  request.app_key = kAppKey;
  ASSERT_EQ(commission(configured(), request).status, 202u);

  // The current state is read, extended and written back, so the device and key from the first
  // commission survive alongside the added nonces.
  json state = standin_->state();
  state["dev_nonces"][kSensorEui] = {101, 102};
  standin_->set_state(state);

  // Without force_rotate the server's key stays and the nonces are kept.
  request.app_key = new_key;
  // The call still succeeds with 202 although the supplied key was not stored. The caller learns
  // this only from keys_already_present.
  const RouteReply kept = commission(configured(), request);
  ASSERT_EQ(kept.status, 202u) << kept.body;
  EXPECT_EQ(json::parse(kept.body)["keys_already_present"], true);
  EXPECT_EQ(standin_->state()["keys"][kSensorEui]["nwkKey"], kAppKey);
  EXPECT_EQ(standin_->state()["dev_nonces"][kSensorEui], json({101, 102}));

  // The request still carries new_key, so the flag is the only difference from the call before.
  request.force_rotate = true;
  const RouteReply rotated = commission(configured(), request);
  ASSERT_EQ(rotated.status, 202u) << rotated.body;
  const json body = json::parse(rotated.body);
  // Rotation is reported by its own flag, and the other two must be false even though a key
  // existed and one was written.
  EXPECT_EQ(body["keys_rotated"], true);
  EXPECT_EQ(body["keys_created"], false);
  EXPECT_EQ(body["keys_already_present"], false);
  EXPECT_EQ(standin_->state()["keys"][kSensorEui]["nwkKey"], new_key);
  // The list must be emptied and not merely changed, so neither 101 nor 102 remains recorded.
  EXPECT_EQ(standin_->state()["dev_nonces"][kSensorEui], json::array());
}

// For a sensor without a link token the local record is optional: the network server has already
// accepted the device, and losing the record must not turn that into an error.
TEST_F(CommissionRouteTest, ALocalRecordThatCannotBeWrittenStillAnswers202) {
  CommissionSettings at = configured();
  // The settings are present but nothing answers at the address, so the write itself fails. The
  // later case has no settings at all.
  at.site_database = settings_for("http://127.0.0.1:1");
  const RouteReply reply = commission(at, sensor());
  EXPECT_EQ(reply.status, 202u) << reply.body;
  EXPECT_TRUE(standin_->state()["devices"].contains(kSensorEui));

  at.site_database.reset();
  // The peers are not reset in between, so this commissions a device the server already has.
  EXPECT_EQ(commission(at, sensor()).status, 202u);
  EXPECT_EQ(sql("SELECT count(*) FROM edge_local_devices"), "0");
}

// Follows one device through four states: unknown, provisioned, activated without an address, and
// activated with one. The first three must look the same to the caller.
TEST_F(CommissionRouteTest, JoinStatusBeforeAndAfterTheJoin) {
  // Returns the raw body so that whole texts can be compared, which also fixes the key order.
  // EXPECT is used because ASSERT cannot appear in a lambda that returns a value.
  const auto status = [&](const std::string& dev_eui) {
    const RouteReply reply = join_status(configured(), dev_eui);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.body;
  };
  // Unknown to the server, then provisioned without an activation.
  EXPECT_EQ(status("70-B3-D5-7E-D0-00-03-E8"), R"({"dev_eui":"70b3d57ed00003e8","joined":false,"dev_addr":null})");
  ASSERT_EQ(commission(configured(), sensor()).status, 202u);
  EXPECT_EQ(status(kSensorEui), R"({"dev_eui":"70b3d57ed00003e8","joined":false,"dev_addr":null})");

  json state = standin_->state();
  // An activation entry alone is not a join: with an empty address the reply still says joined
  // false and dev_addr null.
  state["activations"][kSensorEui] = {{"dev_addr", ""}};
  standin_->set_state(state);
  EXPECT_EQ(status(kSensorEui), R"({"dev_eui":"70b3d57ed00003e8","joined":false,"dev_addr":null})");

  // The local copy from before is changed and written back, so the provisioned device stays in
  // place.
  state["activations"][kSensorEui] = {{"dev_addr", "260b1f2c"}};
  standin_->set_state(state);
  // Colons and upper-case digits are normalized as well, so the lookup and the echoed DevEUI use
  // the plain form.
  EXPECT_EQ(status("70:b3:d5:7e:d0:00:03:E8"), R"({"dev_eui":"70b3d57ed00003e8","joined":true,"dev_addr":"260b1f2c"})");
}

// Covers the refusals of the status route, again with the order of checks fixed by the first row.
TEST_F(CommissionRouteTest, JoinStatusRefusals) {
  struct Case {
    const char* what;
    std::function<void(CommissionSettings&)> setup;
    std::string dev_eui;
    unsigned status;
    std::string error;
    bool prefix = false;
  };
  // A 15-digit DevEUI without a network server gives 400, so the format is checked before the
  // settings. A token the server refuses gives 502 and not 401, because the fault lies between
  // this service and the server and not with the caller.
  const Case cases[] = {
      {"15 digits, not configured", [](auto& s) { s.network_server.reset(); }, "70b3d57ed00003e", 400,
       "dev_eui must be 16 hex characters (got 15)"},
      {"not hex", [](auto&) {}, "70b3d57ed00003eg", 400, "dev_eui must be hexadecimal"},
      {"not configured", [](auto& s) { s.network_server.reset(); }, kSensorEui, 503, "ChirpStack is not configured"},
      {"blank token", [](auto& s) { s.network_server->api_token = " "; }, kSensorEui, 503,
       "ChirpStack is not configured"},
      {"wrong token", [](auto& s) { s.network_server->api_token = "other-token"; }, kSensorEui, 502,
       "ChirpStack activation query failed: get activation failed: ", true},
      {"query fails",
       [&](auto&) { standin_->fail_next("/api.DeviceService/GetActivation", 13, "activation store offline"); },
       kSensorEui, 502, "ChirpStack activation query failed: get activation failed: activation store offline"},
      {"server down", [](auto& s) { s.network_server = unreachable(); }, kSensorEui, 502,
       "ChirpStack connection failed: ", true},
  };
  // There is no reset between rows, unlike in the commission table, since a status query only
  // reads from the network server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommissionSettings at = configured();
    c.setup(at);
    expect_error(join_status(at, c.dev_eui), c.status, c.error, c.prefix);
  }
}

}  // namespace
}  // namespace vellmor::edge
