#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ns_standin.hpp"
#include "vellmor/core/join_eui.hpp"
#include "vellmor/edge_lorawan/provisioning.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge {
namespace provisioning_test {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = testing::kStandinToken;
constexpr const char* kDevEui = "70b3d57ed0f1a2b3";
constexpr const char* kAppKey = "00112233445566778899aabbccddeeff";
// Differs from kAppKey, so the key held by the server shows whether a rotation really wrote it.
constexpr const char* kNewAppKey = "ffeeddccbbaa99887766554433221100";

const std::string kTenants = "/api.TenantService/List";
const std::string kApplications = "/api.ApplicationService/List";
const std::string kProfiles = "/api.DeviceProfileService/List";
const std::string kCreateProfile = "/api.DeviceProfileService/Create";
const std::string kCreateDevice = "/api.DeviceService/Create";
const std::string kUpdateDevice = "/api.DeviceService/Update";
const std::string kCreateKeys = "/api.DeviceService/CreateKeys";
const std::string kUpdateKeys = "/api.DeviceService/UpdateKeys";
const std::string kFlush = "/api.DeviceService/FlushDevNonces";

// One tenant with one application; an EU868 profile listed before a US915 one.
json site() {
  // Tests change the profiles by position, so the order matters: index 0 is dp-eu and index 1 is
  // dp-us. The nonces 11, 12, 13 are there so that a flush is visible as an empty list.
  return {{"tenants", {{{"id", "t-1"}, {"name", "site"}}}},
          {"applications", {{{"id", "app-1"}, {"tenant_id", "t-1"}, {"name", "sensors"}}}},
          {"device_profiles",
           {{{"id", "dp-eu"}, {"tenant_id", "t-1"}, {"name", "Soil sensor EU868"}, {"region", 0}},
            {{"id", "dp-us"}, {"tenant_id", "t-1"}, {"name", "Soil sensor US915"}, {"region", 2}}}},
          {"dev_nonces", {{kDevEui, {11, 12, 13}}}}};
}

class ProvisioningTest : public testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    if (standin_) standin_->set_state(site());
  }

  static NetworkServerSettings settings() {
    NetworkServerSettings s{standin_->url(), kToken, {}};
    s.channel.connect_timeout = 2s;
    s.channel.call_timeout = 2s;
    return s;
  }

  static CommissionProvisioning sensor(std::optional<std::string> profile = std::nullopt) {
    CommissionProvisioning request;
    request.controller = false;
    // The name goes through commission_profile_name as a real request's would, so padded names
    // arrive trimmed and no name stays nullopt.
    request.profile_name = commission_profile_name(false, profile);
    request.dev_eui = kDevEui;
    request.app_key = kAppKey;
    request.device_name = "soil-a1000001";
    request.serial_number = 0xA1000001;
    return request;
  }

  // The DevEUI is a parameter so that one test can provision two different controllers.
  static CommissionProvisioning controller(std::string dev_eui = "70b3d57ed0a0b2d4") {
    CommissionProvisioning request;
    request.controller = true;
    request.profile_name = commission_profile_name(true, std::nullopt);
    request.dev_eui = std::move(dev_eui);
    request.app_key = kAppKey;
    request.device_name = "VELLMOR-KYZ-B2D4";
    request.serial_number = 0xF1A0B2D4;
    return request;
  }
};

