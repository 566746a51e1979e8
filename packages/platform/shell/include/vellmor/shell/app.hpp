#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/shell/assets.hpp"
#include "vellmor/shell/bridge.hpp"
#include "vellmor/shell/origin.hpp"

namespace vellmor::shell {

struct Error {
  std::string message;
  const std::string& to_string() const { return message; }
};

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centred = true;
  bool visible = false;  // shown when created; else the set-up decides
  std::string page = "index.html";  // under the asset origin
};

struct AppSettings {
  std::string id;       // reverse-DNS application id: the single-instance name on the session bus
  std::string name;     // product name (WebDriver's browserName in test builds)
  std::string version;
  AssetBundle assets;
  std::string content_security_policy;  // sent with every asset
  WindowSettings window;
  std::filesystem::path resource_dir;   // empty: the folder holding the program
  // The default window icon: an icon name of the icon theme or the path of an image file; empty
  // for none.
  std::string icon;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
};

struct ConfirmDialog {
  std::string title;
  std::string text;
  std::string yes_label = "Yes";
  std::string no_label = "No";
};

struct PromptDialog {
  std::string title;
  std::string text;
  std::string initial;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.gbl"
};

struct FileDialog {
  enum class Mode { Open, Save, Folder };
  std::string title;
  Mode mode = Mode::Open;
  std::vector<FileFilter> filters;
  std::filesystem::path folder;  // where it starts; empty: the chooser's default
  std::filesystem::path file;    // selected at the start when it exists; empty: none
};

struct Notification {
  std::string id;  // a later notification with the same id replaces it; empty: never replaced
  std::string title;
  std::string body;
};

struct TrayItem {
  std::string id;  // empty: a separator
  std::string text;
  bool enabled = true;
};

// What a tray host reports of the icon: a primary click (Activate), a middle click, a request for
// the context menu (hosts show the menu themselves) or a scroll.
enum class TrayIconEvent { Activate, SecondaryActivate, ContextMenu, Scroll };

struct TraySettings {
  std::string icon;     // an icon name, or the path of an image file
  std::string tooltip;  // shown by hosts as the item's title
  std::vector<TrayItem> items;
};

using ListenerId = std::uint64_t;

// The desktop application: one GtkApplication with its single-instance guard on the session bus,
// one main window holding the web view of the embedded front end, the page bridge, dialogs,
// notifications, the opener and the tray. Nothing of GTK or WebKit shows through.
//
// Threads: run() makes the calling thread the GUI thread. Functions marked "any thread" may be
// called from anywhere (also before run()); they are carried out on the GUI thread in the order
// they were called. Every callback runs on the GUI thread.
class App {
 public:
  // Before the program starts a thread: outside test builds it removes WEBKIT_INSPECTOR_SERVER
  // and WEBKIT_INSPECTOR_HTTP_SERVER from the environment, with which WebKit would serve its
  // unauthenticated remote inspector.
  explicit App(AppSettings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Handlers, set before run().
  // A later start of the program handed over its arguments (program path first) and folder.
  void on_second_instance(std::function<void(std::vector<std::string> args, std::string cwd)> handler);
  // The user asks to close the main window; the window stays unless the handler acts. Without a
  // handler the application exits with status 0.
  void on_close_requested(std::function<void()> handler);
  // Decides each navigation of the web view (top frame and iframes alike). OpenExternally hands
  // the address to the system opener and leaves the view where it is. Without a hook only the
  // asset origin and about:, data: and blob: addresses load.
  void on_navigation(std::function<Navigation(const std::string& uri)> hook);
  // Every command of the page. Returning false (the name is unknown) rejects the call with
  // "unknown command: <name>" unless the handler answered it.
  void on_invoke(std::function<bool(Invocation& call)> handler);

  // Runs the application. In the first instance: creates the main window, calls set_up once on
  // the GUI thread before any event is served, and serves events until exit(); a set-up error
  // ends it with status 1. In a later start: hands its arguments to the first and returns 0.
  // Returns the exit status.
  int run(int argc, char** argv, std::function<expected<void, Error>(App&)> set_up);
  // Any thread: ends run() with this status.
  void exit(int status);

  // Any thread: runs the function on the GUI thread.
  void dispatch(std::function<void()> function);

  // Any thread: the main window.
  void show();
  void hide();
  void unminimise();
  void focus();

  // Any thread: an event by name with its payload, to the page's listeners
  // (`window.vellmor.listen(name, cb)`) and to the native ones. Names are letters, digits and
  // "-", "/", ":", "_".
  expected<void, Error> emit(std::string_view name, nlohmann::json payload);
  expected<ListenerId, Error> listen(std::string_view name,
                                     std::function<void(const nlohmann::json& payload)> listener);
  void unlisten(ListenerId id);

  // Any thread: native dialogs, modal to the main window; the callback gets the answer.
  void message(MessageDialog dialog, std::function<void()> done = {});
  void confirm(ConfirmDialog dialog, std::function<void(bool yes)> done);
  void prompt(PromptDialog dialog, std::function<void(std::optional<std::string> text)> done);
  void choose_file(FileDialog dialog, std::function<void(std::optional<std::filesystem::path> path)> done);

  // Any thread: a desktop notification.
  void notify(Notification notification);
  // Any thread: the desktop's default handler for an http, https, mailto or tel address; other
  // schemes are refused. Failing to open is logged.
  expected<void, Error> open_external(std::string_view uri);

  // The tray icon, on the GUI thread (in set_up or later). An error when the tray library is
  // missing; with no tray host on the bus yet the icon registers once one appears.
  expected<void, Error> create_tray(TraySettings settings, std::function<void(const std::string& id)> activated,
                                    std::function<void(TrayIconEvent)> icon_event = {});
  // Any thread.
  void set_tray_item_text(std::string id, std::string text);
  void set_tray_item_enabled(std::string id, bool enabled);

  // GUI thread, once run() has begun: the default window icon as AppSettings::icon names it, or
  // empty when it names none or the icon theme has no such icon or the image cannot be loaded.
  const std::string& default_icon() const;

  // The resource folder: AppSettings::resource_dir, else the folder holding the program; none
  // when the program's path cannot be read.
  std::optional<std::filesystem::path> resource_dir() const;
  // What resource_dir() will be for an application built with these settings.
  static std::optional<std::filesystem::path> resource_dir_of(const AppSettings& settings);
  // The process's arguments, program path first (set by run()).
  const std::vector<std::string>& arguments() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellmor::shell
