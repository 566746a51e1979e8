#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_trust/command_shell.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// The storage target every run of the application begins with: the time-series API on this
// computer (http://localhost:3001), nothing else set.
edge::StorageConfig default_storage_config();

// The two cloud projects the application is built for: production and staging.
inline constexpr std::string_view cloud_project_ids[] = {"vellmor-cloud", "vellmor-cloud-staging"};

// An Edge Server the person approved as storage target.
struct TrustedTarget {
  std::string supabase_url;       // the REST origin, no trailing "/"
  std::string supabase_anon_key;  // the public key approved with it
  friend bool operator==(const TrustedTarget&, const TrustedTarget&) = default;
};

struct TrustedTargetPaths {
  std::filesystem::path primary;  // trusted-edge-targets.json
  std::filesystem::path legacy;   // trusted-edge-target.json, read only to migrate it
};

inline constexpr std::size_t trusted_targets_limit = 524288;
inline constexpr std::size_t trusted_targets_kept = 64;

// Both parse, b is http or https, and the two share scheme, host and effective port.
bool urls_share_origin(std::string_view a, std::string_view b);

expected<TrustedTargetPaths, std::string> trusted_target_paths();

// How a read treats a file that is there but cannot be read: as empty (a check), or as the
// failure of the save that is about to replace it (only a missing file is an empty list then).
enum class TargetsRead : unsigned char { Check, ForSave };

// The approvals, migrating the older single-target file when the list has none. An error only
// when a migration cannot be written, or, for a save, when the list cannot be read. For a save, a
// list that is read but is not one (or too large) is kept aside as damaged and reads as empty.
// Callers hold the list's StateFileLock.
expected<std::vector<TrustedTarget>, std::string> read_trusted_targets(const TrustedTargetPaths& paths,
                                                                       TargetsRead purpose = TargetsRead::Check);

expected<void, std::string> write_trusted_targets(const std::filesystem::path& path,
                                                  const std::vector<TrustedTarget>& targets);

bool is_trusted_target(const TrustedTargetPaths& paths, std::string_view origin, std::string_view anon_key);

// How the commands wait for the BLE service's slot to be filled.
struct ServiceWait {
  unsigned attempts = 20;
  std::chrono::milliseconds pause{50};
};

// set_storage_target: an Edge Server's time-series API and REST origin, approved by the person
// the first time that origin is chosen with that key.
boost::asio::awaitable<expected<void, std::string>> set_storage_target(CommandShell& shell, std::string timescale_api_url,
                                                                       std::string supabase_url,
                                                                       std::string supabase_anon_key,
                                                                       ServiceWait wait = {});

// set_cloud_storage_target: one of the application's cloud projects, in us-central1.
boost::asio::awaitable<expected<void, std::string>> set_cloud_storage_target(CommandShell& shell, std::string project_id,
                                                                             std::optional<std::string> region,
                                                                             ServiceWait wait = {});

// clear_storage_target: back to the default.
boost::asio::awaitable<expected<void, std::string>> clear_storage_target(CommandShell& shell, ServiceWait wait = {});

}  // namespace vellmor::edge_trust