TEST(AlreadyExists, CodeOrMessageSaysTheObjectIsThere) {
  struct Case {
    RpcStatus status;
    bool exists;
  };
  // Code 6 is enough whatever the message says. With other codes the message decides, in any
  // letter case: "duplicate key", "already exists" and "unique constraint" count, while
  // "duplicate" alone does not.
  const Case cases[] = {
      {{6, ""}, true},
      {{6, "anything"}, true},
      {{13, "ERROR: DUPLICATE KEY value violates constraint"}, true},
      {{2, "Object Already Exists"}, true},
      {{9, "violates UNIQUE Constraint \"device_pkey\""}, true},
      {{5, "Object does not exist"}, false},
      {{13, "duplicate"}, false},
      {{0, ""}, false},
      {{14, "connection reset"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_already_exists_error(c.status), c.exists) << c.status.message;
}

TEST(CommissionProfileName, ControllersAlwaysUseTheClassCProfile) {
  struct Case {
    bool controller;
    std::optional<std::string> requested;
    std::optional<std::string> name;
  };
  // A controller gets the fixed name even when another is requested. For a sensor, surrounding
  // white space is trimmed and a blank result becomes nullopt, which leaves the choice of profile
  // to the region rule.
  const Case cases[] = {
      {true, std::nullopt, std::string(kControllerProfileName)},
      {true, "Other", std::string(kControllerProfileName)},
      {false, std::nullopt, std::nullopt},
      {false, "  \t ", std::nullopt},
      {false, "", std::nullopt},
      {false, "  Soil sensor US915 \n", "Soil sensor US915"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commission_profile_name(c.controller, c.requested), c.name) << c.requested.value_or("(none)");
  }
}

TEST_F(ProvisioningTest, ASensorIsProvisionedUnderTheFirstUs915Profile) {
  // Capture has to begin before the call, since the events it raises are read at the end of the
  // test.
  fixtures::LogCapture logs;
  const auto done = provision_commission(sensor(), settings());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->serial_number, 0xA1000001);
  EXPECT_EQ(done->dev_eui, kDevEui);
  EXPECT_EQ(done->application_id, "app-1");
  // The EU868 profile is listed first, so getting dp-us proves that the region outranks the list
  // order.
  EXPECT_EQ(done->device_profile_id, "dp-us");
  EXPECT_TRUE(done->chirpstack_provisioned);
  EXPECT_TRUE(done->keys_created());
  EXPECT_FALSE(done->keys_already_present());
  EXPECT_FALSE(done->keys_rotated());
  EXPECT_EQ(done->join_eui, core::kSystemJoinEui);

  // The order is part of the contract: targets are resolved before anything is written, the device
  // exists before its keys, and the flush comes last.
  EXPECT_EQ(standin_->methods(),
            (std::vector<std::string>{kTenants, kApplications, kProfiles, kCreateDevice, kCreateKeys, kFlush}));
  const auto calls = standin_->calls();
  EXPECT_EQ(calls[1]["request"]["tenantId"], "t-1");
  // One application is asked for, so the first one listed is the one used.
  EXPECT_EQ(calls[1]["request"]["limit"], 1);
  EXPECT_EQ(calls[2]["request"]["tenantId"], "t-1");
  // The profile search sees at most 100 entries; a later test depends on this limit.
  EXPECT_EQ(calls[2]["request"]["limit"], 100);
  for (const auto& call : calls) EXPECT_EQ(call["authorization"], std::string("Bearer ") + kToken);

  // What the server now holds, as its own API decoded it.
  const auto state = standin_->state();
  // A reference into state, which is therefore kept as a named local instead of a temporary.
  const auto& device = state["devices"][kDevEui];
  EXPECT_EQ(device["devEui"], kDevEui);
  EXPECT_EQ(device["name"], "soil-a1000001");
  EXPECT_EQ(device["description"], "Provisioned by Edge Server");
  EXPECT_EQ(device["applicationId"], "app-1");
  EXPECT_EQ(device["deviceProfileId"], "dp-us");
  EXPECT_EQ(device["joinEui"], core::kSystemJoinEui);
  EXPECT_EQ(device["skipFcntCheck"], false);
  EXPECT_EQ(device["isDisabled"], false);
  EXPECT_EQ(device["variablesMap"], json::array());
  EXPECT_EQ(device["tagsMap"], json::array());
  const auto& keys = state["keys"][kDevEui];
  EXPECT_EQ(keys["devEui"], kDevEui);
  // The request's app_key is stored in the server's nwkKey field, and appKey and genAppKey stay
  // empty. Code that reads the key back must look in nwkKey.
  EXPECT_EQ(keys["nwkKey"], kAppKey);
  EXPECT_EQ(keys["appKey"], "");
  EXPECT_EQ(keys["genAppKey"], "");
  // The seeded nonces 11, 12, 13 are gone, which shows that the flush took effect and was not
  // merely called.
  EXPECT_EQ(state["dev_nonces"][kDevEui], json::array());

  const auto registered = logs.events("factory DevEUI registered in ChirpStack");
  // The size is asserted first because the lines below index element 0.
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["target"], "vellmor_core::api::commission");
  EXPECT_EQ(registered[0]["fields"]["keys_outcome"], "Created");
  EXPECT_EQ(registered[0]["fields"]["application_id"], "app-1");
  // Neither the device key nor the API token may appear in a captured log entry, so new log fields
  // must leave both out.
  EXPECT_EQ(logs.count_containing(kAppKey), 0u);
  EXPECT_EQ(logs.count_containing(kToken), 0u);
}

