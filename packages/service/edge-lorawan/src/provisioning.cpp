/*
 * Registers a LoRaWAN device in ChirpStack through its RPC client and reads back whether the
 * device has joined. provision_commission drives the order: connect, choose an application and
 * device profile, create or update the device, store its key, then clear its dev-nonces if the key
 * was written. The helpers borrow the connected client and keep nothing between calls, so a
 * repeated commission learns what is already there from the server's already-exists answers.
 * Helpers return an error text naming the step that failed, and provision_commission logs it and
 * wraps it in a ProvisionError.
 */
#include "vellmor/edge_lorawan/provisioning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vellmor/core/join_eui.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {
namespace {

constexpr std::string_view kClientTarget = "vellmor_core::chirpstack";
constexpr std::string_view kCommissionTarget = "vellmor_core::api::commission";
constexpr int kRegionUs915 = 2;
// Profiles are fetched in one request, so choosing by region and finding by name both look at no
// more than this many.
constexpr std::uint32_t kProfileListLimit = 100;

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Narrows the view from both ends and copies only what is left. Text made of blanks alone gives an
// empty string, which commission_profile_name treats as no name given.
std::string trim(std::string_view text) {
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

struct TenantAndApplication {
  std::string tenant_id;
  std::string application_id;
};

// Takes the first entry of each listing, so the server's order decides which tenant and
// application are used. An empty listing is an error here, since a device cannot be registered
// without an application.
expected<TenantAndApplication, std::string> first_tenant_and_application(ChirpStackClient& client) {
  auto tenants = client.list_tenants(1);
  if (!tenants) return make_unexpected(fmt::format("list tenants failed: {}", tenants.error().message));
  if (tenants->empty()) return make_unexpected(std::string("ChirpStack has no tenants"));
  // The tenant comes first because the application listing is scoped by its id; application_id
  // stays empty until that second listing succeeds.
  TenantAndApplication found{tenants->front().id, {}};
  auto applications = client.list_applications(found.tenant_id, 1);
  if (!applications) {
    return make_unexpected(fmt::format("list applications failed: {}", applications.error().message));
  }
  if (applications->empty()) return make_unexpected(std::string("ChirpStack tenant has no applications"));
  found.application_id = applications->front().id;
  return found;
}

// An empty list counts as success here and the callers differ on it: resolve_targets reports an
// error, while resolve_named_targets handles it as a name that was not found.
expected<std::vector<DeviceProfileItem>, std::string> list_profiles(ChirpStackClient& client,
                                                                    const std::string& tenant_id) {
  auto profiles = client.list_device_profiles(tenant_id, kProfileListLimit);
  if (!profiles) return make_unexpected(fmt::format("list device-profiles failed: {}", profiles.error().message));
  return std::move(*profiles);
}

}  // namespace

std::string_view keys_outcome_name(KeysOutcome outcome) {
  // There is no default case, so compilers can warn when a new enumerator is left out; the return
  // after the switch serves only values outside the enumeration.
  switch (outcome) {
    case KeysOutcome::Created:
      return "Created";
    case KeysOutcome::AlreadyPresent:
      return "AlreadyPresent";
    case KeysOutcome::Rotated:
      return "Rotated";
  }
  return "Created";
}

// Decides whether a failed create means the record is already there, which is what sends
// provision_device on to its update path. The text is searched as well as the code, so code 13
// with "Duplicate key value" still counts: it is lowered to "duplicate key value" and matches the
// second phrase. Phrases added here must be in lower case.
bool is_already_exists_error(const RpcStatus& status) {
  if (status.code == kRpcAlreadyExists) return true;
  const auto message = lower(status.message);
  for (std::string_view phrase : {"already exists", "duplicate key", "unique constraint"}) {
    if (message.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Serves requests that name no profile. A US915 profile is preferred, and without one the first in
// the list is used whatever its region.
expected<ProvisioningTargets, std::string> resolve_targets(ChirpStackClient& client) {
  auto base = first_tenant_and_application(client);
  if (!base) return make_unexpected(std::move(base.error()));
  auto profiles = list_profiles(client, base->tenant_id);
  if (!profiles) return make_unexpected(std::move(profiles.error()));
  if (profiles->empty()) return make_unexpected(std::string("ChirpStack tenant has no device-profiles"));
  const auto us915 = std::find_if(profiles->begin(), profiles->end(),
                                  [](const DeviceProfileItem& p) { return p.region == kRegionUs915; });
  // This reference points into the profiles list, so the list has to outlive it. The empty check
  // above is what makes front() valid.
  const auto& chosen = us915 != profiles->end() ? *us915 : profiles->front();
  ProvisioningTargets targets{base->application_id, chosen.id};
  log::info(kClientTarget, "resolved ChirpStack provisioning targets",
            {{"application_id", targets.application_id}, {"device_profile_id", targets.device_profile_id}});
  return targets;
}

// Describes the profile that resolve_named_targets creates when a controller's profile is missing.
// An existing profile of that name is used as it stands, so changing a value here does not alter
// profiles already on the server.
DeviceProfileSpec class_c_profile(const std::string& tenant_id, const std::string& profile_name) {
  DeviceProfileSpec spec;
  spec.tenant_id = tenant_id;
  spec.name = profile_name;
  spec.description = "Created by Edge Server controller provisioning";
  spec.region = kRegionUs915;
  spec.mac_version = 3;          // LoRaWAN 1.0.3
  spec.reg_params_revision = 0;  // revision A
  spec.adr_algorithm_id = "default";
  spec.flush_queue_on_activate = true;
  spec.uplink_interval = 3600;
  // Over-the-air activation has to be on, because provision_device stores an AppKey and that key
  // is used only in the join procedure.
  spec.supports_otaa = true;
  spec.supports_class_b = false;
  spec.supports_class_c = true;
  spec.class_c_timeout = 5;
  return spec;
}

// Looks a profile up by exact, case-sensitive name, taking the first match. When there is none,
// `missing` decides between an error and creating the profile; failures of the listings themselves
// are errors in both modes.
expected<ProvisioningTargets, TargetError> resolve_named_targets(ChirpStackClient& client,
                                                                 const std::string& profile_name,
                                                                 MissingProfile missing) {
  auto base = first_tenant_and_application(client);
  if (!base) return make_unexpected(TargetError{std::move(base.error())});
  auto profiles = list_profiles(client, base->tenant_id);
  if (!profiles) return make_unexpected(TargetError{std::move(profiles.error())});
  const auto named = std::find_if(profiles->begin(), profiles->end(),
                                  [&](const DeviceProfileItem& p) { return p.name == profile_name; });
  ProvisioningTargets targets{base->application_id, {}};
  if (named != profiles->end()) {
    targets.device_profile_id = named->id;
  } else if (missing == MissingProfile::Refuse) {
    // The trailing true marks the error as a missing profile, which lets provision_commission pass
    // this text on without its usual prefix.
    return make_unexpected(TargetError{fmt::format("device profile '{}' not found", profile_name), true});
  } else {
    log::info(kClientTarget, "Class C device-profile absent — creating", {{"profile_name", profile_name}});
    auto created = client.create_device_profile(class_c_profile(base->tenant_id, profile_name));
    if (!created) {
      return make_unexpected(TargetError{fmt::format("create device-profile failed: {}", created.error().message)});
    }
    // A successful create answers with the new profile's id, so the list need not be read again.
    targets.device_profile_id = std::move(*created);
  }
  log::info(kClientTarget, "resolved ChirpStack Class C provisioning targets",
            {{"application_id", targets.application_id},
             {"device_profile_id", targets.device_profile_id},
             {"profile_name", profile_name}});
  return targets;
}

// Works by trying to create and reacting to an already-exists answer, first for the device and
// then for its keys. The steps are separate calls with no rollback: if the key step fails, the
// device record stays, and a later run goes through the update branch. An existing device is
// always brought up to date, but existing keys are replaced only with force_rotate.
expected<KeysOutcome, std::string> provision_device(ChirpStackClient& client, const DeviceProvisioning& in) {
  const DeviceRecord device{in.dev_eui,           in.name, "Provisioned by Edge Server", in.application_id,
                            in.device_profile_id, false,   false,                        in.join_eui};
  if (auto created = client.create_device(device); created) {
    log::info(kClientTarget, "created ChirpStack device", {{"dev_eui", in.dev_eui}});
  } else if (is_already_exists_error(created.error())) {
    log::info(kClientTarget, "ChirpStack device already exists — updating profile/application",
              {{"dev_eui", in.dev_eui}});
    // Sends the same record as the create did, so the name, application and profile of an existing
    // device are overwritten with the requested ones.
    if (auto updated = client.update_device(device); !updated) {
      return make_unexpected(fmt::format("update existing device failed: {}", updated.error().message));
    }
  } else {
    return make_unexpected(fmt::format("create device failed: {}", created.error().message));
  }

  // LoRaWAN 1.0.x devices take their AppKey from the network root key field.
  const DeviceKeysRecord keys{in.dev_eui, in.app_key, {}, {}};
  auto created = client.create_keys(keys);
  if (created) {
    log::info(kClientTarget, "set ChirpStack device keys", {{"dev_eui", in.dev_eui}});
    return KeysOutcome::Created;
  }
  if (!is_already_exists_error(created.error())) {
    return make_unexpected(fmt::format("create device keys failed: {}", created.error().message));
  }
  // The stored key is not compared with the requested one. AlreadyPresent therefore says only that
  // some key exists, not that it equals in.app_key.
  if (!in.force_rotate) {
    log::info(kClientTarget, "device keys already present — leaving unchanged (force_rotate=false)",
              {{"dev_eui", in.dev_eui}});
    return KeysOutcome::AlreadyPresent;
  }
  log::warn(kClientTarget, "device keys exist — force_rotate updating AppKey", {{"dev_eui", in.dev_eui}});
  if (auto updated = client.update_keys(keys); !updated) {
    return make_unexpected(fmt::format("update device keys failed: {}", updated.error().message));
  }
  return KeysOutcome::Rotated;
}

// ChirpStack refuses a join whose DevNonce it has already seen for the device. Clearing that
// record lets a device with a newly written key join again even if it repeats earlier nonces.
expected<void, std::string> flush_dev_nonces(ChirpStackClient& client, const std::string& dev_eui) {
  if (auto flushed = client.flush_dev_nonces(dev_eui); !flushed) {
    return make_unexpected(fmt::format("flush dev-nonces failed: {}", flushed.error().message));
  }
  log::info(kClientTarget, "flushed ChirpStack OTAA dev-nonces", {{"dev_eui", dev_eui}});
  return {};
}

NetworkServerSettings network_server_settings(const ChirpStackConfig& config) {
  NetworkServerSettings settings{config.api_url, config.api_token, {}};
  // Names the one non-loopback host that the client may reach over plain http; the other channel
  // options keep their defaults.
  settings.channel.plaintext_host = config.compose_host;
  return settings;
}

// Picks the profile name for a commission; nullopt sends provision_commission to resolve_targets.
// A controller gets the fixed name even if another was requested. For other devices "  Door "
// becomes "Door", and "   " becomes nullopt.
std::optional<std::string> commission_profile_name(bool controller, const std::optional<std::string>& requested) {
  if (controller) return std::string(kControllerProfileName);
  if (!requested) return std::nullopt;
  auto trimmed = trim(*requested);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Blocks the calling thread through a series of network calls, so coroutines should go through
// provision_commission_async. It stops at the first failing step and leaves earlier changes on the
// server.
expected<ProvisionedDevice, ProvisionError> provision_commission(const CommissionProvisioning& request,
                                                                 const NetworkServerSettings& settings) {
  const std::string join_eui(core::kSystemJoinEui);
  // The AppKey is deliberately absent from the logged fields; keep it out of any added here.
  log::info(kCommissionTarget, "commissioning factory DevEUI into ChirpStack",
            {{"serial_number", request.serial_number},
             {"dev_eui", request.dev_eui},
             {"name", request.device_name},
             {"force_rotate", request.force_rotate}});

  // Logs the bare cause under the event name and returns it with the outer prefix, so the log and
  // the caller's text share the same inner message.
  const auto fail = [](std::string_view event, std::string_view outer, const std::string& inner) {
    log::error(kCommissionTarget, event, {{"error", inner}});
    return make_unexpected(ProvisionError{fmt::format("{}{}", outer, inner)});
  };

  auto client = ChirpStackClient::connect(settings.api_url, settings.api_token, settings.channel);
  if (!client) return fail("ChirpStack connect/auth failed", "ChirpStack connection failed: ", client.error().message);

  // Starts as an error only because the variable needs some value; each branch below assigns over
  // it.
  expected<ProvisioningTargets, TargetError> targets = make_unexpected(TargetError{});
  if (request.profile_name) {
    // Only a controller may have its profile created. Another device that names an unknown profile
    // is refused, so a mistyped name does not add a profile to the server.
    targets = resolve_named_targets(*client, *request.profile_name,
                                    request.controller ? MissingProfile::CreateClassC : MissingProfile::Refuse);
  } else if (auto resolved = resolve_targets(*client); resolved) {
    targets = std::move(*resolved);
  } else {
    targets = make_unexpected(TargetError{std::move(resolved.error())});
  }
  if (!targets) {
    // A sensor's missing profile is the request's fault, told in its own words.
    if (targets.error().profile_missing) return fail("ChirpStack resolve_targets failed", "", targets.error().text);
    return fail("ChirpStack resolve_targets failed", "ChirpStack target resolution failed: ", targets.error().text);
  }

  const DeviceProvisioning device{request.dev_eui, request.device_name, targets->application_id,
                                  targets->device_profile_id, join_eui, request.app_key, request.force_rotate};
  auto outcome = provision_device(*client, device);
  if (!outcome) return fail("ChirpStack provision_device failed", "ChirpStack provision failed: ", outcome.error());

  // Created and Rotated both mean the key was just written, so old nonces must go. With
  // AlreadyPresent the key is unchanged and the nonce history, which guards against replayed
  // joins, is kept.
  if (*outcome != KeysOutcome::AlreadyPresent) {
    if (auto flushed = flush_dev_nonces(*client, request.dev_eui); !flushed) {
      return fail("ChirpStack flush_dev_nonces failed", "ChirpStack dev-nonce flush failed: ", flushed.error());
    }
  }
  log::info(kCommissionTarget, "factory DevEUI registered in ChirpStack",
            {{"serial_number", request.serial_number},
             {"dev_eui", request.dev_eui},
             {"application_id", targets->application_id},
             {"keys_outcome", keys_outcome_name(*outcome)}});
  return ProvisionedDevice{request.serial_number,       request.dev_eui, targets->application_id,
                           targets->device_profile_id, true,            *outcome,
                           join_eui};
}

// Treats not-found as an ordinary "not joined" answer, so a device unknown to the server and one
// still waiting to join look the same to the caller. Other failures stay errors.
expected<JoinState, std::string> query_join_state(ChirpStackClient& client, const std::string& dev_eui) {
  auto answer = client.get_activation(dev_eui);
  if (!answer) {
    if (answer.error().code == kRpcNotFound) return JoinState{};
    return make_unexpected(fmt::format("get activation failed: {}", answer.error().message));
  }
  // The address is what proves a join: "01ab23cd" gives a joined state carrying it, while an
  // absent or empty one gives the default state.
  if (!answer->dev_addr || answer->dev_addr->empty()) return JoinState{};
  return JoinState{true, answer->dev_addr};
}

}  // namespace vellmor::edge
