/*
 * Turns a parsed service configuration into a ready back end for the Controller links, or into an
 * error that names the setting at fault. The path runs from reading the file to checking the
 * links' sensor-central blocks, then to choosing between the Supabase and the Firebase builder.
 * Both builders check URLs, names and credentials before they make the HTTP client, so a bad
 * setting is reported ahead of a client fault. Inner failures travel as LinkError and become a
 * two-element ConfigError chain at the outer level. The inventory and file-mode checks stand apart
 * from this path: they log a warning and let the caller go on.
 */
#include "vellmor/edge_config/validation.hpp"

#include <fmt/format.h>

#include "vellmor/edge_config/cloud_function.hpp"
#include "vellmor/http/url.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {
namespace {

constexpr std::string_view daemon_target = "vellmor_edge_daemon";
constexpr std::string_view firebase_target = "vellmor_controller_link::backend::firebase";
constexpr std::string_view default_function_region = "us-central1";
constexpr std::string_view link_function_name = "RozuruvOdeVevurArur58213940";

std::string_view trimmed(std::string_view text) { return json::trim_unicode_white_space(text); }

// The optional is tested before it is dereferenced; text made only of white space counts as unset.
bool is_set(const std::optional<std::string>& text) { return text && !trimmed(*text).empty(); }

// A back-end URL: trimmed, and blank counts as absent.
std::optional<std::string> backend_url(const std::optional<std::string>& text) {
  if (!is_set(text)) return std::nullopt;
  return std::string(trimmed(*text));
}

// Removes every slash at the end, so "host//" becomes "host". Text made only of slashes comes back
// empty, which check_inventory_settings tests for.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

LinkError config_error(std::string message) { return LinkError::config(std::move(message)); }

// The URL is never repeated: it may carry credentials.
expected<void, LinkError> check_backend_url(const std::string& url, std::string_view key) {
  auto checked = http::check_service_url(url);
  if (!checked) return make_unexpected(config_error(fmt::format("{} {}", key, checked.error())));
  return {};
}

// Cloud project ids are lower-case letters, digits and hyphens: nothing that can change the host.
bool valid_project_id(std::string_view id) {
  // Emptiness must be tested first, as front() and back() are undefined on an empty view. "p-1"
  // passes; "1p", "P-1" and "p-" do not.
  if (id.empty() || id.size() > 63 || id.front() < 'a' || id.front() > 'z' || id.back() == '-') return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The URL and the key are picked separately, each from [kyz_backend] first and [storage] second,
// so the two may come from different sections.
expected<std::shared_ptr<ControllerLinkBackend>, LinkError> build_supabase(const ServiceConfig& config) {
  // The copy can be used even when the section is absent: it then carries the default table names,
  // so nothing below has to test for the section.
  const KyzBackendConfig backend = clone_kyz_backend_config(config);
  const auto& storage = config.storage;
  std::optional<std::string> url = backend_url(backend.supabase_url);
  // Follows the URL to its source, so that a failed check blames the section the URL really came
  // from.
  std::string_view url_key = "[kyz_backend].supabase_url";
  if (!url) {
    url = backend_url(storage.supabase_url);
    url_key = "[storage].supabase_url";
  }
  if (!url) return make_unexpected(config_error("supabase mode requires [kyz_backend].supabase_url or [storage].supabase_url"));
  if (auto checked = check_backend_url(*url, url_key); !checked) return make_unexpected(checked.error());

  // A reference to one of two existing optionals, not a copy; it stays valid because backend and
  // config both live until the return.
  const std::optional<std::string>& key = backend.supabase_key ? backend.supabase_key : storage.supabase_service_role_key;
  if (!key) {
    return make_unexpected(config_error(
        "supabase mode requires [kyz_backend].supabase_key or [storage].supabase_service_role_key (the anon key "
        "cannot execute wired RPCs)"));
  }
  // The table name becomes part of a REST path, so it may only be a plain identifier.
  if (!is_plain_identifier(backend.telemetry_table)) {
    return make_unexpected(config_error(
        "[kyz_backend].telemetry_table must be a plain identifier (ASCII letters, digits and '_', not starting "
        "with a digit, at most 63 characters)"));
  }
  // The dedicated Timescale key wins over the general api_key; with neither, the writer is given
  // no key at all.
  const auto& readings_key = storage.timescale_api_key ? storage.timescale_api_key : storage.api_key;
  // Relayed from the links' loop, like the back end's own calls.
  StorageWriter readings = new_storage_writer(
      storage.timescale_api_url, readings_key ? std::optional<std::string_view>(*readings_key) : std::nullopt, true);
  auto client = build_backend_http_client();
  if (!client) return make_unexpected(std::move(client.error()));
  // The trailing slashes go only here, after the URL has been checked as it was configured. The
  // key is copied, since it may refer into the caller's configuration.
  return std::make_shared<SupabaseBackend>(without_trailing_slashes(std::move(*url)), *key, backend.telemetry_table,
                                           std::move(*client), std::move(readings));
}

// Works in a fixed order: credential file, device count, device ids, function URL, HTTP client. A
// credential fault is therefore reported even when the URL settings are wrong too.
expected<std::shared_ptr<ControllerLinkBackend>, LinkError> build_firebase(const ServiceConfig& config,
                                                                           const ValidationOptions& options) {
  const KyzBackendConfig backend = clone_kyz_backend_config(config);
  if (!backend.credential_path) {
    return make_unexpected(config_error(
        fmt::format("firebase Controller backend requires [kyz_backend].credential_path{}",
                    backend.auth_token ? "; [kyz_backend].auth_token is deprecated and is not accepted" : "")));
  }
  // With a credential path present, a leftover auth_token is no error. The warning needs a logger,
  // and options.events may be null.
  if (backend.auth_token && options.events != nullptr) {
    options.events->log(log::Level::Warn, firebase_target,
                        "ignoring deprecated [kyz_backend].auth_token; using scoped edge credential file");
  }
  const auto& path = *backend.credential_path;
  if (auto loaded = load_edge_credential(path, options.now); !loaded) {
    return make_unexpected(config_error(
        fmt::format("failed to load [kyz_backend].credential_path {}: {}", path.string(), loaded.error().to_string())));
  }
  // Loaded again for the scope checks, as the back end itself reads it at every call.
  auto credential = load_edge_credential(path, options.now);
  if (!credential) {
    return make_unexpected(
        config_error(fmt::format("failed to validate edge credential scope: {}", credential.error().to_string())));
  }
  // The loop below only asks whether each configured link is covered, so it would accept a
  // credential for more devices than are configured. The count closes that gap: a credential for
  // ctl-1 and ctl-2 with a single link for ctl-1 gives 2 against 1 and is refused.
  if (credential->device_ids.size() != config.kyz_links.size()) {
    return make_unexpected(config_error(fmt::format(
        "edge credential is scoped to {} device(s), but {} [[kyz_links]] are configured; re-enroll the installation",
        credential->device_ids.size(), config.kyz_links.size())));
  }
  for (const auto& link : config.kyz_links) {
    if (auto scoped = check_credential_scope(*credential, link.device_id, options.now); !scoped) {
      return make_unexpected(config_error(fmt::format("edge credential does not authorize configured Controller device {}: {}",
                                                      link.device_id, scoped.error().to_string())));
    }
  }
  std::string function_url;
  // An explicit ingest_url wins, and [cloud].project_id is then not looked at, not even to check
  // its form.
  if (auto ingest = backend_url(backend.ingest_url)) {
    if (auto checked = check_backend_url(*ingest, "[kyz_backend].ingest_url"); !checked) {
      return make_unexpected(checked.error());
    }
    function_url = std::move(*ingest);
  } else {
    // No cloud project is built in: the enrollment must name one.
    const std::string_view project = config.cloud && config.cloud->project_id ? trimmed(*config.cloud->project_id) : "";
    if (project.empty()) {
      return make_unexpected(config_error("firebase Controller backend requires [cloud].project_id or [kyz_backend].ingest_url"));
    }
    if (!valid_project_id(project)) {
      return make_unexpected(config_error(
          "[cloud].project_id is not a cloud project id (lower-case letters, digits and hyphens)"));
    }
    function_url = cloud_link_function_url(project);
  }
  auto client = build_backend_http_client();
  if (!client) return make_unexpected(std::move(client.error()));
  return std::make_shared<FirebaseBackend>(std::move(function_url), path, std::move(*client));
}

}  // namespace

// The project id goes into the host name as it stands, so it must have been checked before, as
// build_firebase does with valid_project_id. For "p-1" the first host label is "us-central1-p-1".
std::string cloud_link_function_url(std::string_view project_id) {
  return fmt::format("https://{}-{}.cloudfunctions.net/{}", default_function_region, project_id, link_function_name);
}

// Compares plain ASCII ranges, so the result does not depend on the locale and bytes outside ASCII
// fail. "kyz_telemetry" passes; "2nd", "a-b" and "a/b" do not.
bool is_plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 63 || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Gives the reason for a refusal, or nullopt when the settings are acceptable.
std::optional<std::string> validate_sensor_central(const KyzSensorCentralConfig& settings) {
  constexpr unsigned max_slots = 8;
  // Checked before the span is worked out, so the span below is between 16 and 128 registers.
  if (settings.max_sensors < 1 || settings.max_sensors > max_slots) {
    return fmt::format("max_sensors must be between 1 and {}, got {}", max_slots, settings.max_sensors);
  }
  const std::uint32_t span = 16U * settings.max_sensors;
  // The sum is the address one past the last register, so 65536 itself is still allowed. With 8
  // sensors the span is 128: a base of 0xFF80 ends at exactly 65536 and passes, while 0xFF81 gives
  // 65537 and fails.
  if (settings.register_base + span > 65536U) {
    return fmt::format("sensor-central register span 0x{:04X} + {} registers exceeds 0xFFFF", settings.register_base,
                       span);
  }
  return std::nullopt;
}

// The order of the tests is the precedence. Supabase settings in [kyz_backend], or a complete pair
// in [storage], beat an active cloud; an active cloud beats half a pair in [storage].
expected<std::shared_ptr<ControllerLinkBackend>, LinkError> select_controller_backend(const ServiceConfig& config,
                                                                                     const ValidationOptions& options) {
  // Either key is enough to choose Supabase here; build_supabase then looks for the other one in
  // [storage].
  const bool backend_names_supabase =
      config.kyz_backend && (is_set(config.kyz_backend->supabase_url) || is_set(config.kyz_backend->supabase_key));
  const bool storage_url = is_set(config.storage.supabase_url);
  const bool storage_key = is_set(config.storage.supabase_service_role_key);
  const bool cloud_active = config.cloud && config.cloud->enabled;
  if (backend_names_supabase || (storage_url && storage_key)) return build_supabase(config);
  if (cloud_active) return build_firebase(config, options);
  // Half a pair with no active cloud still goes to the Supabase builder, because its message names
  // the absent setting where the general one below would not.
  if (storage_url || storage_key) return build_supabase(config);
  return make_unexpected(config_error("wired Controller links require an active Cloud enrollment or Supabase Edge connection"));
}

// Success may carry a null pointer: with no links there is no back end to build, and callers must
// expect that.
expected<std::shared_ptr<ControllerLinkBackend>, ConfigError> validate_service_config(const ServiceConfig& config,
                                                                                     const ValidationOptions& options) {
  // The first element tells the stage, the second the cause.
  const auto fail = [](const LinkError& error) {
    return make_unexpected(
        ConfigError{{"failed to initialize Controller link backend during config validation", error.to_string()}});
  };
  for (const auto& link : config.kyz_links) {
    if (!link.sensor_central) continue;
    if (auto reason = validate_sensor_central(*link.sensor_central)) {
      return fail(config_error(fmt::format("invalid sensor_central config for Controller device {}: {}", link.device_id, *reason)));
    }
  }
  // Returns before a back end is chosen, so a configuration without links needs neither Supabase
  // nor cloud settings.
  if (config.kyz_links.empty()) return std::shared_ptr<ControllerLinkBackend>();
  auto backend = select_controller_backend(config, options);
  if (!backend) return fail(backend.error());
  // The two expected types differ in their error, so the pointer is moved out and wrapped anew.
  return std::move(*backend);
}

expected<CheckedConfig, ConfigError> read_and_validate_config(const std::filesystem::path& path,
                                                              const ValidationOptions& options) {
  auto loaded = load_service_config(path);
  if (!loaded) return make_unexpected(std::move(loaded.error()));
  // Validation reads the configuration in place; it is moved into the result only after this has
  // succeeded. The file mode is passed on without being judged.
  auto backend = validate_service_config(loaded->config, options);
  if (!backend) return make_unexpected(std::move(backend.error()));
  return CheckedConfig{std::move(loaded->config), loaded->file_mode, std::move(*backend)};
}

// The result has three forms: settings when both values are there, a warning when one is missing
// or unusable, and neither when the inventory is not configured at all.
InventoryCheck check_inventory_settings(const StorageConfig& storage) {
  const bool url = is_set(storage.supabase_url);
  const bool key = is_set(storage.supabase_service_role_key);
  const auto problem = [](std::string_view text) {
    return InventoryCheck{std::nullopt, fmt::format("Controller inventory configuration error: {}", text)};
  };
  if (!url && !key) return {};
  if (!key) return problem("Supabase URL is set but its service-role key is missing");
  if (!url) return problem("Supabase service-role key is set but its URL is missing");
  std::string base = without_trailing_slashes(std::string(trimmed(*storage.supabase_url)));
  // A URL such as "/" is not blank, so it passes is_set, but nothing is left once its slashes are
  // gone.
  if (base.empty()) return problem("Supabase URL is empty");
  return InventoryCheck{InventorySettings{std::move(base), std::string(trimmed(*storage.supabase_service_role_key))},
                        std::nullopt};
}

// A caller gets nullopt both for an inventory that is not configured and for a faulty one; only
// the log tells them apart.
std::optional<InventorySettings> check_inventory_settings(const StorageConfig& storage, log::Logger& logger) {
  auto check = check_inventory_settings(storage);
  if (check.warning) {
    const log::Field fields[] = {{"error", *check.warning}};
    logger.log(log::Level::Warn, daemon_target,
               "Controller factory inventory is misconfigured; Controller commissioning will fail closed", fields);
  }
  return std::move(check.settings);
}

bool warn_if_config_exposed(const std::filesystem::path& path, std::uint32_t mode, log::Logger& logger) {
  // 044 holds the read bits of group and others. 0640 leaves 040 and warns; 0600 and 0610 leave 0
  // and do not, as only reading counts here.
  if ((mode & 044) == 0) return false;
  const std::string path_text = path.string();
  // The mask drops the file type bits, so a mode of 0100640 is shown as "640".
  const std::string mode_text = fmt::format("{:o}", mode & 07777);
  const log::Field fields[] = {{"path", path_text}, {"mode", mode_text}};
  logger.log(log::Level::Warn, daemon_target, "configuration file is readable by group or other users", fields);
  return true;
}

}  // namespace vellmor::edge