TEST_F(ProvisioningTest, WithoutAUs915ProfileTheFirstListedIsUsed) {
  auto state = site();
  // Index 1 is the US915 profile. With its region changed from 2 to 5, no profile has region 2 and
  // the choice falls back to the first listed, dp-eu.
  state["device_profiles"][1]["region"] = 5;
  standin_->set_state(state);
  const auto done = provision_commission(sensor(), settings());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->device_profile_id, "dp-eu");
}

TEST_F(ProvisioningTest, ASensorUsesItsNamedProfileAndAMissingOneProvisionsNothing) {
  const auto named = provision_commission(sensor("  Soil sensor EU868 "), settings());
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->device_profile_id, "dp-eu");

  // Empties the call log and the devices left by the first half, so the exact lists below describe
  // the second request alone.
  standin_->reset();
  standin_->set_state(site());
  fixtures::LogCapture logs;
  // Only the letter case differs from an existing profile, so the match is case-sensitive. Unlike
  // a controller's profile, a sensor's missing profile is an error and is not created.
  const auto missing = provision_commission(sensor("soil sensor eu868"), settings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 502u);
  EXPECT_EQ(missing.error().message, "device profile 'soil sensor eu868' not found");
  // The calls stop after the profile list: the failure comes before the first write, which is why
  // no device is left behind.
  EXPECT_EQ(standin_->methods(), (std::vector<std::string>{kTenants, kApplications, kProfiles}));
  const auto state = standin_->state();
  EXPECT_EQ(state["devices"], json::object());
  EXPECT_EQ(state["device_profiles"].size(), 2u);
  const auto failed = logs.events("ChirpStack resolve_targets failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["error"], "device profile 'soil sensor eu868' not found");
}

