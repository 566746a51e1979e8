// The application: its GtkApplication with the single-instance guard, the main window, events
// and the run/exit cycle.
#include "glib_log.hpp"
#include "gui.hpp"

#include <exception>
#include <system_error>

#include "vellmor/log/logger.hpp"

namespace vellmor::shell {

namespace {

// Drives the application from start to teardown on GTK's main loop. The first process gets the
// startup signal, which builds the window and view, and then its own command line, which runs
// set-up once; a later start merely sends its command line to the first. Window calls, exit() and
// events are posted to the GUI queue, so GTK is touched on one thread, in posting order. The
// listener map has its own mutex, because listen() and unlisten() work on the caller's thread.
// When the loop ends, run() drains and closes the queue before it destroys the window.
constexpr std::string_view target = "vellmor_shell::app";

}  // namespace

App::App(AppSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  // Impl calls back through this raw pointer for set-up and exit, so the App must stay at this
  // address while Impl is in use.
  impl_->owner = this;
#ifndef VELLMOR_SHELL_AUTOMATION
  // Read when WebKit starts; its children inherit them too.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
}

App::~App() {
  // Posts from threads that outlive the application find the queue closed.
  impl_->gui->close();
}

// Stored without a lock and read on the GUI thread when a later start arrives, so set it before
// run() or on the GUI thread.
void App::on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) {
  impl_->second_instance = std::move(handler);
}
void App::on_close_requested(std::function<void()> handler) { impl_->close_requested = std::move(handler); }
void App::on_navigation(std::function<Navigation(const std::string&)> hook) { impl_->navigation = std::move(hook); }
void App::on_invoke(std::function<bool(Invocation&)> handler) { impl_->invoke = std::move(handler); }

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<App::Impl*>(data)->request_close();
  return TRUE;  // the window stays until the application ends
}

// The default icon of every window, when the theme or the file has it.
std::string set_default_icon(const std::string& icon) {
  // Returns the icon actually applied, empty when there is none. An absolute path such as
  // "/opt/a/icon.png" is loaded as a file; anything else, such as "a-icon", is looked up by name
  // in the icon theme.
  if (icon.empty()) return {};
  if (std::filesystem::path(icon).is_absolute()) {
    GError* error = nullptr;
    if (gtk_window_set_default_icon_from_file(icon.c_str(), &error) == FALSE) {
      log::warn(target, "the window icon cannot be loaded",
                {{"path", icon}, {"error", error != nullptr ? error->message : ""}});
      g_clear_error(&error);
      return {};
    }
    return icon;
  }
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon.c_str()) == FALSE) return {};
  gtk_window_set_default_icon_name(icon.c_str());
  return icon;
}

// Emitted in the first instance alone, which is how `primary` tells run() whose exit status
// counts. GTK is initialised by now, as the icon theme and the window need.
void on_startup(GApplication*, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  impl.primary = true;
  impl.default_icon = set_default_icon(impl.settings.icon);
  const auto& w = impl.settings.window;
  impl.window = GTK_WINDOW(gtk_application_window_new(impl.application));
  gtk_window_set_title(impl.window, w.title.c_str());
  gtk_window_set_default_size(impl.window, w.width, w.height);
  // One positive side is enough to set the hint: 400 by 0 limits the width and passes the height
  // on as 0.
  if (w.min_width > 0 || w.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(impl.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (w.centred) gtk_window_set_position(impl.window, GTK_WIN_POS_CENTER);
  gtk_widget_set_name(GTK_WIDGET(impl.window), w.label.c_str());
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete_event), &impl);
  impl.create_view();
  if (w.visible) gtk_widget_show(GTK_WIDGET(impl.window));
  // Hidden or not, the application lives until exit().
  g_application_hold(G_APPLICATION(impl.application));
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  // A remote command line comes from a later start but is handled here, in the first process; the
  // 0 returned becomes that later process's exit status.
  if (g_application_command_line_get_is_remote(command_line)) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    log::info(target, "a later start handed over its arguments", {{"args", static_cast<std::uint64_t>(args.size())}});
    if (impl.second_instance) {
      // The working directory is the later start's, needed to resolve relative paths among its
      // arguments. The string is built during the call, while command_line still owns the text.
      run_guarded("second instance", [&] { impl.second_instance(std::move(args), cwd != nullptr ? cwd : ""); });
    }
    return 0;
  }
  // The process's own command line arrives after startup, so set-up finds the window and view in
  // place. The flag is raised before the call, so set-up cannot run twice.
  if (!impl.set_up_done) {
    impl.set_up_done = true;
    // Starts out as success, so an application without set-up passes the check below.
    expected<void, Error> result;
    if (impl.set_up) {
      try {
        result = impl.set_up(*impl.owner);
      } catch (const std::exception& e) {
        result = make_unexpected(Error{e.what()});
      }
    }
    if (!result) {
      log::error(target, "set-up failed", {{"error", result.error().message}});
      // Posts the quit rather than ending here. The 0 returned below does not hide the failure,
      // since run() reports the stored exit status, 1.
      impl.owner->exit(1);
    }
  }
  return 0;
}

}  // namespace

const std::string& App::default_icon() const { return impl_->default_icon; }

