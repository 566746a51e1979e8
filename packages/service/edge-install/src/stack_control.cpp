/*
 * Reports the state of the local Docker Compose stack and starts or stops it. A status is gathered
 * in steps: the daemon configuration, the signs of a bundle install, the files in the compose
 * folder, and last a health request that is sent only when the stack counts as installed. Start
 * and stop walk the same chain of checks and end at the first error: compose files and bundle
 * refusal before Docker is run at all, then the CLI, the engine, the listed projects and finally
 * the compose command. Errors travel upwards as ready sentences, and nothing is remembered between
 * calls.
 */
#include "vellmor/edge_install/stack_control.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/config/toml.hpp"
#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/docker.hpp"
#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/http/client.hpp"

#include "stack_probe.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::size_t status_config_limit = 1 << 20;
constexpr std::string_view docker_install_guide = "https://docs.docker.com/engine/install/";

// stat follows symbolic links, so a link to a regular file counts. A folder, a dangling link or a
// path that may not be examined all give false.
bool plain_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An empty field means the key was absent or its value was not a string; callers cannot tell the
// two apart.
struct EdgeTable {
  std::optional<std::string> deployment_mode;
  std::optional<std::string> remote_host;
};

// The [edge] table's two texts; the parse error's text when the document is not TOML.
expected<EdgeTable, std::string> read_edge_table(std::string_view text) {
  EdgeTable edge;
  const auto read = config::read_toml_document(text, [&](const config::Value& root) -> config::Status {
    return root.for_each_entry([&](std::string_view key, const config::Value& table) -> config::Status {
      // Other tables and other kinds of value are passed over, not refused: `deployment_mode = 3`
      // leaves the field empty just as a missing key does.
      if (key != "edge" || table.kind() != config::ValueKind::Table) return {};
      return table.for_each_entry([&](std::string_view name, const config::Value& value) -> config::Status {
        if (value.kind() != config::ValueKind::String) return {};
        if (name == "deployment_mode") edge.deployment_mode = std::string(value.string());
        if (name == "remote_host") edge.remote_host = std::string(value.string());
        return {};
      });
    });
  });
  if (!read) return make_unexpected(read.error().to_string());
  return edge;
}