TEST_F(ProvisioningTest, TheFirstControllerCreatesTheClassCProfileAndTheNextFindsIt) {
  const auto first = provision_commission(controller("70b3d57ed0a0b2d4"), settings());
  ASSERT_TRUE(first) << first.error().message;
  // The profile is created between the profile list and the device, because the device record
  // needs the new profile's id.
  EXPECT_EQ(standin_->methods(), (std::vector<std::string>{kTenants, kApplications, kProfiles, kCreateProfile,
                                                           kCreateDevice, kCreateKeys, kFlush}));
  auto state = standin_->state();
  ASSERT_EQ(state["device_profiles"].size(), 3u);
  // The created profile is appended after the two seeded ones, hence index 2. This refers into
  // state, so state must not be reassigned while the fields are checked.
  const auto& profile = state["device_profiles"][2];
  EXPECT_EQ(profile["id"], first->device_profile_id);
  EXPECT_EQ(profile["tenantId"], "t-1");
  EXPECT_EQ(profile["name"], kControllerProfileName);
  EXPECT_EQ(profile["description"], "Created by Edge Server controller provisioning");
  // The same region value as the seeded US915 profile, the one that sensors prefer.
  EXPECT_EQ(profile["region"], 2);
  EXPECT_EQ(profile["macVersion"], 3);
  EXPECT_EQ(profile["regParamsRevision"], 0);
  EXPECT_EQ(profile["adrAlgorithmId"], "default");
  EXPECT_EQ(profile["payloadCodecRuntime"], 0);
  EXPECT_EQ(profile["payloadCodecScript"], "");
  EXPECT_EQ(profile["flushQueueOnActivate"], true);
  EXPECT_EQ(profile["uplinkInterval"], 3600);
  EXPECT_EQ(profile["supportsOtaa"], true);
  EXPECT_EQ(profile["supportsClassB"], false);
  // Class C support is what sets this profile apart for controllers. It is sent together with its
  // time-out, and Class B stays off.
  EXPECT_EQ(profile["supportsClassC"], true);
  EXPECT_EQ(profile["classCTimeout"], 5);
  EXPECT_EQ(profile["deviceStatusReqInterval"], 0);
  EXPECT_EQ(profile["tagsMap"], json::array());
  EXPECT_EQ(state["devices"]["70b3d57ed0a0b2d4"]["deviceProfileId"], first->device_profile_id);

  // The call log keeps growing within a test. Its length now marks where the second controller's
  // calls begin.
  const auto before = standin_->calls().size();
  const auto second = provision_commission(controller("70b3d57ed0a0b2d5"), settings());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->device_profile_id, first->device_profile_id);
  const auto methods = standin_->methods();
  // The list has no profile creation: the second controller found the first one's profile by name.
  EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(before), methods.end()),
            (std::vector<std::string>{kTenants, kApplications, kProfiles, kCreateDevice, kCreateKeys, kFlush}));
  EXPECT_EQ(standin_->state()["device_profiles"].size(), 3u);
}

TEST_F(ProvisioningTest, AControllerProfileNotAmongTheFirstHundredIsCreatedAgain) {
  auto state = site();
  // The site has 2 profiles, so 100 fillers make 102 and dp-late becomes number 103. A list
  // limited to 100 entries ends before it.
  for (int i = 0; i < 100; ++i) {
    state["device_profiles"].push_back(
        {{"id", "dp-" + std::to_string(i)}, {"tenant_id", "t-1"}, {"name", "filler"}, {"region", 2}});
  }
  state["device_profiles"].push_back(
      {{"id", "dp-late"}, {"tenant_id", "t-1"}, {"name", kControllerProfileName}, {"region", 2}});
  // Same name in another letter case is another profile.
  state["device_profiles"][0]["name"] = "vellmor kyz controller (class c)";
  standin_->set_state(state);
  const auto done = provision_commission(controller(), settings());
  ASSERT_TRUE(done) << done.error().message;
  // Neither the unseen dp-late nor dp-eu, renamed to a lower-case variant, may be taken for the
  // controller profile.
  EXPECT_NE(done->device_profile_id, "dp-late");
  EXPECT_NE(done->device_profile_id, "dp-eu");
  // 2 seeded, 100 fillers and dp-late make 103; the newly created profile is number 104.
  EXPECT_EQ(standin_->state()["device_profiles"].size(), 104u);
}

