// The maintenance authorization against stand-ins of its back ends on loopback: the Edge
// functions gateway behind a pinned self-signed certificate, and the cloud function.

#include "vellmor/device_authorization/maintenance.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "authorize_standin.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/sensor_sync/sync_command.hpp"

namespace vellmor::device_authorization {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Route;
using testing::Standin;

constexpr const char* kToken = "eyJ-user-access-token-0123456789";
constexpr const char* kKey = "edge-public-key";

// Sets a gateway URL and no cloud project, which leads the authorization to the Edge gateway.
// Passing std::nullopt as the key gives a target without credentials.
edge::StorageConfig edge_storage(std::string url, std::optional<std::string> key = std::string(kKey)) {
  edge::StorageConfig storage;
  storage.timescale_api_url = "http://localhost:3001";
  storage.supabase_url = std::move(url);
  storage.supabase_anon_key = std::move(key);
  return storage;
}

// Sets a project and no gateway URL, which leads to the cloud function. Without a region the
// endpoint is filled with us-central1, as the routes of the cloud tests show.
edge::StorageConfig cloud_storage(std::string project, std::optional<std::string> region = std::nullopt) {
  edge::StorageConfig storage;
  storage.timescale_api_url = "http://localhost:3001";
  storage.firebase_project_id = std::move(project);
  storage.firebase_region = std::move(region);
  return storage;
}

// "ok", or the refusal's text.
using Answer = std::string;
Answer refused(std::string text) { return text; }
const Answer ok = "ok";
// Folds success and refusal into one string, so that a failed EXPECT_EQ prints the refusal that
// came instead.
Answer outcome(const expected<void, std::string>& answer) { return answer ? ok : answer.error(); }

// The one kind of Edge answer that can authorize a sensor: status 204 with the serials in a header
// and no body.
Route listing(std::string serials) { return Route{204, {{"x-vellmor-authorized-serials", std::move(serials)}}, ""}; }

class Maintenance : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished. The token stays in this frame for the whole run, so
  // it outlives whatever the coroutine keeps of it.
  Answer sensor(std::string token, std::int64_t serial, std::optional<edge::StorageConfig> storage,
                                     MaintenanceSettings settings = {}) {
    return outcome(io.run(authorize_sensor_maintenance(token, serial, std::move(storage), std::move(settings))));
  }
  Answer controller(std::string device_id, std::string token, std::int64_t serial,
                                         std::optional<edge::StorageConfig> storage, MaintenanceSettings settings = {}) {
    return outcome(
        io.run(authorize_controller_maintenance(device_id, token, serial, std::move(storage), std::move(settings))));
  }
  // The origin's certificate pinned in the desktop data directory of the test.
  void pin(const std::string& origin) {
    // Noted before the assertion, so that TearDown evicts the origin even when saving the pin
    // fails. A failed ASSERT_TRUE only leaves this helper; the calling test goes on.
    pinned_.push_back(origin);
    ASSERT_TRUE(edge_trust::save_edge_pin(edge_trust::edge_pin_store_path().value(), origin,
                                          edge_peers::fingerprint_of("edge")));
  }
  // The placeholders are left for the code under test to fill: region us-central1 and project
  // farm-north give the path prefix /us-central1-farm-north. The CA file makes the self-signed
  // certificate acceptable without a pin.
  MaintenanceSettings cloud_at(const Standin& standin) {
    MaintenanceSettings settings;
    settings.cloud_functions_base = standin.origin() + "/{region}-{project}";
    settings.ca_file = edge_peers::cert_file("edge").string();
    return settings;
  }

  // The process's cached pinned clients go with the test that made them.
  void TearDown() override {
    // Runs before the members are destroyed. A client left in the cache would still be found under
    // its origin by a later test in the same process.
    for (const auto& origin : pinned_) edge_trust::evict_cached_edge_client(origin);
  }

  std::vector<std::string> pinned_;
  // The order of these members matters: home is built from tmp's path, so tmp must come first.
  // Destruction runs backwards, which ends the I/O threads before the data directory they may use
  // goes away.
  edge_peers::TempDir tmp;
  edge_peers::DataHome home{tmp.path()};
  fixtures::IoThreads io{2};
};