// Any 2xx status counts, so 204 is healthy and 503 is not. A client that cannot be created, a
// refused connection and a timeout also give false, so the caller sees no difference between a
// stopped stack and an unreachable one.
asio::awaitable<bool> health_answers(const StackStatusSettings& settings) {
  auto client = stack_probe_client(settings.health_timeout);
  if (!client) co_return false;
  auto answer = co_await client->request({"GET", settings.health_url, {}, {}});
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

// The configuration's part of the status; the problem sentence when it cannot be read.
std::optional<std::string> read_configuration(EdgeStackStatus& status) {
  auto path = ble::daemon_config_path();
  if (!path) return std::string("Cannot locate the Edge configuration directory");
  auto text = files::read_file(*path, status_config_limit, files::Links::Follow);
  if (!text) {
    // A computer without a configuration file is not a problem: the status keeps its defaults and
    // the caller goes on to look for a local stack.
    if (text.error().not_found()) return std::nullopt;
    return fmt::format("Cannot read the Edge configuration at {}: {}", path->string(), std::strerror(text.error().code));
  }
  auto edge = read_edge_table(*text);
  if (!edge) return fmt::format("Cannot parse the Edge configuration at {}: {}", path->string(), edge.error());
  auto enrollment = read_cloud_enrollment_state(*path);
  if (!enrollment) return fmt::format("Cannot read Cloud enrollment from {}: {}", path->string(), enrollment.error());
  status.cloud_enrollment_present = enrollment->credential_present;
  // The host is taken only when a mode is given, and an empty host counts as none. Mode "remote"
  // with host "" leaves remote_installed false; mode "local" with host "edge1" keeps the host but
  // is not remote either. So remote_installed implies that remote_host holds a value, which
  // status_detail relies on when it dereferences it.
  if (edge->deployment_mode) {
    if (edge->remote_host && !edge->remote_host->empty()) status.remote_host = edge->remote_host;
    status.remote_installed = *edge->deployment_mode == "remote" && status.remote_host.has_value();
  }
  return std::nullopt;
}

// The first match wins, so the order matters: a bundle computer gets the bundle sentence even if
// its services answer. `running` is set only on an installed stack and must be tested before
// `installed`, or the "stopped" sentence would hide it.
std::string status_detail(const EdgeStackStatus& status, const std::optional<std::string>& problem) {
  if (problem) return *problem + ". Repair or remove that file first";
  if (status.bundle_installed) return "This computer already runs Edge Server";
  if (status.remote_installed) return fmt::format("Remote Edge is configured on {}", *status.remote_host);
  if (status.running) return "Local database, API, Modbus, and LoRa services are running";
  if (status.installed) return "Local Edge services are installed but stopped";
  return "Install the local database, API, Modbus, and LoRa stack";
}

// Splits at commas and trims each piece, keeping empty ones: " /a/x.yml , ,/b/y.yml" gives
// "/a/x.yml", "" and "/b/y.yml". The result has at least one piece, even for an empty text.
std::vector<std::string> split_config_files(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(',', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto first = piece.find_first_not_of(" \t\r\n");
    piece = first == std::string_view::npos ? std::string_view() : piece.substr(first);
    // For an empty piece find_last_not_of returns npos, and npos + 1 wraps to 0, so the piece
    // stays empty.
    piece = piece.substr(0, piece.find_last_not_of(" \t\r\n") + 1);
    pieces.emplace_back(piece);
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Whole components: /opt/vellmor-edge-old is not inside /opt/vellmor-edge.
bool lies_inside(const fs::path& path, const fs::path& dir) {
  // Only the text of the paths is compared: "." and ".." are folded without looking at the disk,
  // and links are not resolved. /opt/a/../b/x.yml lies inside /opt/b, and a folder lies inside
  // itself.
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto at = p.begin();
  for (auto part = d.begin(); part != d.end(); ++part, ++at) {
    if (part->empty()) continue;  // the trailing "" of a folder named with a final slash
    if (at == p.end() || *at != *part) return false;
  }
  return true;
}

// The compose folder that start and stop act in, once the checks before Docker have passed.
expected<fs::path, std::string> installed_compose_dir() {
  auto dir = local_compose_dir();
  if (!dir) return make_unexpected(std::move(dir.error()));
  // Both files are required, the same pair that makes compute_edge_stack_status report a local
  // stack as installed.
  if (!plain_file_at(*dir / "docker-compose.yml") || !plain_file_at(*dir / ".env")) {
    return make_unexpected(std::string("The local Edge stack is not installed"));
  }
  // `refused` is an expected that carries the refusal as its error, so `!refused` is the case in
  // which the bundle forbids the operation.
  if (auto refused = refuse_bundle_install(); !refused) return make_unexpected(std::move(refused.error()));
  return *dir;
}

// The references and `verb` are not copied into the coroutine, so they must outlive the await. The
// callers pass locals of their own frames and await at once.
asio::awaitable<expected<void, std::string>> run_compose(const fs::path& docker, const fs::path& dir,
                                                         std::vector<std::string> args, std::string_view verb) {
  auto ran = co_await docker::run(docker, std::move(args), dir);
  if (!ran) co_return make_unexpected(fmt::format("Failed to run docker compose {}: {}", verb, ran.error()));
  if (ran->exit_status != 0) {
    co_return make_unexpected(fmt::format("docker compose {} failed: {}", verb, child_error_text(*ran)));
  }
  co_return expected<void, std::string>{};
}

}  // namespace

std::string EdgeStackStatus::to_json() const {
  // ordered_json keeps the insertion order. remoteHost is entered as null first, so the key is
  // present without a host and holds its place when the value is filled in below.
  nlohmann::ordered_json out = {{"installed", installed},
                                {"running", running},
                                {"supported", supported},
                                {"composeDir", compose_dir},
                                {"remoteInstalled", remote_installed},
                                {"remoteHost", nullptr},
                                {"cloudEnrollmentPresent", cloud_enrollment_present},
                                {"cloudEnrollmentUnknown", cloud_enrollment_unknown},
                                {"bundleInstalled", bundle_installed},
                                {"bundleUpdateSupported", bundle_update_supported},
                                {"detail", detail}};
  if (remote_host) out["remoteHost"] = *remote_host;
  return out.dump();
}

asio::awaitable<EdgeStackStatus> compute_edge_stack_status(const StackStatusSettings& settings) {
  EdgeStackStatus status;
  const std::optional<std::string> problem = read_configuration(status);
  // An unreadable configuration says nothing about enrollment, so it is marked unknown;
  // `cloud_enrollment_present` being false must not then be read as a firm no.
  if (problem) {
    status.cloud_enrollment_present = false;
    status.remote_installed = false;
    status.remote_host.reset();
    status.cloud_enrollment_unknown = true;
  }
  status.bundle_installed = local_edge_install_present();
  status.bundle_update_supported = status.bundle_installed && plain_file_at(settings.update_program);
  auto dir = local_compose_dir();
  // Without a compose folder its error becomes the detail, even over a configuration problem, and
  // installed and running keep their defaults.
  if (!dir) {
    status.detail = dir.error();
    co_return status;
  }
  status.compose_dir = dir->string();
  // With a remote Edge configured, local compose files are ignored: installed is not set, and so
  // the health request is skipped too.
  if (!status.remote_installed && plain_file_at(*dir / "docker-compose.yml")) {
    status.installed = plain_file_at(*dir / ".env");
  }
  if (status.installed) status.running = co_await health_answers(settings);
  status.detail = status_detail(status, problem);
  co_return status;
}

asio::awaitable<expected<fs::path, std::string>> find_docker_cli(std::span<const std::string_view> docker_paths) {
  auto docker = find_executable("docker", docker_paths);
  if (!docker) {
    co_return make_unexpected(fmt::format(
        "Docker CLI not found. Install Docker Engine and the Docker Compose plugin, then restart Edge Server: {}",
        docker_install_guide));
  }
  // Finding the docker program does not prove that the compose plugin is there, so a compose
  // command is run before the path is handed out.
  auto compose = co_await docker::run(*docker, docker::compose_version());
  if (!compose || compose->exit_status != 0) {
    co_return make_unexpected(std::string(
        "Docker Compose v2 is unavailable. Install the Docker Compose plugin and verify `docker compose version` in "
        "a terminal."));
  }
  co_return *docker;
}

asio::awaitable<bool> docker_engine_available(const fs::path& docker) {
  auto info = co_await docker::run(docker, docker::engine_version());
  co_return info && info->exit_status == 0;
}

asio::awaitable<expected<void, std::string>> check_bundle_compose_project(const fs::path& docker) {
  if (auto refused = refuse_bundle_install(); !refused) co_return refused;
  auto listed = co_await docker::run(docker, docker::compose_projects());
  // Only a positive finding refuses: a listing that fails or is not a JSON array lets the
  // operation go on.
  if (!listed || listed->exit_status != 0) co_return expected<void, std::string>{};
  // The last argument turns exceptions off; malformed text gives a discarded value, for which
  // is_array is false.
  const auto projects = nlohmann::json::parse(listed->out, nullptr, false);
  if (!projects.is_array()) co_return expected<void, std::string>{};
  const auto candidates = local_edge_install_candidates();
  for (const auto& project : projects) {
    if (!project.is_object()) continue;
    const auto name = project.find("Name");
    const auto files = project.find("ConfigFiles");
    if (name == project.end() || *name != docker::compose_project) continue;
    if (files == project.end() || !files->is_string()) continue;
    for (const std::string& piece : split_config_files(files->get<std::string>())) {
      for (const fs::path& dir : candidates) {
        // The project name alone is not enough, since this stack uses it too; one of its files
        // must lie in a bundle folder.
        if (!piece.empty() && lies_inside(piece, dir)) co_return make_unexpected(std::string(bundle_installed_error));
      }
    }
  }
  co_return expected<void, std::string>{};
}

asio::awaitable<expected<void, std::string>> start_local_stack(std::span<const std::string_view> docker_paths) {
  auto dir = installed_compose_dir();
  if (!dir) co_return make_unexpected(std::move(dir.error()));
  auto docker = co_await find_docker_cli(docker_paths);
  if (!docker) co_return make_unexpected(std::move(docker.error()));
  if (!co_await docker_engine_available(*docker)) co_return make_unexpected(std::string(docker_access_sentence));
  if (auto refused = co_await check_bundle_compose_project(*docker); !refused) co_return refused;
  co_return co_await run_compose(*docker, *dir, docker::compose_start(), "start");
}

asio::awaitable<expected<void, std::string>> stop_local_stack(std::span<const std::string_view> docker_paths) {
  auto dir = installed_compose_dir();
  if (!dir) co_return make_unexpected(std::move(dir.error()));
  auto docker = co_await find_docker_cli(docker_paths);
  if (!docker) co_return make_unexpected(std::move(docker.error()));
  // Unlike start, which reports an engine that does not answer as an error, stop returns success
  // here without running compose.
  if (!co_await docker_engine_available(*docker)) co_return expected<void, std::string>{};
  if (auto refused = co_await check_bundle_compose_project(*docker); !refused) co_return refused;
  co_return co_await run_compose(*docker, *dir, docker::compose_stop(), "stop");
}

}  // namespace vellmor::edge_install