TEST_F(ProvisioningTest, RecommissionLeavesKeysAloneAndForceRotateWritesThemAndFlushes) {
  // The first commissioning puts the device and kAppKey on the server, which the rest of the test
  // builds on.
  ASSERT_TRUE(provision_commission(sensor(), settings()));
  // Starts from the server's own state rather than from site(), so the device and keys just
  // written survive the set_state below.
  auto state = standin_->state();
  // Fresh nonces replace the flushed ones, so that a flush, or the lack of one, can be seen again.
  state["dev_nonces"][kDevEui] = {21, 22};
  // Places the device under another application to show that commissioning again moves it back.
  state["devices"][kDevEui]["applicationId"] = "app-old";
  state["applications"].push_back({{"id", "app-old"}, {"tenant_id", "t-1"}});
  standin_->set_state(state);

  // Keys present, no rotation: a different key is not written and nothing is flushed.
  auto again = sensor();
  again.app_key = kNewAppKey;
  const auto before = standin_->calls().size();
  const auto kept = provision_commission(again, settings());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_TRUE(kept->keys_already_present());
  EXPECT_FALSE(kept->keys_created());
  EXPECT_FALSE(kept->keys_rotated());
  auto methods = standin_->methods();
  // Creating the device is refused because it exists, so it is updated instead. Creating the keys
  // is refused too, and without force_rotate the run ends there, with neither a key update nor a
  // flush.
  EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(before), methods.end()),
            (std::vector<std::string>{kTenants, kApplications, kProfiles, kCreateDevice, kUpdateDevice, kCreateKeys}));
  state = standin_->state();
  EXPECT_EQ(state["keys"][kDevEui]["nwkKey"], kAppKey);
  EXPECT_EQ(state["dev_nonces"][kDevEui], json({21, 22}));
  // The update sent the whole record again and moved the device back to the resolved application.
  const auto update = standin_->calls()[before + 4]["request"]["device"];
  // Counted from before, the calls are tenants 0, applications 1, profiles 2, create 3 and update
  // 4, hence the index before + 4 above. A new call ahead of the update would shift it.
  EXPECT_EQ(update["devEui"], kDevEui);
  EXPECT_EQ(update["name"], "soil-a1000001");
  EXPECT_EQ(update["description"], "Provisioned by Edge Server");
  EXPECT_EQ(update["deviceProfileId"], "dp-us");
  EXPECT_EQ(update["joinEui"], core::kSystemJoinEui);
  EXPECT_EQ(update["tagsMap"], json::array());
  EXPECT_EQ(state["devices"][kDevEui]["applicationId"], "app-1");

  // The same request with the new key is sent again, so force_rotate alone accounts for the
  // different outcome.
  again.force_rotate = true;
  fixtures::LogCapture logs;
  const auto rotated = provision_commission(again, settings());
  ASSERT_TRUE(rotated) << rotated.error().message;
  EXPECT_TRUE(rotated->keys_rotated());
  EXPECT_FALSE(rotated->keys_already_present());
  methods = standin_->methods();
  // Only the last four calls are compared. The key update follows the refused key creation, and
  // the flush runs because a key was written.
  EXPECT_EQ(std::vector<std::string>(methods.end() - 4, methods.end()),
            (std::vector<std::string>{kUpdateDevice, kCreateKeys, kUpdateKeys, kFlush}));
  state = standin_->state();
  EXPECT_EQ(state["keys"][kDevEui]["nwkKey"], kNewAppKey);
  // The nonces 21 and 22 survived the previous run and are gone after the rotation.
  EXPECT_EQ(state["dev_nonces"][kDevEui], json::array());
  EXPECT_EQ(logs.events("device keys exist — force_rotate updating AppKey").size(), 1u);
  EXPECT_EQ(logs.events("factory DevEUI registered in ChirpStack")[0]["fields"]["keys_outcome"], "Rotated");
}

TEST_F(ProvisioningTest, ADuplicateKeyMessageCountsAsAnExistingDevice) {
  // Code 13 does not by itself mean that the object exists; the message text alone must turn this
  // failure into an update.
  standin_->fail_next(kCreateDevice, 13, "ERROR: DUPLICATE KEY value violates unique index");
  auto state = site();
  // The device really is in the state, so the update has a record to work on. It is seeded without
  // a name, so the name checked at the end must come from the request.
  state["devices"][kDevEui] = {{"devEui", kDevEui}};
  standin_->set_state(state);
  const auto done = provision_commission(sensor(), settings());
  ASSERT_TRUE(done) << done.error().message;
  // No keys were seeded: an existing device does not imply existing keys.
  EXPECT_TRUE(done->keys_created());
  EXPECT_EQ(standin_->state()["devices"][kDevEui]["name"], "soil-a1000001");
}

