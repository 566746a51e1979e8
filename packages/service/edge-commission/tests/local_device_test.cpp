/*
 * Checks record_local_device, which notes a commissioned device in edge_local_devices through the
 * gateway. It sends one upsert keyed on the DevEUI, so commissioning a device again updates its
 * row. A failure is not returned to the caller and appears as a warning in the log, so the tests
 * judge the outcome by the stored rows, the requests a stub received and the captured log lines.
 */
#include <gtest/gtest.h>

#include "site_gateway_fixture.hpp"
#include "stub_gateway.hpp"
#include "vellmor/edge_commission/local_device.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge {
namespace {

using testing::StubGateway;

class LocalDeviceTest : public testing::SiteGatewayTest {
 protected:
  static void SetUpTestSuite() { start_gateway("edge_commission_local_device"); }

  // An empty "at" stands for an Edge Server without database settings. Nothing is returned here,
  // so callers have to look at the row or the log.
  void record(const std::optional<SiteDatabaseSettings>& at, std::string_view dev_eui, LocalDeviceKind kind,
              std::string_view ref, std::optional<std::string> added_by = std::nullopt) {
    run(record_local_device(at, dev_eui, kind, ref, std::move(added_by)));
  }
  static std::string row(std::string_view dev_eui) {
    // The coalesce calls keep unset columns visible as "-", since concat_ws would leave NULL out
    // and shift the fields.
    return sql("SELECT concat_ws(' ', kind, device_ref, coalesce(added_by::text, '-'), coalesce(removed_at::text, '-')) "
               "FROM edge_local_devices WHERE dev_eui = '" + std::string(dev_eui) + "'");
  }
};

TEST_F(LocalDeviceTest, OneMergedRowPerDevEui) {
  // Captures from Warn upwards. As failures are only logged, the empty capture at the end of the
  // test shows that no record call failed.
  fixtures::LogCapture logs(log::LevelFilter::Warn);
  record(settings(), "70b3d57ed0f1a2b3", LocalDeviceKind::Sensor, "2684355560");
  EXPECT_EQ(row("70b3d57ed0f1a2b3"), "sensor 2684355560 - -");
  record(settings(), "0200000000f1a2b3", LocalDeviceKind::Controller, "F1F1A2B3");
  EXPECT_EQ(row("0200000000f1a2b3"), "controller F1F1A2B3 - -");

  // A removed device commissioned again, now linked to a user.
  const std::string user = "4b8d2f7e-0000-4000-8000-00000000000a";
  sql("UPDATE edge_local_devices SET removed_at = now() WHERE dev_eui = '70b3d57ed0f1a2b3'");
  // The upsert has to clear removed_at as well as set the user; otherwise the device would still
  // count as removed after being added again.
  record(settings(), "70b3d57ed0f1a2b3", LocalDeviceKind::Sensor, "2684355560", user);
  EXPECT_EQ(row("70b3d57ed0f1a2b3"), "sensor 2684355560 " + user + " -");
  // Three record calls for two DevEUIs leave two rows.
  EXPECT_EQ(sql("SELECT count(*) FROM edge_local_devices"), "2");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LocalDeviceTest, RequestIsAnUpsertOnTheDevEui) {
  StubGateway stub([](const http::Request&, std::size_t) { return http::Response(201); });
  record(settings_for(stub.url()), "70b3d57ed0f1a2b3", LocalDeviceKind::Sensor, "2684355560");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rest/v1/edge_local_devices?on_conflict=dev_eui");
  EXPECT_EQ(requests[0].headers.get("prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_EQ(requests[0].headers.get("apikey"), "stub-key");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer stub-key");
  // added_by and removed_at are sent as explicit nulls, so that merging overwrites the stored
  // values; a key left out would keep the old removed_at. The body is compared as text, so the key
  // order matters too.
  EXPECT_EQ(requests[0].body,
            R"({"added_by":null,"dev_eui":"70b3d57ed0f1a2b3","device_ref":"2684355560","kind":"sensor","removed_at":null})");
}

TEST_F(LocalDeviceTest, FailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    std::optional<http::Response> answer;  // none: no settings
    std::string message;
    std::string error;
  };
  // A 409 gets no special treatment here, unlike in the inventory registration: it is logged as a
  // plain HTTP error with the gateway's body.
  const Case cases[] = {
      {"no settings", std::nullopt,
       "Device not recorded as added on this Edge Server: [storage] Supabase is not configured", ""},
      {"409", StubGateway::json(409, R"({"code":"23505"})"), "Could not record a device added on this Edge Server",
       R"(Supabase inventory returned HTTP 409: {"code":"23505"})"},
      {"500", StubGateway::json(500, "down"), "Could not record a device added on this Edge Server",
       "Supabase inventory returned HTTP 500: down"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps the count of one event independent of the cases before it.
    fixtures::LogCapture logs(log::LevelFilter::Warn);
    // Both stay empty in the case without settings, so no gateway exists and the warning has to
    // come from the missing configuration alone.
    std::optional<StubGateway> stub;
    std::optional<SiteDatabaseSettings> at;
    if (c.answer) {
      stub.emplace([&](const http::Request&, std::size_t) { return *c.answer; });
      at = settings_for(stub->url());
    }
    record(at, "70b3d57ed0f1a2b3", LocalDeviceKind::Sensor, "1");
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0]["level"], "WARN") << c.name;
    EXPECT_EQ(events[0]["target"], "vellmor_core::api::commission");
    EXPECT_EQ(events[0]["fields"]["message"], c.message) << c.name;
    EXPECT_EQ(events[0]["fields"]["dev_eui"], "70b3d57ed0f1a2b3");
    if (!c.error.empty()) {
      EXPECT_EQ(events[0]["fields"]["error"], c.error) << c.name;
    }
    if (stub) {
      // One request per failure shows that the write is not retried.
      EXPECT_EQ(stub->requests().size(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace vellmor::edge
