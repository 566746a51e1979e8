/*
 * Connects the page's update commands to the updater held in one shared UpdateState. A check asks
 * the updater and reports its findings; an install runs under the installing flag and sets
 * installed when it succeeds; a restart is refused until installed is set, then sets relaunch and
 * posts the shell's exit. Once the event loop is over, relaunch_program reads that flag and hands
 * out the path of the program to start. Without an UpdateState in DesktopApp, each of these
 * commands answers with the same refusal.
 */
#include "update_commands.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "update_settings.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {

struct UpdateState {
  explicit UpdateState(updater::UpdaterSettings settings) : updater(std::move(settings)) {}

  updater::Updater updater;
  std::string program_error;  // empty when the program's file is known
  // Kept apart from the mutex because an install suspends while it runs, and a mutex held over a
  // co_await could end up being unlocked on another thread.
  std::atomic<bool> installing{false};
  // Guards installed and relaunch; mutable so that relaunch_program can lock it through a const
  // reference.
  mutable std::mutex mutex;
  bool installed = false;
  // Set only while installed is true, so relaunch_program hands out no path unless an install has
  // succeeded.
  bool relaunch = false;
};

namespace {

namespace asio = boost::asio;

constexpr std::string_view update_target = "vellmor_desktop_lib::updater";

CommandAnswer not_configured() { return make_unexpected(std::string("updates are not configured")); }

asio::awaitable<CommandAnswer> updater_check(const DesktopApp& app, CommandCall&) {
  if (!app.updates) co_return not_configured();
  const auto& state = *app.updates;
  auto check = co_await state.updater.check();
  if (!check) co_return make_unexpected(check.error().text);
  co_return nlohmann::json{{"available", check->available},
                           {"version", check->version},
                           {"notes", check->notes},
                           {"pub_date", check->pub_date},
                           {"current_version", state.updater.settings().current_version}}
      .dump();
}

asio::awaitable<CommandAnswer> updater_install(const DesktopApp& app, CommandCall&) {
  if (!app.updates) co_return not_configured();
  auto& state = *app.updates;
  if (!state.program_error.empty()) co_return make_unexpected(state.program_error);
  // exchange returns the old value: of two overlapping calls, one sees false and goes on, the
  // other sees true and is refused. The refusal returns before the guard below exists, so it
  // leaves the running install's flag set.
  if (state.installing.exchange(true)) co_return make_unexpected(std::string("an update is being installed already"));
  // Cleared however the install ends, a thrown exception included.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> installing(
      &state.installing, [](std::atomic<bool>* flag) { *flag = false; });
  auto installed = co_await state.updater.install();
  if (!installed) co_return make_unexpected(installed.error().text);
  {
    std::lock_guard lock(state.mutex);
    state.installed = true;
  }
  co_return nlohmann::json{{"version", *installed}, {"restart_required", true}}.dump();
}

CommandAnswer updater_restart(const DesktopApp& app, const CommandCall&) {
  if (!app.updates) return not_configured();
  {
    std::lock_guard lock(app.updates->mutex);
    if (!app.updates->installed) return make_unexpected(std::string("no update has been installed"));
    app.updates->relaunch = true;
  }
  log::info(update_target, "restarting into the installed update");
  // The orderly exit, after this answer has gone; the new program starts once the loop has returned.
  app.shell.post_to_gui([&shell = app.shell] { shell.exit(0); });
  return std::string("null");
}

constexpr std::array update_entries = {
    task_command("updater:check", updater_check),
    task_command("updater:install", updater_install),
    in_place_command("updater:restart", updater_restart),
};

}  // namespace

updater::UpdaterSettings desktop_updater_settings(std::string_view current_version, std::filesystem::path program) {
  updater::UpdaterSettings settings;
  settings.release_host = build_settings::release_host;
  settings.public_key = build_settings::updater_public_key;
  if constexpr (build_settings::updater_test_override) {
    if (const char* host = std::getenv("VELLMOR_TEST_RELEASE_HOST")) settings.release_host = host;
    if (const char* key = std::getenv("VELLMOR_TEST_UPDATER_PUBKEY")) settings.public_key = key;
  }
  settings.current_version = std::string(current_version);
  settings.platform = std::string(updater::current_platform());
  settings.program = std::move(program);
  settings.user_agent = "vellmor-desktop";
  return settings;
}

std::shared_ptr<UpdateState> make_update_state(std::string_view current_version,
                                               expected<std::filesystem::path, std::string> program) {
  // An unknown program becomes an empty path here. program_error, set on the next line, makes
  // updater_install stop before it calls the updater, while updater_check does not look at it.
  auto state = std::make_shared<UpdateState>(desktop_updater_settings(current_version, program.value_or("")));
  if (!program) state->program_error = "updates cannot be installed: " + program.error();
  return state;
}

std::span<const CommandEntry> update_commands() { return update_entries; }

std::optional<std::filesystem::path> relaunch_program(const UpdateState& state) {
  std::lock_guard lock(state.mutex);
  // No value means an ordinary exit, with nothing to start afterwards.
  if (!state.relaunch) return std::nullopt;
  return state.updater.settings().program;
}

}  // namespace vellmor::desktop