TEST_F(ProvisioningTest, EveryFailureNamesItsStage) {
  struct Case {
    const char* what;
    json state;
    // Each entry makes the next call of that method fail once with the given status.
    std::vector<std::pair<std::string, RpcStatus>> faults;
    bool force_rotate;
    // The text returned to the caller: a stage prefix followed by inner. The log event carries
    // inner without the prefix, so the two are checked separately.
    std::string message;
    std::string event;
    std::string inner;
    std::vector<std::string> methods;  // the calls made
  };
  auto no_apps = site();
  no_apps["applications"] = json::array();
  auto no_profiles = site();
  no_profiles["device_profiles"] = json::array();
  auto keys_present = site();
  // With device and keys both present, the two create calls are refused and force_rotate leads on
  // to the key update, the call this row makes fail.
  keys_present["devices"][kDevEui] = {{"devEui", kDevEui}};
  keys_present["keys"][kDevEui] = {{"devEui", kDevEui}, {"nwkKey", kAppKey}};
  const std::string resolve = "ChirpStack target resolution failed: ";
  const std::string provision = "ChirpStack provision failed: ";
  // The "device update" row needs two faults: code 6 on the create sends the run to the update,
  // and code 3 then fails that update. Rows named "no ..." need none, since an empty list is
  // itself the failure. In each row the expected calls end at the failing step.
  const Case cases[] = {
      {"tenant list", site(), {{kTenants, {14, "tenants down"}}}, false, resolve + "list tenants failed: tenants down",
       "ChirpStack resolve_targets failed", "list tenants failed: tenants down", {kTenants}},
      {"no tenant", json{{"tenants", json::array()}}, {}, false, resolve + "ChirpStack has no tenants",
       "ChirpStack resolve_targets failed", "ChirpStack has no tenants", {kTenants}},
      {"application list", site(), {{kApplications, {7, "denied"}}}, false,
       resolve + "list applications failed: denied", "ChirpStack resolve_targets failed",
       "list applications failed: denied", {kTenants, kApplications}},
      {"no application", no_apps, {}, false, resolve + "ChirpStack tenant has no applications",
       "ChirpStack resolve_targets failed", "ChirpStack tenant has no applications", {kTenants, kApplications}},
      {"profile list", site(), {{kProfiles, {13, "db gone"}}}, false, resolve + "list device-profiles failed: db gone",
       "ChirpStack resolve_targets failed", "list device-profiles failed: db gone",
       {kTenants, kApplications, kProfiles}},
      {"no profile", no_profiles, {}, false, resolve + "ChirpStack tenant has no device-profiles",
       "ChirpStack resolve_targets failed", "ChirpStack tenant has no device-profiles",
       {kTenants, kApplications, kProfiles}},
      {"device create", site(), {{kCreateDevice, {5, "application gone"}}}, false,
       provision + "create device failed: application gone", "ChirpStack provision_device failed",
       "create device failed: application gone", {kTenants, kApplications, kProfiles, kCreateDevice}},
      {"device update", site(), {{kCreateDevice, {6, "exists"}}, {kUpdateDevice, {3, "bad device"}}}, false,
       provision + "update existing device failed: bad device", "ChirpStack provision_device failed",
       "update existing device failed: bad device",
       {kTenants, kApplications, kProfiles, kCreateDevice, kUpdateDevice}},
      {"keys create", site(), {{kCreateKeys, {3, "bad key"}}}, false, provision + "create device keys failed: bad key",
       "ChirpStack provision_device failed", "create device keys failed: bad key",
       {kTenants, kApplications, kProfiles, kCreateDevice, kCreateKeys}},
      {"keys update", keys_present, {{kUpdateKeys, {13, "no rotate"}}}, true,
       provision + "update device keys failed: no rotate", "ChirpStack provision_device failed",
       "update device keys failed: no rotate",
       {kTenants, kApplications, kProfiles, kCreateDevice, kUpdateDevice, kCreateKeys, kUpdateKeys}},
      {"flush", site(), {{kFlush, {14, "flush down"}}}, false,
       "ChirpStack dev-nonce flush failed: flush dev-nonces failed: flush down", "ChirpStack flush_dev_nonces failed",
       "flush dev-nonces failed: flush down", {kTenants, kApplications, kProfiles, kCreateDevice, kCreateKeys, kFlush}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin_->reset();
    standin_->set_state(c.state);
    for (const auto& [method, status] : c.faults) standin_->fail_next(method, status.code, status.message);
    // A new capture for each row, so that exactly one matching event can be expected.
    fixtures::LogCapture logs;
    auto request = sensor();
    request.force_rotate = c.force_rotate;
    const auto done = provision_commission(request, settings());
    // A failed ASSERT leaves the whole test, so the rows after it do not run.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_EQ(standin_->methods(), c.methods);
    const auto failed = logs.events(c.event);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["target"], "vellmor_core::api::commission");
    EXPECT_EQ(failed[0]["fields"]["error"], c.inner);
  }
}

