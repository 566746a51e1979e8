/*
 * Installs the Edge Server stack on this machine with Docker Compose and points the daemon
 * configuration at it. run_local_edge_install goes through announced steps 1 to 9, and the secrets
 * prepared early on feed the compose folder, the administrator setup and the configuration tables.
 * The first failure ends the run with its message, and steps already done are not undone.
 * check_local_install tries the early conditions without announcing steps or starting the stack.
 * The waiting helpers poll the services' addresses under one shared time budget.
 */
#include "vellmor/edge_install/local_install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/docker.hpp"
#include "vellmor/edge_install/edge_images.hpp"
#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/edge_install/stack_control.hpp"

#include "stack_probe.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Drops the append-only folder a store left behind once it runs without append-only
// persistence; a stale one would otherwise be replayed over the snapshot.
constexpr std::string_view aof_guard_script =
    "if [ -f /data/appendonlydir/appendonly.aof.manifest ]; then c=valkey-cli; command -v $c >/dev/null || "
    "c=redis-cli; $c info persistence | grep -q aof_enabled:0 && rm -rf /data/appendonlydir; fi; true";

// Each step goes to stderr and, when the caller set one, to its callback, with the same number and
// label.
void announce(const LocalInstallSettings& settings, int step, std::string_view label) {
  print_install_step(step, local_install_steps, label);
  if (settings.on_step) settings.on_step(step, label);
}

// A 401 also proves that the server is up and answering, so it passes. Redirects, 404 and server
// errors do not, and the check is tried again.
bool check_passes(unsigned status) { return (status >= 200 && status <= 299) || status == 401; }

// The docker program once the engine answers and no packaged install runs the project.
asio::awaitable<expected<fs::path, std::string>> usable_docker(const LocalInstallSettings& settings,
                                                               bool announced) {
  // Steps 1 and 2 are reported only during an install; check_local_install passes false and stays
  // quiet.
  if (announced) announce(settings, 1, "Checking Docker and Compose...");
  auto docker = co_await find_docker_cli(settings.docker_paths);
  if (!docker) co_return make_unexpected(std::move(docker.error()));
  if (announced) announce(settings, 2, "Starting Docker runtime...");
  // The engine must answer before the next call, which uses the docker program to look at the
  // compose project.
  if (!co_await docker_engine_available(*docker)) co_return make_unexpected(std::string(docker_access_sentence));
  if (auto refused = co_await check_bundle_compose_project(*docker); !refused) co_return make_unexpected(refused.error());
  co_return std::move(*docker);
}

// Makes the folder and any missing parents, but sets the mode on the last one only.
expected<void, std::string> make_private_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_unexpected("Failed to create data dir: " + ec.message());
  // Applied to a folder that already existed as well, so one left with wider access is narrowed to
  // its owner.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return make_unexpected(fmt::format("Failed to secure {}: {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace

// The order matters: the checks are awaited one after the other, and the first that runs out of
// time is the one named in the error.
std::vector<ServiceCheck> LocalInstallSettings::service_checks() const {
  return {{"PostgREST", gateway_origin + "/rest/v1/"},
          {"timescale-api", timescale_origin + "/health"},
          {"ChirpStack", network_server_origin + "/"}};
}

