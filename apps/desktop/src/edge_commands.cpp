/*
 * Takes the page's arguments, passes them to the edge_trust package and turns what comes back into
 * JSON text or an error sentence. Arguments are read one at a time, and the first bad one ends the
 * command before edge_trust is called. Commands that need the application build an EdgeShell in
 * their own coroutine frame; through it edge_trust can ask the person, report a message and change
 * the storage table of the loaded service configuration. Reading the local configuration is the
 * one command here that runs in place, without a coroutine.
 */
#include "edge_commands.hpp"

#include <array>
#include <memory>
#include <stdexcept>

#include "vellmor/crash_report/capture.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/desktop/edge_config_file.hpp"
#include "vellmor/edge_trust/command_shell.hpp"
#include "vellmor/edge_trust/connect.hpp"
#include "vellmor/edge_trust/storage_target.hpp"

#include "ask_dialog.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

// The edge-trust package's face of the application: the desktop's shell and the BLE service's
// configuration, whose storage table the sync reads.
class EdgeShell final : public edge_trust::CommandShell, public edge_trust::ServiceState {
 public:
  // Keeps only a reference, so the DesktopApp must outlive the shell. The commands below hold the
  // shell as a local, which stays valid across the co_await that uses it.
  explicit EdgeShell(const DesktopApp& app) : app_(app) {}

  // One object plays both roles: the package asks the shell for its state and gets the same shell
  // back as a ServiceState.
  edge_trust::ServiceState& managed_state() override { return *this; }

  // Awaited as the sensor commands await theirs: no thread waits while the person reads it.
  asio::awaitable<edge_trust::DialogChoice> ask_message_dialog(edge_trust::MessageDialog dialog) override {
    DialogRequest request{DialogRequest::Kind::Info, std::move(dialog.title), std::move(dialog.message), {}};
    // Button order matters: confirm goes in first and cancel second, and a true answer from
    // ask_dialog is read below as confirm.
    request.buttons.push_back(std::move(dialog.confirm_label));
    request.buttons.push_back(std::move(dialog.cancel_label));
    auto chosen = co_await ask_dialog(app_.shell, std::move(request));
    // DialogChoice has no value for a dialog that failed, so the failure leaves as an exception
    // rather than passing for Cancel.
    if (!chosen) throw std::runtime_error(chosen.error());
    co_return *chosen ? edge_trust::DialogChoice::Confirm : edge_trust::DialogChoice::Cancel;
  }

  void report_crash_message(std::string message) override {
    crash_report::capture_message(crash_report::Level::Info, message);
  }

  // Runs `update` while the slot's mutex is held, so code that takes the same mutex never sees a
  // half-changed storage table. The callback must therefore not lock this slot itself. When no
  // configuration is loaded it returns false and `update` is not called.
  bool update_storage_target(const std::function<void(edge::StorageConfig&)>& update) override {
    auto& slot = *app_.state.service_config;
    std::lock_guard lock(slot.mutex);
    if (!slot.value) return false;
    update(slot.value->storage);
    return true;
  }

 private:
  const DesktopApp& app_;
};

// For commands with nothing to report: success becomes the JSON text null, and a failure keeps its
// sentence.
CommandAnswer null_or(expected<void, std::string> done) {
  if (!done) return make_unexpected(std::move(done.error()));
  return std::string("null");
}

asio::awaitable<CommandAnswer> connect_to_edge(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto endpoint = args.text("endpoint");
  if (!endpoint) co_return make_unexpected(endpoint.error());
  // Two layers: the outer result is the reader's refusal, while the optional inside is handed on
  // as it is, so a missing key is for edge_trust to judge.
  auto anon_key = args.optional_text("anonKey");
  if (!anon_key) co_return make_unexpected(anon_key.error());
  EdgeShell shell(app);
  auto info = co_await edge_trust::connect_to_edge(shell, std::move(*endpoint), std::move(*anon_key));
  if (!info) co_return make_unexpected(std::move(info.error()));
  co_return info->to_json();
}

// Needs no EdgeShell: the endpoint and the fingerprint are all that edge_trust receives, so the
// loaded service configuration is not touched from here.
asio::awaitable<CommandAnswer> trust_edge_certificate(const DesktopApp&, CommandCall& call) {
  ArgumentReader args(call);
  auto endpoint = args.text("endpoint");
  if (!endpoint) co_return make_unexpected(endpoint.error());
  auto fingerprint = args.text("fingerprint");
  if (!fingerprint) co_return make_unexpected(fingerprint.error());
  co_return null_or(co_await edge_trust::trust_edge_certificate(std::move(*endpoint), std::move(*fingerprint)));
}

asio::awaitable<CommandAnswer> set_storage_target(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto timescale = args.text("timescaleApiUrl");
  if (!timescale) co_return make_unexpected(timescale.error());
  auto supabase = args.text("supabaseUrl");
  if (!supabase) co_return make_unexpected(supabase.error());
  auto anon_key = args.text("supabaseAnonKey");
  if (!anon_key) co_return make_unexpected(anon_key.error());
  EdgeShell shell(app);
  co_return null_or(co_await edge_trust::set_storage_target(shell, std::move(*timescale), std::move(*supabase),
                                                            std::move(*anon_key)));
}

// Differs from set_storage_target in naming a project instead of URLs and a key; the region may be
// left out.
asio::awaitable<CommandAnswer> set_cloud_storage_target(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto project = args.text("projectId");
  if (!project) co_return make_unexpected(project.error());
  auto region = args.optional_text("region");
  if (!region) co_return make_unexpected(region.error());
  EdgeShell shell(app);
  co_return null_or(co_await edge_trust::set_cloud_storage_target(shell, std::move(*project), std::move(*region)));
}

asio::awaitable<CommandAnswer> clear_storage_target(const DesktopApp& app, CommandCall&) {
  EdgeShell shell(app);
  co_return null_or(co_await edge_trust::clear_storage_target(shell));
}

CommandAnswer read_local_edge_config(const DesktopApp&, const CommandCall&) { return read_edge_config(); }

// Coroutines are entered with task_command and plain functions with in_place_command. The array
// has static storage, so the span returned by edge_commands stays valid for the whole run.
constexpr std::array edge_entries = {
    in_place_command("read_edge_config", read_local_edge_config),
    task_command("connect_to_edge", connect_to_edge),
    task_command("trust_edge_certificate", trust_edge_certificate),
    task_command("set_storage_target", set_storage_target),
    task_command("set_cloud_storage_target", set_cloud_storage_target),
    task_command("clear_storage_target", clear_storage_target),
};

}  // namespace

std::span<const CommandEntry> edge_commands() { return edge_entries; }

}  // namespace vellmor::desktop