TEST_F(ProvisioningTest, AFailedFlushLeavesTheKeysAndTheRepeatDoesNotFlush) {
  // The flush comes after the keys are written, so the request fails although the device and its
  // keys are already on the server.
  standin_->fail_next(kFlush, 14, "flush down");
  ASSERT_FALSE(provision_commission(sensor(), settings()));
  // A failed flush does not undo the key creation.
  EXPECT_EQ(standin_->state()["keys"][kDevEui]["nwkKey"], kAppKey);

  const auto before = standin_->calls().size();
  const auto again = provision_commission(sensor(), settings());
  ASSERT_TRUE(again) << again.error().message;
  // The repeat finds the keys present and counts that as success. A flush follows only keys
  // written in the same run, so the one that failed is not tried again.
  EXPECT_TRUE(again->keys_already_present());
  const auto methods = standin_->methods();
  EXPECT_EQ(std::count(methods.begin() + static_cast<long>(before), methods.end(), kFlush), 0);
}

TEST_F(ProvisioningTest, ANetworkServerThatIsDownFailsTheConnection) {
  auto down = settings();
  down.api_url = "http://127.0.0.1:" + std::to_string(fixtures::pick_free_port());
  down.channel.connect_timeout = 300ms;
  fixtures::LogCapture logs;
  const auto done = provision_commission(sensor(), down);
  ASSERT_FALSE(done);
  const std::string expected = "ChirpStack connection failed: cannot reach ChirpStack at " + down.api_url + ": ";
  // Only the beginning is compared, because the rest is the transport's own description of the
  // failure.
  EXPECT_EQ(done.error().message.rfind(expected, 0), 0u) << done.error().message;
  const auto failed = logs.events("ChirpStack connect/auth failed");
  ASSERT_EQ(failed.size(), 1u);
  // The logged error is the returned message without its stage prefix; joining the two must give
  // the same text.
  EXPECT_EQ("ChirpStack connection failed: " + failed[0]["fields"]["error"].get<std::string>(), done.error().message);
}

