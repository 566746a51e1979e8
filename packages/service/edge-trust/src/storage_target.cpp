/*
 * Decides where the BLE service sends its data: a confirmed Edge Server, a known cloud project or
 * the default. Each setter checks its input first and then changes the service's StorageConfig
 * through update_ble_service, which waits for the service to appear. An Edge Server also has to be
 * in the trusted list on disk or be confirmed by the user in a native dialog, after which it is
 * remembered. Access to that list runs under StateFileLock, because even a plain read may migrate
 * the older file.
 */
#include "vellmor/edge_trust/storage_target.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "unicode_space.hpp"
#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/private_file.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge_trust {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr std::string_view log_target = "vellmor_edge_trust::storage_target";
constexpr std::size_t kLegacyLimit = 8192;

// contains() comes first because operator[] on a const object must not be given a missing key; it
// is also false for a value that is not an object.
bool is_text_member(const nlohmann::json& object, const char* key) {
  return object.contains(key) && object[key].is_string();
}

// The unsigned check keeps out 1.0, which would otherwise compare equal to 1.
bool is_version_one(const nlohmann::json& document) {
  return document.is_object() && document.contains("version") && document["version"].is_number_unsigned() &&
         document["version"] == 1;
}

// One malformed entry rejects the whole list, which a save then treats as damaged. An empty array
// is valid and differs from none.
std::optional<std::vector<TrustedTarget>> parse_trusted_set(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !is_version_one(*parsed) || !parsed->contains("targets") || !(*parsed)["targets"].is_array()) {
    return std::nullopt;
  }
  std::vector<TrustedTarget> targets;
  for (const auto& entry : (*parsed)["targets"]) {
    if (!entry.is_object() || !is_text_member(entry, "supabaseUrl") || !is_text_member(entry, "supabaseAnonKey")) {
      return std::nullopt;
    }
    targets.push_back(TrustedTarget{entry["supabaseUrl"].get<std::string>(), entry["supabaseAnonKey"].get<std::string>()});
  }
  return targets;
}

