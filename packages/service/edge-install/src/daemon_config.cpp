/*
 * Reads the cloud-related tables of the daemon configuration and turns them into settings with
 * defaults and paths resolved. Tables are read first, because the credential path and ingest
 * address are derived from them afterwards. The enrollment state builds on those settings by
 * checking for the credential file on disk, and the legacy cleanup message builds on that state.
 */
#include "vellmor/edge_install/daemon_config.hpp"

#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/config/toml.hpp"
#include "vellmor/edge_config/cloud_function.hpp"
#include "vellmor/files/read_file.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;

#ifndef VELLMOR_DESKTOP_CLOUD_PROJECT
// Fallback for builds that don't define the project; a definition given to the compiler takes
// precedence.
#define VELLMOR_DESKTOP_CLOUD_PROJECT ""
#endif

// The daemon's configuration is small; anything near this is not one.
constexpr std::size_t config_limit = 1 << 20;

// Leaves out untouched when the value isn't a string.
config::Status read_text(const config::Value& value, std::optional<std::string>& out) {
  if (value.kind() != config::ValueKind::String) return make_unexpected(config::invalid_type(value, "a string"));
  out = std::string(value.string());
  return {};
}

// Unknown keys are ignored and missing ones keep what out already holds, so the caller must fill
// in defaults first. A known key of the wrong type fails the whole read.
config::Status read_cloud(const config::Value& table, CloudTable& out) {
  if (table.kind() != config::ValueKind::Table) return make_unexpected(config::invalid_type(table, "a table"));
  return table.for_each_entry([&](std::string_view key, const config::Value& value) -> config::Status {
    if (key == "enabled") {
      if (value.kind() != config::ValueKind::Boolean) return make_unexpected(config::invalid_type(value, "a boolean"));
      out.enabled = value.boolean();
    } else if (key == "project_id") {
      std::optional<std::string> project;
      if (auto read = read_text(value, project); !read) return read;
      out.project_id = std::move(*project);
    }
    return {};
  });
}

config::Status read_kyz_backend(const config::Value& table, KyzBackendTable& out) {
  if (table.kind() != config::ValueKind::Table) return make_unexpected(config::invalid_type(table, "a table"));
  return table.for_each_entry([&](std::string_view key, const config::Value& value) -> config::Status {
    if (key == "ingest_url") return read_text(value, out.ingest_url);
    if (key == "credential_path") return read_text(value, out.credential_path);
    return {};
  });
}

// Empty text counts as blank too, since the search then finds no character.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string default_cloud_project_id() { return VELLMOR_DESKTOP_CLOUD_PROJECT; }

expected<CloudLinkSettings, std::string> load_cloud_link_settings(const fs::path& path) {
  auto text = files::read_file(path, config_limit, files::Links::Follow);
  if (!text) return make_unexpected(fmt::format("Could not read {}: {}", path.string(), std::strerror(text.error().code)));

  CloudLinkSettings settings;
  const auto read = config::read_toml_document(*text, [&](const config::Value& root) -> config::Status {
    return root.for_each_entry([&](std::string_view key, const config::Value& table) -> config::Status {
      if (key == "cloud") {
        // Starts from the built-in project, so a [cloud] table that sets just enabled still has a
        // project id.
        CloudTable cloud{default_cloud_project_id()};
        if (auto done = read_cloud(table, cloud); !done) return done;
        settings.cloud = std::move(cloud);
      } else if (key == "kyz_backend") {
        KyzBackendTable backend;
        if (auto done = read_kyz_backend(table, backend); !done) return done;
        settings.kyz_backend = std::move(backend);
      }
      return {};
    });
  });
  if (!read) return make_unexpected(fmt::format("Could not parse {}: {}", path.string(), read.error().to_string()));

  // A bare name such as config.toml has no parent, so relative credential paths then start from
  // the current folder.
  const fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (settings.kyz_backend && settings.kyz_backend->credential_path) {
    const std::string& named = *settings.kyz_backend->credential_path;
    // Relative paths belong to the configuration's folder, not the process's working directory:
    // with /etc/edge/config.toml, keys/a.json becomes /etc/edge/keys/a.json.
    settings.credential_path = !named.empty() && named.front() == '/' ? fs::path(named) : base / named;
  } else {
    settings.credential_path = base / "edge-credentials.json";
  }
  const std::string project = settings.cloud ? settings.cloud->project_id : default_cloud_project_id();
  // An explicit address wins over one derived from the project. Blank text counts as not set, but
  // other text is kept as written, with its surrounding spaces. With neither an address nor a
  // project, ingest_url keeps its initial value.
  if (settings.kyz_backend && settings.kyz_backend->ingest_url && !blank(*settings.kyz_backend->ingest_url)) {
    settings.ingest_url = *settings.kyz_backend->ingest_url;
  } else if (!project.empty()) {
    settings.ingest_url = edge::cloud_link_function_url(project);
  }
  return settings;
}

expected<CloudEnrollmentState, std::string> read_cloud_enrollment_state(const fs::path& path) {
  auto settings = load_cloud_link_settings(path);
  if (!settings) return make_unexpected(std::move(settings.error()));
  CloudEnrollmentState state;
  // A missing [cloud] table counts as disabled.
  state.cloud_enabled = settings->cloud && settings->cloud->enabled;
  struct stat info {};
  // Follows symbolic links, so a link to a regular file counts. Any stat failure, including a
  // permission error, reads as no credential.
  state.credential_present = ::stat(settings->credential_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  // Moved out last, because the check above still needs the path.
  state.credential_path = std::move(settings->credential_path);
  return state;
}

// Every path returns a reason. The enrollment message needs a readable configuration and a
// credential file on disk, whether or not cloud is enabled; otherwise the platform message is
// given.
std::string legacy_cleanup_blocker() {
  if (auto path = ble::daemon_config_path()) {
    struct stat info {};
    if (::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (auto state = read_cloud_enrollment_state(*path); state && state->credential_present) {
        return "Revoke the Cloud enrollment in Vellmor Settings > Developer > Edge Services before removing the "
               "legacy app";
      }
    }
  }
  return "Legacy administrator cleanup is available only on macOS";
}

}  // namespace vellmor::edge_install