// With a handler set, closing is the handler's decision: the window stays open unless it calls
// exit(). Without one, the application ends with status 0.
void App::Impl::request_close() {
  if (close_requested) {
    run_guarded("close request", close_requested);
  } else {
    owner->exit(0);
  }
}

// Blocks until the application ends, or, in a later start, until the first instance has answered.
// The signal handlers get the raw Impl, which outlives the loop because this App owns it.
int App::run(int argc, char** argv, std::function<expected<void, Error>(App&)> set_up) {
  impl_->args.assign(argv, argv + argc);
  impl_->set_up = std::move(set_up);
#ifdef VELLMOR_SHELL_AUTOMATION
  for (const auto& arg : impl_->args) impl_->automation = impl_->automation || arg == "--automation";
#endif
  route_glib_log();
  impl_->application = gtk_application_new(impl_->settings.id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->application, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->application, "command-line", G_CALLBACK(on_command_line), impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->application), argc, argv);
  // In the first instance the value given to exit() replaces GLib's own status. A later start
  // never had startup, so it keeps the status the first instance returned for its command line.
  if (impl_->primary) status = impl_->exit_status.load();

  // Ends on the GUI thread: what was posted before the end still runs, then the page goes away.
  impl_->gui->close();
  // Marked before the view is destroyed, so that channels still held elsewhere see that their page
  // is gone.
  if (impl_->page) impl_->page->current = false;
  impl_->tray.reset();
  // The view is a child of the window and goes with it, hence both pointers are cleared.
  if (impl_->window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  impl_->window = nullptr;
  impl_->view = nullptr;
  // No answer is built after the queue's end.
  if (impl_->answers != nullptr) g_object_unref(impl_->answers);
  impl_->answers = nullptr;
  g_object_unref(impl_->application);
  impl_->application = nullptr;
  return status;
}

// The status is stored at once, on any thread, and the quit follows through the queue, so work
// posted earlier runs first. With several calls the last stored status wins.
void App::exit(int status) {
  impl_->exit_status = status;
  impl_->gui->post([impl = impl_.get()] {
    if (impl->application != nullptr) g_application_quit(G_APPLICATION(impl->application));
  });
}

void App::dispatch(std::function<void()> function) { impl_->gui->post(std::move(function)); }

// As in the calls below, the window is tested when the posted function runs, not when it is
// posted: it is null before startup and after teardown.
void App::show() {
  impl_->gui->post([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_widget_show(GTK_WIDGET(impl->window));
  });
}

void App::hide() {
  impl_->gui->post([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_widget_hide(GTK_WIDGET(impl->window));
  });
}

void App::unminimise() {
  impl_->gui->post([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_window_deiconify(impl->window);
  });
}

// Presenting also shows a hidden window and restores a minimised one, besides raising it.
void App::focus() {
  impl_->gui->post([impl = impl_.get()] {
    if (impl->window != nullptr) gtk_window_present(impl->window);
  });
}

// The name is checked on the caller's thread, so a bad one is reported directly. Success means the
// name was accepted; delivery happens later on the GUI thread, native listeners first, then the
// page.
expected<void, Error> App::emit(std::string_view name, nlohmann::json payload) {
  if (!valid_event_name(name)) return make_unexpected(Error{"invalid event name: " + std::string(name)});
  impl_->gui->post([impl = impl_.get(), name = std::string(name), payload = std::move(payload)] {
    std::vector<std::shared_ptr<std::function<void(const nlohmann::json&)>>> targets;
    {
      // The functions are gathered under the lock and called after it is released, so a listener
      // may itself call listen() or unlisten() without deadlock. The shared pointers keep a
      // function alive if it is removed meanwhile; it may then still get this one event.
      std::lock_guard lock(impl->listeners_mutex);
      for (const auto& [id, listener] : impl->listeners) {
        if (listener.name == name) targets.push_back(listener.function);
      }
    }
    for (const auto& function : targets) run_guarded(name, [&] { (*function)(payload); });
    impl->push_event(name, payload);
  });
  return {};
}

expected<ListenerId, Error> App::listen(std::string_view name, std::function<void(const nlohmann::json&)> listener) {
  if (!valid_event_name(name)) return make_unexpected(Error{"invalid event name: " + std::string(name)});
  std::lock_guard lock(impl_->listeners_mutex);
  // Ids start at 1 and rise, and the map is ordered by id, so listeners of one event run in the
  // order they were added.
  auto id = impl_->next_listener++;
  impl_->listeners.emplace(
      id, Impl::Listener{std::string(name),
                         std::make_shared<std::function<void(const nlohmann::json&)>>(std::move(listener))});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.erase(id);
}

std::optional<std::filesystem::path> App::resource_dir() const { return resource_dir_of(impl_->settings); }

// A configured directory wins. Otherwise it is the program's own directory, whatever the working
// directory: "/opt/a/bin/app" gives "/opt/a/bin". Nothing is returned when the link cannot be
// read.
std::optional<std::filesystem::path> App::resource_dir_of(const AppSettings& settings) {
  if (!settings.resource_dir.empty()) return settings.resource_dir;
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return program.parent_path();
}

const std::vector<std::string>& App::arguments() const { return impl_->args; }

std::string json_text(const nlohmann::json& value) {
  // -1 gives compact text on one line, `false` leaves valid non-ASCII characters unescaped, and
  // `replace` turns invalid bytes into U+FFFD.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vellmor::shell
