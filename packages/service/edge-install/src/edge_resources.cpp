/*
 * Locates what the Edge Server installation needs: tools on PATH, the directory with compose
 * resources, the data directory, and signs of an existing local install. Lookups test candidates
 * in a fixed order and return the first that fits, or an empty optional or an error text when none
 * does. Environment variables are read afresh on every call, and nothing is cached. The running
 * program's path is passed in by the caller, so running_program can feed the two directory
 * searches. refuse_bundle_install sits on top of the install markers and turns a found install
 * into an error.
 */
#include "vellmor/edge_install/edge_resources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> docker_paths = {
    "/opt/homebrew/bin/docker", "/usr/local/bin/docker", "/usr/bin/docker", "/snap/bin/docker",
    "/Applications/Docker.app/Contents/Resources/bin/docker"};
constexpr std::array<std::string_view, 3> child_path_front = {"/usr/local/bin", "/usr/bin", "/snap/bin"};
constexpr std::array<std::string_view, 3> install_markers = {"VERSION", ".env", "docker-compose.yml"};
constexpr std::string_view default_install_dir = "/opt/vellmor-edge";
constexpr std::string_view system_resources_dir = "/usr/share/vellmor-edge/resources";
constexpr int ancestors_per_root = 10;

// stat follows symbolic links, so a link to a regular file counts. A failed stat, for whatever
// reason, reads as "no such file".
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Keeps empty entries: "a::b" gives "a", "" and "b", and an empty text gives one empty entry. The
// views point into the given text, which must outlive the result.
std::vector<std::string_view> split_path_list(std::string_view text) {
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(':', start);
    entries.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return entries;
    start = end + 1;
  }
}

// A variable that is set but empty comes back as an empty string, not as nullopt, so callers that
// care must test for it.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool has_resources(const fs::path& dir) { return regular_file(dir / "compose" / "docker-compose.yml"); }

bool has_compose_templates(const fs::path& dir) {
  return regular_file(dir / "docker-compose.yml") && regular_file(dir / ".env.template");
}

}  // namespace

std::span<const std::string_view> docker_candidates() { return docker_paths; }

// PATH wins over the candidates, and within each the earlier entry wins. The candidates still help
// when PATH is unset or short.
std::optional<fs::path> find_executable(std::string_view program, std::span<const std::string_view> candidates) {
  if (auto path = environment("PATH")) {
    for (std::string_view entry : split_path_list(*path)) {
      fs::path found = fs::path(entry) / program;
      if (regular_file(found)) return found;
    }
  }
  for (std::string_view candidate : candidates) {
    if (regular_file(fs::path(candidate))) return fs::path(candidate);
  }
  return std::nullopt;
}

// The fixed directories come first and a repeated entry keeps its first place. With PATH
// "/usr/bin:/opt/x" the result is "/usr/local/bin:/usr/bin:/snap/bin:/opt/x".
std::string child_process_path() {
  const auto current = environment("PATH");
  std::vector<std::string_view> entries(child_path_front.begin(), child_path_front.end());
  if (current) {
    for (std::string_view entry : split_path_list(*current)) entries.push_back(entry);
  }
  std::string joined;
  std::vector<std::string_view> seen;
  for (std::string_view entry : entries) {
    bool repeated = false;
    for (std::string_view earlier : seen) repeated = repeated || earlier == entry;
    if (repeated) continue;
    seen.push_back(entry);
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

// Reads the Linux proc link. Where that link cannot be read the result is empty, and the searches
// that take a program path must cope with that.
std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

// A named directory without the compose file is passed over without an error. With no program path
// the search ends after the variable, and the system directory is not tried either.
std::optional<fs::path> find_edge_resources_dir(const std::optional<fs::path>& program) {
  if (auto named = environment("VELLMOR_EDGE_RESOURCES"); named && has_resources(*named)) return fs::path(*named);
  if (!program) return std::nullopt;
  if (program->has_parent_path()) {
    // The program path is already resolved, so ".." can be taken lexically.
    const fs::path beside = (program->parent_path() / ".." / "share" / "vellmor-edge" / "resources").lexically_normal();
    if (has_resources(beside)) return beside;
  }
  if (has_resources(fs::path(system_resources_dir))) return fs::path(system_resources_dir);
  return std::nullopt;
}

// Installed resources win. Otherwise the search climbs from the program path and then from the
// working directory, testing two relative locations at each level.
expected<fs::path, std::string> find_compose_templates_dir(const std::optional<fs::path>& program) {
  if (auto resources = find_edge_resources_dir(program)) return *resources / "compose";
  std::vector<fs::path> roots;
  if (program) roots.push_back(*program);
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) roots.push_back(cwd);
  for (const fs::path& root : roots) {
    fs::path at = root;
    // The root itself uses the first of the ten looks, so at most nine parents are tried.
    for (int looked = 0; looked < ancestors_per_root; ++looked) {
      for (const fs::path& relative :
           {fs::path("packages/vellmor-service/vellmor-edge/compose"), fs::path("vellmor-edge/compose")}) {
        if (has_compose_templates(at / relative)) return at / relative;
      }
      // The parent of "/" is "/" again, so the second test is what ends the climb at the top. The
      // first ends it for a relative path.
      if (!at.has_parent_path() || at.parent_path() == at) break;
      at = at.parent_path();
    }
  }
  return make_unexpected(std::string("Compose templates were not found in the Edge Server installation."));
}

// Relative or empty XDG_DATA_HOME and HOME values are ignored. HOME=/home/u gives
// /home/u/.local/share/vellmor-edge. The path is only built here, not created.
fs::path edge_data_dir() {
  fs::path base;
  const auto data_home = environment("XDG_DATA_HOME");
  const auto home = environment("HOME");
  if (data_home && data_home->starts_with('/')) {
    base = *data_home;
  } else if (home && home->starts_with('/')) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    const auto tmp = environment("TMPDIR");
    base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  }
  return base / "vellmor-edge";
}

// The named directory is added in front of the default one and does not replace it, so an install
// in either place is found.
std::vector<fs::path> local_edge_install_candidates() {
  std::vector<fs::path> candidates;
  if (auto named = environment("VELLMOR_EDGE_DIR"); named && !named->empty()) candidates.emplace_back(*named);
  candidates.emplace_back(default_install_dir);
  return candidates;
}

// lstat does not follow links, so even a dangling marker link counts as an install. errno is read
// only after lstat has failed.
bool install_dir_has_markers(const fs::path& dir) {
  for (std::string_view marker : install_markers) {
    struct stat info {};
    // A folder that may not be looked into could hold a release: count it as one.
    if (::lstat((dir / marker).c_str(), &info) == 0 || errno == EACCES) return true;
  }
  return false;
}

bool local_edge_install_present() {
  for (const fs::path& dir : local_edge_install_candidates()) {
    if (install_dir_has_markers(dir)) return true;
  }
  return false;
}

expected<void, std::string> refuse_bundle_install() {
  if (local_edge_install_present()) return make_unexpected(std::string(bundle_installed_error));
  return {};
}

}  // namespace vellmor::edge_install
