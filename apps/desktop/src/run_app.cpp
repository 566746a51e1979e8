#include "vellmor/desktop/run_app.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vellmor/ble/scanner.hpp"
#include "vellmor/desktop/crash_reporting.hpp"
#include "vellmor/desktop/main_window.hpp"
#include "vellmor/desktop/navigation_guard.hpp"
#include "vellmor/desktop/setup_hook.hpp"
#include "vellmor/edge_trust/local_maintenance.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/updater/program_file.hpp"
#include "update_commands.hpp"
#include "window_shell.hpp"
#include "wired/wired_commands.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;

constexpr unsigned runtime_threads = 4;
// For steps that block their thread (keyring reads); a dialog never holds one.
constexpr unsigned blocking_threads = 2;
constexpr std::string_view app_version = "5.5.2";

}  // namespace

shell::AppSettings app_settings(shell::AssetBundle frontend) {
  shell::AppSettings settings;
  settings.id = "app.vellmor.desktop";
  settings.name = "Vellmor";
  settings.version = std::string(app_version);
  settings.assets = frontend;
  settings.content_security_policy = content_security_policy();
  settings.window.label = main_window_label;
  settings.window.title = "Vellmor";
  settings.window.width = 1440;
  settings.window.height = 900;
  settings.window.min_width = 1024;
  settings.window.min_height = 700;
  settings.window.centred = true;
  settings.window.visible = false;
  settings.window.page = "index.html";
  // The icon theme's; the tray shows it too.
  settings.icon = "network-wireless";
  return settings;
}

namespace {

shell::App build_app(shell::AppSettings settings) try {
  return shell::App(std::move(settings));
} catch (const std::exception& e) {
  fail_start_up(std::string("building the application failed: ") + e.what());
}

// The runtime's threads; stopped once the queued work has run out.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < runtime_threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        ++finished_;
      });
    }
  }
  // The queued work runs out first, so that no coroutine frame outlives the strand it holds; a
  // task still waiting on a device after the bound is cut off.
  ~Runtime() {
    guard_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (finished_.load() < threads_.size() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_{0};
};

}  // namespace

int run_app(int argc, char** argv, shell::AssetBundle frontend) {
  // Fixed at WARN: no variable changes it.
  log::Options options;
  options.filter = log::Filter(log::LevelFilter::Warn);
  options.color = log::no_color_requested() ? log::ColorMode::Never : log::ColorMode::Always;
  log::install(std::move(options));
  auto settings = app_settings(frontend);
  // Setting the environment races every thread that reads it: before the first one (the crash
  // reporter's) starts. The application takes WebKit's inspector variables out of it.
  export_edge_resources(shell::App::resource_dir_of(settings));
  const std::string version = settings.version;
  shell::App app = build_app(std::move(settings));
  // Kept until the process ends.
  const auto crash_reporting = start_crash_reporting(version);

  WindowShell window(app);
  int status = 0;
  std::optional<std::filesystem::path> relaunch;
  {
    // Outlives the runtime, whose tasks wait on it; its waits end when `stopping` fires.
    asio::thread_pool blocking(blocking_threads);
    Runtime runtime;
    DesktopApp desktop{window, ServiceState::create(), runtime.executor(), DesktopSettings{}};
    desktop.blocking = blocking.get_executor();
    desktop.settings.wired.extra_ports = test_serial_ports();
    const auto launch = read_launch_environment(argc, argv);

    app.on_second_instance([&window](std::vector<std::string> args, std::string cwd) {
      on_second_instance(window, args, cwd);
    });
    app.on_close_requested([&window] { on_main_window_event(window, main_window_label, WindowEvent::CloseRequested); });
    app.on_navigation(decide_navigation);
    desktop.updates = make_update_state(app_version, updater::running_program());
    app.on_invoke([&desktop](shell::Invocation& call) { return invoke_command(desktop, call); });

    status = app.run(argc, argv, [&](shell::App&) -> expected<void, shell::Error> {
      window.set_main_window(true);
      TrayOptions tray;
      tray.edge_update_present = edge_trust::edge_update_offered();
      (void)build_tray_menu(desktop, launch, tray);
      return {};
    });
    window.set_main_window(false);
    relaunch = relaunch_program(*desktop.updates);

    desktop.stopping->fire();
    // The service's channels belong to the runtime: emptied before it stops.
    desktop.state.ble_service->replace(std::nullopt);
    ble::clear_scanner_adapter();
  }
  if (relaunch) {
    // Everything of this instance has ended, its single-instance claim with the loop.
    auto failed = updater::relaunch(*relaunch, app.arguments());
    log::error("vellmor_desktop_lib", "restart after the update failed", {{"error", failed.error()}});
    return 1;
  }
  return status;
}

}  // namespace vellmor::desktop
