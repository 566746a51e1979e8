#include "update_commands.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "update_settings.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {

namespace {

namespace asio = boost::asio;

constexpr std::string_view update_target = "vellmor_desktop_lib::updater";

}  // namespace

struct UpdateCommands::State {
  explicit State(updater::UpdaterSettings settings) : updater(std::move(settings)) {}

  updater::Updater updater;
  std::string program_error;  // empty when the program's file is known
  std::atomic<bool> installing{false};
  mutable std::mutex mutex;
  bool installed = false;
  bool relaunch = false;
};

namespace {

asio::awaitable<void> answer_check(std::shared_ptr<UpdateCommands::State> state, shell::Reply reply) {
  auto check = co_await state->updater.check();
  if (!check) {
    reply.reject(check.error().text);
    co_return;
  }
  reply.resolve({{"available", check->available},
                 {"version", check->version},
                 {"notes", check->notes},
                 {"pub_date", check->pub_date},
                 {"current_version", state->updater.settings().current_version}});
}

asio::awaitable<void> answer_install(std::shared_ptr<UpdateCommands::State> state, shell::Reply reply) {
  if (!state->program_error.empty()) {
    reply.reject(state->program_error);
    co_return;
  }
  if (state->installing.exchange(true)) {
    reply.reject("an update is being installed already");
    co_return;
  }
  // Cleared however the install ends, a thrown exception included.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> installing(
      &state->installing, [](std::atomic<bool>* flag) { *flag = false; });
  auto installed = co_await state->updater.install();
  if (!installed) {
    reply.reject(installed.error().text);
    co_return;
  }
  {
    std::lock_guard lock(state->mutex);
    state->installed = true;
  }
  reply.resolve({{"version", *installed}, {"restart_required", true}});
}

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

UpdateCommands::UpdateCommands(const DesktopApp& app, std::string_view current_version,
                               expected<std::filesystem::path, std::string> program)
    : app_(app), state_(std::make_shared<State>(desktop_updater_settings(current_version, program.value_or("")))) {
  if (!program) state_->program_error = "updates cannot be installed: " + program.error();
}

bool UpdateCommands::handle(shell::Invocation& call) {
  const std::string_view name = call.name;
  if (name == "updater:check") {
    spawn_task(app_, answer_check(state_, std::move(call.reply)), "updater:check");
    return true;
  }
  if (name == "updater:install") {
    spawn_task(app_, answer_install(state_, std::move(call.reply)), "updater:install");
    return true;
  }
  if (name == "updater:restart") {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->installed) {
        call.reply.reject("no update has been installed");
        return true;
      }
      state_->relaunch = true;
    }
    log::info(update_target, "restarting into the installed update");
    call.reply.resolve(nullptr);
    // The orderly exit; the new program starts once the loop has returned.
    app_.shell.exit(0);
    return true;
  }
  return false;
}

std::optional<std::filesystem::path> UpdateCommands::relaunch_program() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->relaunch) return std::nullopt;
  return state_->updater.settings().program;
}

}  // namespace vellmor::desktop