TEST_F(Maintenance, TokenAndTargetAreCheckedBeforeAnyRequest) {
  // The route lists serial 7, the one asked for below, so a check that let a request through would
  // show up as "ok" or as a recorded request.
  Standin gateway(tmp.path(), {{"/functions/v1/timescale-authorize", listing("7")}});
  pin(gateway.origin());
  const std::string token_text = "a valid signed-in session is required for device maintenance";
  struct Case {
    std::string token;
    std::optional<edge::StorageConfig> storage;
    Answer answer;
  };
  // The first two rows fix both the limit and the order: 16,384 bytes pass the token check and
  // fail on the absent storage, while one byte more is refused for the token although the storage
  // is absent too. White space at either end refuses a token instead of being trimmed, the
  // no-break space included. A project of only blanks counts as no target, and a mailto URL parses
  // but has no host to ask.
  const Case cases[] = {
      {std::string(16'384, 't'), std::nullopt, refused("service is not initialized")},
      {std::string(16'385, 't'), std::nullopt, refused(token_text)},
      {"", edge_storage(gateway.origin()), refused(token_text)},
      {std::string(kToken) + "\n", edge_storage(gateway.origin()), refused(token_text)},
      {std::string("\u00a0") + kToken, edge_storage(gateway.origin()), refused(token_text)},
      {kToken, edge_storage(gateway.origin(), std::nullopt), refused("authenticated Edge credentials are not configured")},
      {kToken, cloud_storage("  \t"), refused("authenticated Edge target is not configured")},
      {kToken, edge_storage("not a url"), refused("authenticated Edge target is invalid")},
      {kToken, edge_storage("mailto:edge@example.com"), refused("authenticated Edge target is invalid")},
  };
  for (const auto& c : cases) {
    // A mismatch prints the token's length, which marks the two long tokens without writing 16 KB
    // into the report.
    EXPECT_EQ(sensor(c.token, 7, c.storage), c.answer) << c.token.size();
  }
  EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(Maintenance, TheEdgeGatewayIsAskedOverThePinnedClient) {
  // Two routes tell a base path that is kept from one that is lost: serial 34 is listed only under
  // /base, -5 and 9 only at the root.
  Standin gateway(tmp.path(), {{"/base/functions/v1/timescale-authorize", listing("12, 34 ,56")},
                               {"/functions/v1/timescale-authorize", listing("-5,\t9")}});
  pin(gateway.origin());
  // Slashes at the end of the URL are dropped before the function's path is added, so /base//,
  // /base/ and /base all reach the same route, and /// reaches the root one. Serials 3 and 345
  // resemble the listed 34 and are refused, as items are compared whole.
  EXPECT_EQ(sensor(kToken, 34, edge_storage(gateway.origin() + "/base//")), ok);
  EXPECT_EQ(sensor(kToken, 3, edge_storage(gateway.origin() + "/base/")),
            refused("Edge Server did not authorize this sensor"));
  EXPECT_EQ(sensor(kToken, 345, edge_storage(gateway.origin() + "/base")),
            refused("Edge Server did not authorize this sensor"));
  EXPECT_EQ(sensor(kToken, -5, edge_storage(gateway.origin() + "///")), ok);
  EXPECT_EQ(sensor(kToken, 9, edge_storage(gateway.origin())), ok);

  const auto requests = gateway.requests();
  // One request per call, in call order. The assertion has to stop the test here, since the
  // indexing below relies on five entries.
  ASSERT_EQ(requests.size(), 5u);
  const auto& first = requests[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/base/functions/v1/timescale-authorize");
  EXPECT_EQ(first["body"], "");
  EXPECT_EQ(first["headers"]["apikey"], kKey);
  EXPECT_EQ(first["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(first["headers"]["x-vellmor-scope"], "timescale:ingest");
  EXPECT_EQ(first["headers"]["x-original-method"], "POST");
  // The gateway is asked about a bulk upload for exactly the serial being authorized: 34 in the
  // first call, and -5 with its sign in the fourth.
  EXPECT_EQ(first["headers"]["x-original-uri"], "/api/v1/data/bulk?serialNumbers=34");
  EXPECT_EQ(requests[1]["path"], "/base/functions/v1/timescale-authorize");
  EXPECT_EQ(requests[2]["path"], "/base/functions/v1/timescale-authorize");
  EXPECT_EQ(requests[3]["path"], "/functions/v1/timescale-authorize");
  EXPECT_EQ(requests[3]["headers"]["x-original-uri"], "/api/v1/data/bulk?serialNumbers=-5");
}

TEST_F(Maintenance, EdgeAnswersOtherThanAListing204AreRefusals) {
  // The first route lists serial 7 but answers 200, so the status alone must refuse it. The
  // control and high routes answer 204 and list 7 as well, yet one byte outside printable ASCII
  // makes the whole header count as listing nothing.
  Standin gateway(tmp.path(), {
                                  {"/ok-status/functions/v1/timescale-authorize",
                                   Route{200, {{"x-vellmor-authorized-serials", "7"}}, "{}"}},
                                  {"/forbidden/functions/v1/timescale-authorize", Route{403, {}, "{}"}},
                                  {"/odd/functions/v1/timescale-authorize", Route{599, {}, ""}},
                                  {"/no-header/functions/v1/timescale-authorize", Route{204, {}, ""}},
                                  {"/control/functions/v1/timescale-authorize", listing("7,\x01")},
                                  {"/high/functions/v1/timescale-authorize", listing("7,\u00e9")},
                                  {"/empty/functions/v1/timescale-authorize", listing("")},
                              });
  pin(gateway.origin());
  const std::string not_listed = "Edge Server did not authorize this sensor";
  const std::pair<const char*, Answer> cases[] = {
      {"/ok-status", refused("Edge Server denied sensor maintenance (200 OK)")},
      {"/forbidden", refused("Edge Server denied sensor maintenance (403 Forbidden)")},
      {"/odd", refused("Edge Server denied sensor maintenance (599 <unknown status code>)")},
      {"/no-header", refused(not_listed)},
      {"/control", refused(not_listed)},
      {"/high", refused(not_listed)},
      {"/empty", refused(not_listed)},
  };
  for (const auto& [path, answer] : cases) {
    EXPECT_EQ(sensor(kToken, 7, edge_storage(gateway.origin() + path)), answer) << path;
  }
  // Each case was really asked, so the refusals above come from the answers and not from a check
  // made beforehand.
  EXPECT_EQ(gateway.requests().size(), std::size(cases));
}

TEST_F(Maintenance, NoPinMeansAnOrdinaryClientThatRefusesTheSelfSignedGateway) {
  Standin gateway(tmp.path(), {{"/functions/v1/timescale-authorize", listing("7")}});
  // The pin belongs to the origin's text. The same port and certificate under the name localhost
  // do not find it.
  pin(gateway.origin());
  // The same server under another origin: no pin, so the system's anchors decide.
  EXPECT_EQ(sensor(kToken, 7, edge_storage(gateway.origin("localhost"))),
            refused("could not verify sensor access with Edge Server"));
  // The handshake fails before any HTTP request is sent, so the bearer token does not leave the
  // client.
  EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(Maintenance, KeysOrTokensThatCannotBeSentFailWithoutARequest) {
  Standin gateway(tmp.path(), {{"/functions/v1/timescale-authorize", listing("7")}});
  pin(gateway.origin());
  // Has to exist before the calls, as it is there to catch what they log.
  fixtures::LogCapture logs;
  // The line break would end the header, and the delete character is not allowed in a header
  // value. That token does pass the session check, which is why its refusal is the general one and
  // not the text about signing in.
  EXPECT_EQ(sensor(kToken, 7, edge_storage(gateway.origin(), std::string("key\r\nx-injected: 1"))),
            refused("could not verify sensor access with Edge Server"));
  EXPECT_EQ(sensor("token\x7fwith-delete", 7, edge_storage(gateway.origin())),
            refused("could not verify sensor access with Edge Server"));
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(gateway.requests().empty()) << gateway.requests().front().dump();
  // The refused token contains "token" and the refused key contains "key", so a log line quoting
  // either one would be counted.
  EXPECT_EQ(logs.count_containing("token"), 0u);
  EXPECT_EQ(logs.count_containing("key"), 0u);
}

TEST_F(Maintenance, TheCloudFunctionAuthorizesWithAResultAndNoError) {
  // Only the first route authorizes: the result member has to be present, but its value may be
  // null. The others break one condition each: an error beside the result, a body that is not
  // JSON, a status of 500, and an array around the object.
  Standin cloud(tmp.path(), {
                                {"/us-central1-farm-north/mWZPBTRXVNFD48301957", Route{200, {}, R"({"result":null})"}},
                                {"/europe-west1-farm-north/mWZPBTRXVNFD48301957",
                                 Route{200, {}, R"({"result":{},"error":"nope"})"}},
                                {"/asia-east1-farm-north/mWZPBTRXVNFD48301957", Route{200, {}, "not json"}},
                                {"/us-east1-farm-north/mWZPBTRXVNFD48301957", Route{500, {}, R"({"result":1})"}},
                                {"/us-west1-farm-north/mWZPBTRXVNFD48301957", Route{200, {}, R"([{"result":1}])"}},
                            });
  const auto settings = cloud_at(cloud);
  // Blanks around the project are trimmed, and a region of only blanks falls back to us-central1.
  // The serial is sent as a decimal number: 0x5E750001 is 1584726017 in the body checked below.
  EXPECT_EQ(sensor(kToken, 0x5E750001, cloud_storage(" farm-north ", "  "), settings), ok);
  EXPECT_EQ(sensor(kToken, 1, cloud_storage("farm-north", "europe-west1"), settings),
            refused("Vellmor Cloud did not authorize this sensor (200 OK)"));
  EXPECT_EQ(sensor(kToken, 1, cloud_storage("farm-north", "asia-east1"), settings),
            refused("Vellmor Cloud did not authorize this sensor (200 OK)"));
  EXPECT_EQ(sensor(kToken, 1, cloud_storage("farm-north", " us-east1"), settings),
            refused("Vellmor Cloud did not authorize this sensor (500 Internal Server Error)"));
  EXPECT_EQ(sensor(kToken, 1, cloud_storage("farm-north", "us-west1"), settings),
            refused("Vellmor Cloud did not authorize this sensor (200 OK)"));
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
            json::parse(R"({"data":{"vellmors":[{"serialNumber":1584726017}]}})"));

  // Nothing listens: no answer at all.
  MaintenanceSettings gone = settings;
  // The doubled braces are fmt's escape and leave a literal {region} for the code under test to
  // fill.
  gone.cloud_functions_base = fmt::format("https://127.0.0.1:{}/{{region}}", fixtures::pick_free_port());
  EXPECT_EQ(sensor(kToken, 1, cloud_storage("farm-north"), gone),
            refused("could not verify sensor access with Vellmor Cloud"));
}

// The project and the region go into the endpoint's host: one that fails its pattern is never
// asked, so that a service configuration cannot send the bearer token to another host.
TEST_F(Maintenance, ACloudProjectOrRegionOutsideItsPatternIsNeverAsked) {
  Standin elsewhere(tmp.path(), {{"/taken", Route{200, {}, R"({"result":1})"}}});
  MaintenanceSettings settings;  // the build's endpoint
  settings.ca_file = edge_peers::cert_file("edge").string();
  const std::string redirect = fmt::format("x@127.0.0.1:{}/taken#", elsewhere.port());
  const edge::StorageConfig storages[] = {
      cloud_storage(redirect),
      cloud_storage("farm-north", redirect),
  };
  for (const auto& storage : storages) {
    SCOPED_TRACE(*storage.firebase_project_id + " " + storage.firebase_region.value_or("-"));
    EXPECT_EQ(sensor(kToken, 1, storage, settings), refused("could not verify sensor access with Vellmor Cloud"));
    // The name and the serial agree, so the identity check passes and the refusal comes from the
    // project or region.
    EXPECT_EQ(controller("VELLMOR-KYZ-B2D4", kToken, 0xF1A0B2D4, storage, settings),
              refused("could not verify controller access with Vellmor Cloud"));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Maintenance, ControllersAreCheckedAndAskedByTheirAdvertisedName) {
  // Controllers need less of an answer than sensors: status 204 from the Edge or 200 from the
  // cloud is enough, with no serial list and no result in the body.
  Standin backend(tmp.path(), {
                                  {"/functions/v1/kyz-native-authorize", Route{204, {}, ""}},
                                  {"/refusing/functions/v1/kyz-native-authorize", Route{200, {}, "{}"}},
                                  {"/us-central1-farm-north/QarnelTessHub85016432/device-status", Route{200, {}, ""}},
                                  {"/europe-west1-farm-north/QarnelTessHub85016432/device-status", Route{401, {}, ""}},
                              });
  pin(backend.origin());
  const std::int64_t serial = 0xF1A0B2D4;
  const std::string name = "VELLMOR-KYZ-B2D4";
  struct Case {
    std::string device_id;
    std::string token;
    std::int64_t serial;
    std::optional<edge::StorageConfig> storage;
    Answer answer;
  };
  // The name ends in the serial's last four hex digits in upper case: 0xF1A0B2D4 gives B2D4.
  // 0xA1A0B2D4 ends alike and is still refused, so the leading digits count too. 0x1'0000'0000 is
  // the first value beyond 32 bits.
  const Case cases[] = {
      {name, "", serial, edge_storage(backend.origin()),
       refused("a valid signed-in session is required for controller maintenance")},
      {name, kToken, 0x1'0000'0000LL, edge_storage(backend.origin()), refused("Controller serial number is invalid")},
      {name, kToken, -1, edge_storage(backend.origin()), refused("Controller serial number is invalid")},
      {"VELLMOR-KYZ-b2d4", kToken, serial, edge_storage(backend.origin()), refused("Controller identity is invalid")},
      {"VELLMOR-KYZ-B2D4", kToken, 0xA1A0B2D4, edge_storage(backend.origin()), refused("Controller identity is invalid")},
      {name, kToken, serial, std::nullopt, refused("service is not initialized")},
      {name, kToken, serial, cloud_storage(" "),
       refused("no cloud target configured: sign in to Vellmor Cloud, or connect an Edge server")},
      {name, kToken, serial, edge_storage(backend.origin()), ok},
      {name, kToken, serial, edge_storage(backend.origin() + "/refusing"),
       refused("Edge Server denied controller maintenance (200 OK)")},
      {name, kToken, serial, cloud_storage("farm-north"), ok},
      {name, kToken, serial, cloud_storage("farm-north", "europe-west1"),
       refused("Vellmor Cloud denied controller maintenance (401 Unauthorized)")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controller(c.device_id, c.token, c.serial, c.storage, cloud_at(backend)), c.answer) << c.device_id;
  }
  const auto requests = backend.requests();
  // Only the last four cases get as far as a request: two to the Edge routes, then two to the
  // cloud ones, so index 2 is the first cloud request.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
            json::parse(R"({"deviceId":"VELLMOR-KYZ-B2D4","serial":"F1A0B2D4"})"));
  EXPECT_EQ(requests[0]["headers"]["apikey"], kKey);
  EXPECT_EQ(requests[2]["method"], "GET");
  EXPECT_EQ(requests[2]["query"], "device_id=VELLMOR-KYZ-B2D4");
  EXPECT_EQ(requests[2]["headers"]["authorization"], std::string("Bearer ") + kToken);
}

TEST(AuthorizedList, ItemsAreTrimmedAndMatchedWhole) {
  // Items are compared as text with the serial's decimal form, so "09" does not match 9. Empty
  // items are skipped, and an empty list does not stand for serial 0.
  const std::tuple<const char*, std::int64_t, bool> cases[] = {
      {"12, 34 ,56", 34, true}, {"12, 34 ,56", 3, false}, {"12, 34 ,56", 345, false}, {"", 0, false},
      {"-7", -7, true},         {"7", -7, false},         {",,9,", 9, true},          {"09", 9, false},
  };
  for (const auto& [value, serial, listed] : cases) {
    EXPECT_EQ(serial_in_authorized_list(value, serial), listed) << value << " " << serial;
  }
  // The smallest value has no positive counterpart in 64 bits, so a formatter that simply negates
  // it would overflow.
  EXPECT_EQ(format_i64_decimal(INT64_MIN), "-9223372036854775808");
}

TEST(HistoryGuard, RefusesOnlyARunningSyncOfTheSameSerial) {
  sensor_sync::RunningSyncs running;
  // Cut to 32 bits, -1 becomes 0xFFFFFFFF and would match the second entry; the comparison must
  // keep the full 64-bit value. A null pointer means there is no sync to wait for.
  running.serials = {7, 0xFFFFFFFF};
  EXPECT_EQ(outcome(require_history_persisted(nullptr, 7)), ok);
  EXPECT_EQ(outcome(require_history_persisted(&running, 7)), refused(std::string(history_busy_text)));
  EXPECT_EQ(outcome(require_history_persisted(&running, 8)), ok);
  EXPECT_EQ(outcome(require_history_persisted(&running, -1)), ok) << "not the serial 0xFFFFFFFF";
}

TEST(FirmwareVersion, ThreeDecimalParts) {
  using V = std::optional<FirmwareVersion>;
  // Blanks and any number of leading lower-case v's are dropped, but not an upper-case V. A part
  // may carry a plus sign if digits follow, and must fit 32 bits: 4294967295 passes, 4294967296
  // does not.
  const std::pair<const char*, V> cases[] = {
      {"v1.2.3", FirmwareVersion{1, 2, 3}},     {"  vv10.0.7 ", FirmwareVersion{10, 0, 7}},
      {"+1.2.3", FirmwareVersion{1, 2, 3}},     {"1.2.4294967295", FirmwareVersion{1, 2, 4294967295u}},
      {"1.2", std::nullopt},                    {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},                   {"1.2.3-beta", std::nullopt},
      {"1.2.4294967296", std::nullopt},         {"V1.2.3", std::nullopt},
      {"1.+.3", std::nullopt},                  {"1.-2.3", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_firmware_version(text), version) << text;
}

}  // namespace
}  // namespace vellmor::device_authorization
