#pragma once

// The desktop's side of the Edge daemon configuration it keeps in its data folder.

#include <filesystem>
#include <optional>
#include <string>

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