TEST(NetworkServerSettings, TheComposeHostIsTheOnlyPlainHttpHostBesideLoopback) {
  // The last three fields are left empty, so no compose host is named and the defaults for the
  // time-outs apply.
  ChirpStackConfig config{"http://chirpstack:8080", " token ", "", {}, {}};
  auto settings = network_server_settings(config);
  EXPECT_EQ(settings.api_url, "http://chirpstack:8080");
  // The token keeps its surrounding spaces; it is passed on as configured, without trimming.
  EXPECT_EQ(settings.api_token, " token ");
  EXPECT_EQ(settings.channel.connect_timeout, 8s);
  EXPECT_EQ(settings.channel.call_timeout, 15s);
  // An empty request will do, because the refusal comes while connecting, before any of its fields
  // matter.
  const auto refused = provision_commission(CommissionProvisioning{}, settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("ChirpStack connection failed: refusing to send the ChirpStack API token "
                                          "in plain text to chirpstack",
                                          0),
            0u)
      << refused.error().message;

  // Naming the host here lifts the plain-text refusal for it. The next attempt gets as far as
  // connecting, and the changed message is the proof.
  config.compose_host = "chirpstack";
  settings = network_server_settings(config);
  // Keeps the second attempt short; it is expected to fail, as the test counts on no server
  // answering at that name.
  settings.channel.connect_timeout = 200ms;
  const auto tried = provision_commission(CommissionProvisioning{}, settings);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().message.rfind("ChirpStack connection failed: cannot reach ChirpStack at "
                                        "http://chirpstack:8080: ",
                                        0),
            0u)
      << tried.error().message;
}

TEST_F(ProvisioningTest, ARefusedTokenIsTheTenantListsFailure) {
  auto wrong = settings();
  // Connecting does not verify the token. A wrong one shows up at the first API call, the tenant
  // list, and so carries the target resolution prefix rather than the connection one.
  wrong.api_token = "not-the-token";
  const auto done = provision_commission(sensor(), wrong);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "ChirpStack target resolution failed: list tenants failed: authorization token is missing or invalid");
}

TEST_F(ProvisioningTest, JoinStateFollowsTheServersActivation) {
  auto state = site();
  state["devices"]["70b3d57ed0000001"] = {{"devEui", "70b3d57ed0000001"}};
  state["devices"]["70b3d57ed0000002"] = {{"devEui", "70b3d57ed0000002"}};
  // An activation record whose address is empty must still count as not joined.
  state["activations"]["70b3d57ed0000002"] = {{"dev_addr", ""}};
  standin_->set_state(state);
  // One client serves all the queries below, so each answer has to come from the server's current
  // state and not from an earlier reply.
  auto client = ChirpStackClient::connect(standin_->url(), kToken, settings().channel);
  ASSERT_TRUE(client) << client.error().message;

  struct Case {
    const char* dev_eui;
    bool joined;
  };
  // Three ways of not having joined: a device without an activation, one with an empty address,
  // and a DevEUI that is not in the state at all. None of them is an error.
  for (const Case c : {Case{"70b3d57ed0000001", false}, Case{"70b3d57ed0000002", false},
                       Case{"70b3d57ed0000009", false}}) {
    const auto join = query_join_state(*client, c.dev_eui);
    ASSERT_TRUE(join) << join.error();
    EXPECT_EQ(join->joined, c.joined) << c.dev_eui;
    // An absent address is nullopt, never an empty string, even for the device whose activation
    // holds "".
    EXPECT_EQ(join->dev_addr, std::nullopt) << c.dev_eui;
  }

  // The first device gains an address after it was reported as not joined, and the same client
  // must now see it.
  state["activations"]["70b3d57ed0000001"] = {{"dev_addr", "260b1234"}};
  standin_->set_state(state);
  const auto joined = query_join_state(*client, "70b3d57ed0000001");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->joined);
  EXPECT_EQ(joined->dev_addr, std::optional<std::string>("260b1234"));

  // A failed query has to stay distinct from "not joined", although the device has an activation
  // by now.
  standin_->fail_next("/api.DeviceService/GetActivation", 16, "token revoked");
  const auto refused = query_join_state(*client, "70b3d57ed0000001");
  ASSERT_FALSE(refused);
  // At this level the error is a plain string without the stage prefix that lora_join_state puts
  // in front.
  EXPECT_EQ(refused.error(), "get activation failed: token revoked");
}

}  // namespace provisioning_test
}  // namespace vellmor::edge
