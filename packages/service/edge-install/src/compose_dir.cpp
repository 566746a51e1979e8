/*
 * Fills a private compose folder with an edge installation's files and works out which compose
 * folder the daemon configuration points at. Writing starts with the folder and its mode, then
 * renders the top-level .env, and then walks the template tree recursively, rendering template
 * files with the secrets and copying the others. Failures travel up as text, and the first one
 * stops the work, leaving whatever was already written in place.
 */
#include "vellmor/edge_install/compose_dir.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/config/toml.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;
// Bounds the templates that are read into memory for rendering; plain files are copied on disk
// without this limit.
constexpr std::size_t kTemplateLimit = 16 * 1024 * 1024;
constexpr std::string_view kTemplateSuffix = ".template";

std::string system_text(int code) { return std::system_category().message(code); }

// The `compose_dir` of the daemon configuration's [edge] table, when it is there.
std::optional<std::string> configured_compose_dir(const fs::path& config_path) {
  // A file that can't be read or parsed gives the same empty answer as a missing key, so the
  // caller falls back to its default folder instead of failing.
  auto text = files::read_file(config_path, 1024 * 1024, files::Links::Follow);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  const auto read = config::read_toml_document(*text, [&](const config::Value& root) -> config::Status {
    return root.for_each_entry([&](std::string_view key, const config::Value& table) -> config::Status {
      if (key != "edge" || table.kind() != config::ValueKind::Table) return {};
      return table.for_each_entry([&](std::string_view name, const config::Value& value) -> config::Status {
        // A compose_dir of another type is passed over without an error.
        if (name == "compose_dir" && value.kind() == config::ValueKind::String) found = std::string(value.string());
        return {};
      });
    });
  });
  // Drops a value found before the reader reported an error, so a broken document yields nothing.
  if (!read) return std::nullopt;
  return found;
}

expected<std::string, std::string> read_template(const fs::path& path) {
  auto text = files::read_file(path, kTemplateLimit, files::Links::Follow);
  if (!text) return make_unexpected(system_text(text.error().code));
  return std::move(*text);
}

// Merges source into target: files with the same name are replaced, and files that exist only in
// target stay. The flag top is true for the first call alone, which lets nested folders keep their
// own .env.template.
expected<void, std::string> copy_tree(const fs::path& source, const fs::path& target, const EdgeSecrets& secrets,
                                      bool top) {
  if (auto made = files::create_folders(target, 0700); !made) {
    return make_unexpected(fmt::format("Failed to create {}: {}", target.string(), system_text(made.error().code)));
  }
  std::error_code ec;
  fs::directory_iterator entries(source, ec);
  if (ec) return make_unexpected(fmt::format("Failed to read {}: {}", source.string(), ec.message()));
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return make_unexpected(fmt::format("Dir entry error: {}", ec.message()));
    const fs::path from = entries->path();
    std::string name = from.filename().string();
    if (fs::is_directory(from, ec)) {
      // Passing false means sub/.env.template is rendered to sub/.env, while the one in the top
      // folder is skipped.
      if (auto copied = copy_tree(from, target / name, secrets, false); !copied) return copied;
      continue;
    }
    if (name.ends_with(kTemplateSuffix)) {
      // The top folder's .env is written once, before this copy.
      if (top && name == ".env.template") continue;
      while (name.ends_with(kTemplateSuffix)) name.resize(name.size() - kTemplateSuffix.size());
      auto text = read_template(from);
      if (!text) return make_unexpected(fmt::format("Failed to read {}: {}", from.string(), text.error()));
      auto rendered = render_env_template(*text, secrets);
      if (!rendered) return make_unexpected(fmt::format("Failed to write {}: {}", name, rendered.error()));
      // Rendered text can contain secrets, hence owner-only access whatever mode the template had.
      if (auto written = files::atomic_replace(target / name, *rendered, 0600); !written) {
        return make_unexpected(fmt::format("Failed to write {}: {}", name, system_text(written.error().code)));
      }
      continue;
    }
    fs::copy_file(from, target / name, fs::copy_options::overwrite_existing, ec);
    // Carries the source's mode over, so an executable script stays executable in the target.
    if (!ec) fs::permissions(target / name, fs::status(from, ec).permissions(), ec);
    if (ec) return make_unexpected(fmt::format("Failed to copy {}: {}", name, ec.message()));
  }
  return {};
}

}  // namespace

expected<fs::path, std::string> local_compose_dir() {
  auto data_dir = ble::app_data_dir();
  if (!data_dir) return make_unexpected(data_dir.error());
  // Relative values are ignored: "/srv/edge" is returned as it stands, but "srv/edge" leads to the
  // default compose folder under the data directory.
  if (auto configured = configured_compose_dir(*data_dir / "config.toml"); configured && configured->starts_with('/')) {
    return fs::path(*configured);
  }
  return *data_dir / "compose";
}

expected<void, std::string> copy_compose_templates(const fs::path& source, const fs::path& target,
                                                   const EdgeSecrets& secrets) {
  return copy_tree(source, target, secrets, true);
}

expected<fs::path, std::string> write_compose_directory(const fs::path& templates_dir, const fs::path& data_dir,
                                                        const EdgeSecrets& secrets) {
  const fs::path compose = data_dir / "compose";
  if (auto made = files::create_folders(compose, 0700); !made) {
    return make_unexpected("Failed to create compose dir: " + system_text(made.error().code));
  }
  // Sets the mode explicitly so that a folder that already existed with, say, 0755 is closed to
  // others before secrets are written into it.
  if (::chmod(compose.c_str(), 0700) != 0) {
    return make_unexpected(fmt::format("Failed to secure {}: {}", compose.string(), system_text(errno)));
  }
  // The .env has to be written here because the tree copy below skips its template at the top
  // level.
  auto env_template = read_template(templates_dir / ".env.template");
  if (!env_template) return make_unexpected("Failed to read .env.template: " + env_template.error());
  auto env = render_env_template(*env_template, secrets);
  if (!env) return make_unexpected("Failed to write .env: " + env.error());
  if (auto written = files::atomic_replace(compose / ".env", *env, 0600); !written) {
    return make_unexpected("Failed to write .env: " + system_text(written.error().code));
  }
  if (auto copied = copy_compose_templates(templates_dir, compose, secrets); !copied) {
    return make_unexpected(copied.error());
  }
  return compose;
}

}  // namespace vellmor::edge_install
