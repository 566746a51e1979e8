#pragma once

// The desktop's side of the Edge daemon configuration it keeps in its data folder.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

struct CloudTable {
  std::string project_id;  // the built-in default when the table has none
  bool enabled = true;
  friend bool operator==(const CloudTable&, const CloudTable&) = default;
};

struct KyzBackendTable {
  std::optional<std::string> ingest_url;
  std::optional<std::string> credential_path;
  friend bool operator==(const KyzBackendTable&, const KyzBackendTable&) = default;
};

struct CloudLinkSettings {
  std::filesystem::path credential_path;
  std::optional<CloudTable> cloud;
  std::optional<KyzBackendTable> kyz_backend;
  // Empty when the file names no ingest address and no cloud project is known.
  std::string ingest_url;
};

struct CloudEnrollmentState {
  std::filesystem::path credential_path;
  bool cloud_enabled = false;
  bool credential_present = false;
};

// The daemon configuration in the desktop data directory, created from its template (0600, the
// folder 0700) when missing; a link or another kind of file in its place, or a data directory
// that is a link, is refused. Two processes at once leave one file: the template is staged beside
// it and hard-linked into place, so it never replaces a file that appeared meanwhile.
expected<std::filesystem::path, std::string> ensure_daemon_config_file();

// The template's text, as a missing configuration gets it.
std::string_view daemon_config_template();

// Sets string keys of one table of the configuration at `path` (the table is made when missing),
// keeping every other table and key; comments and layout are not kept, keys come out sorted. A
// damaged file, or a `table` key that holds something other than a table ("[{table}] must be a
// TOML table"), is refused and the file left as it was; the new text replaces it by rename.
expected<void, std::string> set_daemon_config_table(const std::filesystem::path& path, std::string_view table,
                                                    std::span<const std::pair<std::string, std::string>> pairs);

// The cloud project assumed when the configuration names none (a build setting; may be empty).
std::string default_cloud_project_id();

// Reads the `cloud` and `kyz_backend` tables. Errors: "Could not read {path}: {reason}",
// "Could not parse {path}: {parser message}" (also for a key of the wrong type).
expected<CloudLinkSettings, std::string> load_cloud_link_settings(const std::filesystem::path& path);
expected<CloudEnrollmentState, std::string> read_cloud_enrollment_state(const std::filesystem::path& path);

// Why the legacy Edge Server app cannot be removed here: one of two fixed sentences. Reads only the
// daemon configuration and the credential file's metadata.
std::string legacy_cleanup_blocker();

}  // namespace vellmor::edge_install