// The older format holds a single target at the top level, under snake_case names.
std::optional<TrustedTarget> parse_legacy_target(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !is_version_one(*parsed) || !is_text_member(*parsed, "supabase_url") ||
      !is_text_member(*parsed, "supabase_anon_key")) {
    return std::nullopt;
  }
  return TrustedTarget{(*parsed)["supabase_url"].get<std::string>(), (*parsed)["supabase_anon_key"].get<std::string>()};
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Runs the update once the BLE service is there, waiting for it a little at start-up.
asio::awaitable<expected<void, std::string>> update_ble_service(CommandShell& shell, ServiceWait wait,
                                                                 const std::function<void(edge::StorageConfig&)>& update) {
  auto& state = service_state(shell);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // No pause follows the last attempt: 3 attempts mean at most 2 pauses. With 0 attempts the
  // update is never tried and the error is returned.
  for (unsigned attempt = 1; attempt <= wait.attempts; ++attempt) {
    if (state.update_storage_target(update)) co_return expected<void, std::string>();
    if (attempt == wait.attempts) break;
    timer.expires_after(wait.pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return make_unexpected(std::string("service not initialized yet"));
}

bool is_cloud_name(std::string_view text) {
  return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

}  // namespace

edge::StorageConfig default_storage_config() {
  edge::StorageConfig config;
  config.timescale_api_url = "http://localhost:3001";
  return config;
}

bool urls_share_origin(std::string_view a, std::string_view b) {
  const auto x = parse_web_url(a);
  const auto y = parse_web_url(b);
  if (!x || !y || (y->scheme != "http" && y->scheme != "https") || x->scheme != y->scheme) return false;
  const auto effective = [](const WebUrl& url) { return url.port ? url.port : default_port(url.scheme); };
  return x->host == y->host && effective(*x) == effective(*y);
}

expected<TrustedTargetPaths, std::string> trusted_target_paths() {
  auto dir = ble::app_data_dir();
  if (!dir) return make_unexpected(dir.error());
  // The two names differ by one letter: the plural is the current list, the singular the older
  // file that read_trusted_targets migrates.
  return TrustedTargetPaths{*dir / "trusted-edge-targets.json", *dir / "trusted-edge-target.json"};
}

// Call it with the lock on paths.primary held: it may set a damaged list aside, write a migrated
// one or remove the older file. `purpose` matters when the list is damaged or unreadable: ForSave
// sets a damaged one aside or returns the read error, while another read gets an empty list and
// leaves the file alone.
expected<std::vector<TrustedTarget>, std::string> read_trusted_targets(const TrustedTargetPaths& paths,
                                                                       TargetsRead purpose) {
  auto text = files::read_file(paths.primary, trusted_targets_limit, files::Links::Follow);
  // A list over the size limit is handled like one that does not parse: `targets` stays empty and
  // the purpose decides.
  if (text || text.error().code == EFBIG) {
    auto targets = text ? parse_trusted_set(*text) : std::nullopt;
    if (targets || purpose != TargetsRead::ForSave) return targets.value_or(std::vector<TrustedTarget>{});
    // The save replaces a damaged list: it is kept aside first.
    if (auto kept = keep_damaged_state_file(paths.primary); !kept) return make_unexpected(std::move(kept.error()));
    return std::vector<TrustedTarget>{};
  }
  // A list that is there but unreadable must not be replaced, by a save that lost its entries or
  // by the older file's migration: only a missing list is.
  if (!text.error().not_found()) {
    if (purpose == TargetsRead::ForSave) return make_unexpected(cannot_save_text(text.error().code));
    return std::vector<TrustedTarget>{};
  }

  std::vector<TrustedTarget> migrated;
  if (auto legacy = files::read_file(paths.legacy, kLegacyLimit, files::Links::Follow)) {
    if (auto target = parse_legacy_target(*legacy)) {
      migrated.push_back(std::move(*target));
      // Written before the older file is removed, so a failed write returns with that file still
      // there for the next read to migrate.
      if (auto written = write_trusted_targets(paths.primary, migrated); !written) {
        return make_unexpected(std::move(written.error()));
      }
    }
  }
  // Failure to remove is ignored: once a current list exists, the older file is no longer read.
  std::error_code ignored;
  fs::remove(paths.legacy, ignored);
  return migrated;
}

expected<void, std::string> write_trusted_targets(const fs::path& path, const std::vector<TrustedTarget>& targets) {
  std::string encoded;
  // The JSON library throws on text that is not valid UTF-8 when dumping.
  try {
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["targets"] = nlohmann::ordered_json::array();
    for (const auto& target : targets) {
      nlohmann::ordered_json entry;
      entry["supabaseUrl"] = target.supabase_url;
      entry["supabaseAnonKey"] = target.supabase_anon_key;
      document["targets"].push_back(std::move(entry));
    }
    encoded = document.dump(2);
  } catch (const std::exception& failure) {
    return make_unexpected(std::string("Cannot encode the trusted Edge targets: ") + failure.what());
  }
  // The limit is also the one for reading, so a list that would later count as oversized is not
  // written.
  if (encoded.size() > trusted_targets_limit) {
    return make_unexpected(std::string("Trusted Edge targets exceed the local safety limit"));
  }
  const fs::path dir = path.parent_path();
  if (auto made = files::create_folders(dir, 0700); !made) {
    return make_unexpected("Cannot create the desktop data directory: " + system_error_text(made.error().code));
  }
  // An existing folder may have a wider mode than the one asked for at creation, so it is narrowed
  // here each time.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return make_unexpected("Cannot secure the desktop data directory: " + system_error_text(errno));
  }
  return write_private_file_atomically(path, encoded);
}

// Both origin and key must match, so a known origin with a new key has to be confirmed again.
// Failure to lock or read counts as not trusted, which leads to the dialog rather than to an
// error.
bool is_trusted_target(const TrustedTargetPaths& paths, std::string_view origin, std::string_view anon_key) {
  // The read may migrate the legacy file, a write.
  const auto lock = StateFileLock::acquire(paths.primary);
  if (!lock) return false;
  const auto targets = read_trusted_targets(paths);
  if (!targets) return false;
  for (const auto& target : *targets) {
    if (target.supabase_url == origin && target.supabase_anon_key == anon_key) return true;
  }
  return false;
}

// Everything that can be refused without the user is checked before the dialog opens. Trust is
// stored before the service is updated, so if the service does not appear in time, a second try
// with the same values finds the target trusted and skips the dialog.
asio::awaitable<expected<void, std::string>> set_storage_target(CommandShell& shell, std::string timescale_api_url,
                                                                std::string supabase_url, std::string supabase_anon_key,
                                                                ServiceWait wait) {
  auto timescale = validate_edge_endpoint(timescale_api_url);
  if (!timescale) co_return make_unexpected(std::move(timescale.error()));
  auto rest = validate_edge_endpoint(supabase_url);
  if (!rest) co_return make_unexpected(std::move(rest.error()));
  // The sensor data and the session go to one server, the one named in the dialog, so both URLs
  // must have the same origin.
  if (!urls_share_origin(timescale->serialize(), rest->serialize())) {
    co_return make_unexpected(std::string("Timescale proxy must share the authenticated Supabase origin"));
  }
  if (!is_allowed_edge_host(*rest)) co_return make_unexpected(edge_host_refusal());
  const std::string timescale_base = without_trailing_slashes(timescale->serialize());
  const std::string origin = without_trailing_slashes(rest->serialize());
  if (auto key = validate_anon_key(supabase_anon_key); !key) co_return make_unexpected(std::move(key.error()));
  const auto paths = trusted_target_paths();
  if (!paths) co_return make_unexpected(paths.error());

  if (!is_trusted_target(*paths, origin, supabase_anon_key)) {
    auto confirmed = co_await confirm_in_native_dialog(
        shell, "Connect Edge Server",
        fmt::format("Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to {}?", origin),
        "Connect");
    if (!confirmed) co_return make_unexpected(std::move(confirmed.error()));
    // Taken only after the dialog, so no other user of the state files waits for the user's
    // answer. The list is then read again, as it may have changed meanwhile. The lock ends with
    // this block, before the next co_await.
    auto lock = StateFileLock::acquire(paths->primary);
    if (!lock) co_return make_unexpected(std::move(lock.error()));
    auto targets = read_trusted_targets(*paths, TargetsRead::ForSave);
    if (!targets) co_return make_unexpected(std::move(targets.error()));
    // Keeps one entry per origin: the old one goes and the new one is added at the end, which
    // makes the front the oldest.
    std::erase_if(*targets, [&](const TrustedTarget& target) { return target.supabase_url == origin; });
    targets->push_back(TrustedTarget{origin, supabase_anon_key});
    if (targets->size() > trusted_targets_kept) {
      // Drops from the front what exceeds the cap: one entry over the cap removes just the oldest.
      targets->erase(targets->begin(), targets->end() - static_cast<std::ptrdiff_t>(trusted_targets_kept));
    }
    if (auto written = write_trusted_targets(paths->primary, *targets); !written) {
      co_return make_unexpected(std::move(written.error()));
    }
  }

  // The callback refers to locals of this coroutine; that holds because the update is awaited
  // here. Clearing the Firebase fields and the API key leaves no credentials of an earlier target
  // beside the new ones.
  auto updated = co_await update_ble_service(shell, wait, [&](edge::StorageConfig& storage) {
    storage.timescale_api_url = timescale_base;
    storage.supabase_url = origin;
    storage.supabase_anon_key = supabase_anon_key;
    storage.api_key.reset();
    storage.firebase_project_id.reset();
    storage.firebase_region.reset();
  });
  if (!updated) co_return updated;
  log::info(log_target, "authenticated storage target updated", {{"url", timescale_base}});
  co_return expected<void, std::string>();
}

asio::awaitable<expected<void, std::string>> set_cloud_storage_target(CommandShell& shell, std::string project_id,
                                                                      std::optional<std::string> region,
                                                                      ServiceWait wait) {
  const std::string project(detail::trim_unicode_white_space(project_id));
  std::optional<std::string> chosen_region;
  if (region) {
    std::string text(detail::trim_unicode_white_space(*region));
    // A region that is blank after trimming counts as not given.
    if (!text.empty()) chosen_region = std::move(text);
  }
  bool known = false;
  for (const auto id : cloud_project_ids) known = known || project == id;
  // The project must be one of cloud_project_ids, and the region either absent or "us-central1";
  // other input is refused before the service is touched.
  const bool accepted = is_cloud_name(project) && known &&
                        (!chosen_region || (is_cloud_name(*chosen_region) && *chosen_region == "us-central1"));
  if (!accepted) co_return make_unexpected(std::string("unsupported Firebase project or region"));
  // The reverse of the Edge case: the Supabase fields are cleared, so only one kind of target is
  // set.
  auto updated = co_await update_ble_service(shell, wait, [&](edge::StorageConfig& storage) {
    storage.firebase_project_id = project;
    storage.firebase_region = chosen_region;
    storage.supabase_url.reset();
    storage.supabase_anon_key.reset();
    storage.api_key.reset();
  });
  if (!updated) co_return updated;
  log::info(log_target, "cloud storage target updated", {{"project", project}});
  co_return expected<void, std::string>();
}

asio::awaitable<expected<void, std::string>> clear_storage_target(CommandShell& shell, ServiceWait wait) {
  auto updated =
      co_await update_ble_service(shell, wait, [](edge::StorageConfig& storage) { storage = default_storage_config(); });
  if (!updated) co_return updated;
  log::info(log_target, "authenticated storage target cleared");
  co_return expected<void, std::string>();
}

}  // namespace vellmor::edge_trust
