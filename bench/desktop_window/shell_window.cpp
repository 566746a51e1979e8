// The start-up bench's window on our own layers, assembled as vellmor-desktop's run_app assembles
// them: the window shell with the desktop's settings (single-instance guard, asset scheme with its
// content-security policy, the page bridge), the desktop's navigation guard and its command
// dispatcher over the managed state and a runtime of four threads (an Asio thread pool, where
// run_app runs an io_context on as many). It serves the bench page; the page's commands go to the
// real dispatcher, bench_report alone is answered here. The tray and the BLE side's background
// tasks of the set-up hook are left out: the bench measures the window, the page and the command
// path.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "desktop_window/page_report.hpp"
#include "vellmor/desktop/main_window.hpp"
#include "vellmor/desktop/run_app.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor_bench_desktop_page.hpp"
#include "window_shell.hpp"

namespace {

namespace asio = boost::asio;
namespace desktop = vellmor::desktop;
namespace shell = vellmor::shell;

// As many as the desktop's runtime and its pool for blocking work.
constexpr unsigned runtime_threads = 4;
constexpr unsigned blocking_threads = 2;

}  // namespace

int main(int argc, char** argv) {
  vellmor::log::Options options;
  options.filter = vellmor::log::Filter(vellmor::log::LevelFilter::Warn);
  options.color = vellmor::log::ColorMode::Never;
  vellmor::log::install(std::move(options));

  auto settings = desktop::app_settings(vellmor::bench_desktop_page::assets());
  if (const char* rounds = std::getenv("BENCH_ROUNDS"); rounds != nullptr) {
    settings.window.page += std::string("?rounds=") + rounds;
  }
  shell::App app(std::move(settings));
  desktop::WindowShell window(app);

  // Stamped on the GUI thread.
  vellmor::bench::Arrivals arrivals;
  int status = 0;
  {
    asio::thread_pool blocking(blocking_threads);
    asio::thread_pool runtime(runtime_threads);
    desktop::DesktopApp app_state{window, desktop::ServiceState::create(), runtime.get_executor(),
                                  desktop::DesktopSettings{}};
    app_state.blocking = blocking.get_executor();

    app.on_second_instance([&window](std::vector<std::string> args, std::string cwd) {
      desktop::on_second_instance(window, args, cwd);
    });
    app.on_close_requested(
        [&window] { desktop::on_main_window_event(window, desktop::main_window_label, desktop::WindowEvent::CloseRequested); });
    app.on_navigation(desktop::decide_navigation);
    app.on_invoke([&](shell::Invocation& call) {
      if (call.name == vellmor::bench::report_command) {
        arrivals.print_report(call.args);
        call.reply.resolve(true);
        return true;
      }
      arrivals.stamp();
      return desktop::invoke_command(app_state, call);
    });

    // The set-up hook's part for a start in the foreground: the window comes forward.
    status = app.run(argc, argv, [&](shell::App&) -> vellmor::expected<void, shell::Error> {
      window.set_main_window(true);
      desktop::show_main_window(window);
      return {};
    });
    window.set_main_window(false);
    app_state.stopping->fire();
    app_state.state.ble_service->replace(std::nullopt);
  }
  return status;
}