// The line is built whole and written in one call to stderr, which leaves standard output free.
// The flush makes it visible before the slow step starts.
void print_install_step(int step, int count, std::string_view label) {
  const auto line = fmt::format("Edge Server install step {}/{}: {}\n", step, count, label);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Has three outcomes: an error when no HTTP client can be made, the check that was still failing
// when the time ran out, or nullopt once all have passed.
asio::awaitable<expected<std::optional<ServiceCheck>, std::string>> await_service_checks(
    const std::vector<ServiceCheck>& checks, const LocalInstallSettings& settings) {
  auto client = stack_probe_client(settings.request_timeout);
  if (!client) co_return make_unexpected("HTTP client error: " + client.error().to_string());
  // The clock starts once for the whole list. With a budget of 60 s and a first service that takes
  // 50, the others share the remaining 10. A steady clock keeps changes of the system time out of
  // it.
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (const auto& check : checks) {
    for (;;) {
      // Tested before each request, so a request that has begun may end past the budget. Once the
      // budget is exceeded, the remaining services are not asked at all.
      if (std::chrono::steady_clock::now() - start > settings.wait_budget) co_return check;
      auto answer = co_await client->request({"GET", check.url, {}, {}});
      // A request that got no answer is treated like a bad status: both lead to another try after
      // the pause.
      if (answer && check_passes(answer->status)) break;
      pause.expires_after(settings.retry_pause);
      // Suspends only this coroutine; the executor's thread stays free for other work.
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<expected<void, std::string>> wait_for_edge_services(const LocalInstallSettings& settings) {
  auto waited = co_await await_service_checks(settings.service_checks(), settings);
  if (!waited) co_return make_unexpected(std::move(waited.error()));
  if (*waited) {
    // The cast to whole seconds rounds down: a budget of 1500 ms is reported as 1s.
    co_return make_unexpected(fmt::format("{} did not become healthy within {}s", (*waited)->name,
                                          std::chrono::duration_cast<std::chrono::seconds>(settings.wait_budget).count()));
  }
  co_return expected<void, std::string>{};
}

// Meets the obstacles in the same order as the install does. The templates, images and secrets it
// finds are dropped; only whether each step succeeded matters here.
asio::awaitable<expected<void, std::string>> check_local_install(asio::any_io_executor blocking,
                                                                const LocalInstallSettings& settings) {
  if (auto refused = refuse_bundle_install(); !refused) co_return refused;
  auto docker = co_await usable_docker(settings, false);
  if (!docker) co_return make_unexpected(std::move(docker.error()));
  if (auto templates = find_compose_templates_dir(settings.program); !templates) {
    co_return make_unexpected(std::move(templates.error()));
  }
  if (auto images = find_edge_images(settings.program); !images) co_return make_unexpected(std::move(images.error()));
  const fs::path compose_dir = edge_data_dir() / "compose";
  // Shows whether an existing .env can be reused. If there is no earlier configuration, a new set
  // is generated in memory and thrown away, so nothing here replaces stored credentials.
  if (auto secrets = prepare_edge_secrets(compose_dir); !secrets) co_return make_unexpected(std::move(secrets.error()));
  co_return co_await admin_keyring_answers(compose_dir, blocking);
}

// The configuration at `config_path` is touched only after the services answered and the
// administrator was set up, so a failure before that leaves the daemon's settings as they were.
asio::awaitable<expected<void, std::string>> run_local_edge_install(const fs::path& config_path,
                                                                   asio::any_io_executor blocking,
                                                                   const LocalInstallSettings& settings) {
  if (auto refused = refuse_bundle_install(); !refused) co_return refused;
  auto docker = co_await usable_docker(settings, true);
  if (!docker) co_return make_unexpected(std::move(docker.error()));

  // Announced together with step 4; the keys are prepared a little further down, once the
  // templates are found and the data folder exists.
  announce(settings, 3, "Preparing security keys...");
  announce(settings, 4, "Preparing services...");
  // Looked up before the data folder is made, so missing templates end the install without leaving
  // a new folder behind.
  auto templates = find_compose_templates_dir(settings.program);
  if (!templates) co_return make_unexpected(std::move(templates.error()));
  const fs::path data_dir = edge_data_dir();
  if (auto made = make_private_data_dir(data_dir); !made) co_return made;
  // Must run before write_compose_directory, which needs the result. On a repeated install it
  // keeps the database credentials from the existing .env instead of making new ones.
  auto secrets = prepare_edge_secrets(data_dir / "compose");
  if (!secrets) co_return make_unexpected(std::move(secrets.error()));
  auto compose_dir = write_compose_directory(*templates, data_dir, *secrets);
  if (!compose_dir) co_return make_unexpected(std::move(compose_dir.error()));

  announce(settings, 5, "Loading Edge Server images...");
  if (auto loaded = co_await load_edge_images(*docker, settings.program); !loaded) co_return loaded;

  announce(settings, 6, "Starting services...");
  // Whatever the guard meets (no container yet, a failed start) changes nothing.
  (void)co_await docker::run(*docker, docker::exec_in_redis(aof_guard_script));
  // Runs after the guard above, which works inside the store's existing container and so has to
  // act before the services are started again.
  auto up = co_await docker::run(*docker, docker::compose_up(), *compose_dir);
  // Two different failures: here the command could not be run at all, while below it ran and ended
  // with a non-zero status.
  if (!up) co_return make_unexpected("Failed to run docker compose up: " + up.error());
  if (up->exit_status != 0) co_return make_unexpected("docker compose up failed: " + child_error_text(*up));

  announce(settings, 7, "Waiting for services to start...");
  // The administrator step talks to the stack through the gateway, so the services have to answer
  // first.
  if (auto ready = co_await wait_for_edge_services(settings); !ready) co_return ready;

  announce(settings, 8, "Finalizing account setup...");
  // Uses the service role key, not the anonymous one.
  const StackGateway gateway{settings.gateway_origin, secrets->SERVICE_ROLE_KEY};
  if (auto admin = co_await ensure_edge_administrator(gateway, *compose_dir, blocking, settings.admin); !admin) {
    co_return admin;
  }

  announce(settings, 9, "Updating configuration...");
  // The addresses come from the settings and the keys from the same secrets that went into the
  // compose folder, so the daemon and the stack agree on them.
  const Pairs storage{{"supabase_url", settings.gateway_origin},
                      {"supabase_anon_key", secrets->ANON_KEY},
                      {"supabase_service_role_key", secrets->SERVICE_ROLE_KEY},
                      {"timescale_api_url", settings.timescale_origin},
                      {"timescale_api_key", secrets->REPORTING_API_KEY}};
  // Each table is written by its own call; a failure in a later one leaves the tables before it in
  // place.
  if (auto written = set_daemon_config_table(config_path, "storage", storage); !written) co_return written;
  const Pairs edge{{"compose_dir", compose_dir->string()}, {"deployment_mode", "local"}, {"remote_host", ""}};
  if (auto written = set_daemon_config_table(config_path, "edge", edge); !written) co_return written;
  // Never fails: without a key the daemon runs without the network server until a later install.
  const std::string api_token = co_await bootstrap_chirpstack_admin_key(
      settings.network_server_origin, secrets->CHIRPSTACK_ADMIN_PASSWORD, blocking, settings.chirpstack);
  // Written whether or not a key was obtained, so the address and the application id are recorded
  // in both cases.
  const Pairs chirpstack{{"api_url", settings.network_server_origin},
                         {"api_token", api_token},
                         {"application_id", std::string(chirpstack_application_id)}};
  if (auto written = set_daemon_config_table(config_path, "chirpstack", chirpstack); !written) co_return written;
  co_return expected<void, std::string>{};
}

}  // namespace vellmor::edge_install
