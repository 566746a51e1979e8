#pragma once

// What the desktop application needs of the window shell. Nothing here names a GTK, WebKit or
// GLib type: the shell layer implements this face over its window, web view and tray, and the
// command table, the managed state and the tray logic sit on top of it.
//
// Threads: calls marked "GUI thread" must be made there (post_to_gui gets there from anywhere);
// every other call may be made from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// A native message or confirmation dialog. No buttons: a single default button (information);
// otherwise the first button confirms and the others decline.
struct DialogRequest {
  enum class Kind : std::uint8_t { Info, Warning, Error, Question };
  Kind kind = Kind::Info;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
};

// true: the first (or the default) button was chosen; false: another button, or the dialog was
// closed; an error text: the dialog could not be shown.
using DialogAnswer = expected<bool, std::string>;

// One entry of the tray's menu, in menu order. A separator has no id and no text.
// A native chooser of one file to open. Each filter is a name with extensions ("img", or "*"
// for every file), in the order shown.
struct FileChooserRequest {
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::string title;
  std::vector<Filter> filters;
  // The file it starts on (its folder, the file selected when it exists); empty: the chooser's own.
  std::filesystem::path initial;
};

// A native text box with OK and Cancel, modal to the main window.
struct TextPromptRequest {
  std::string title;
  std::string text;
  std::string initial;
};

// The text as typed; none when the box was cancelled or closed.
using TextPromptAnswer = std::optional<std::string>;

// The chosen file; none when the chooser was cancelled.
using FileChooserAnswer = std::optional<std::filesystem::path>;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  bool with_icon = true;  // the application's default window icon as the tray's image
};

enum class TrayIconEvent : std::uint8_t {
  LeftClickReleased,
  LeftDoubleClick,
  Other,  // any other button, presses, the pointer entering or leaving
};

struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu_item;  // GUI thread
  std::function<void(TrayIconEvent)> on_icon;                  // GUI thread
};

// A channel the page passed as a command's argument (the shell's channel argument): messages to
// that page's callback in the order sent, from any thread, for as long as the page lasts; it
// outlives the call.
class Channel {
 public:
  virtual ~Channel() = default;
  // False once the page that made it is gone (navigated, reloaded, closed): the message is dropped.
  virtual bool send(nlohmann::json message) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Window event to every web view and to in-process listeners; `payload_json` is JSON text.
  // Failures (bad name, page gone) are dropped. Maps to eval of the page's event dispatcher.
  virtual void emit_window_event(std::string_view name, std::string payload_json) = 0;
  // Application event, to the page and to the listeners below; "null" for no payload.
  virtual void emit_app_event(std::string_view name, std::string payload_json) = 0;
  // Calls `listener` for every later application event of this name, on the thread the shell
  // delivers it on, for the life of the application.
  virtual void listen_app_event(std::string name, std::function<void(std::string payload_json)> listener) = 0;

  // The window labelled "main" exists (and holds its web view).
  virtual bool has_main_window() = 0;
  // Window operations on the main window: queued to the GUI thread and carried out there in the
  // order issued; false when there is no main window or the request could not be queued.
  virtual bool show_main_window() = 0;
  virtual bool hide_main_window() = 0;
  virtual bool unminimise_main_window() = 0;
  virtual bool focus_main_window() = 0;

  // Shows the dialog on the GUI thread without blocking the caller; `done` is called once, on
  // the GUI thread, when the dialog is closed (or could not be shown).
  virtual void show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) = 0;

  // Shows the file chooser on the GUI thread without blocking the caller; `done` is called at most
  // once, on the GUI thread, when it closes (dropping `done` uncalled means no answer will come).
  virtual void choose_file(FileChooserRequest request, std::function<void(FileChooserAnswer)> done) = 0;

  // Shows the text box on the GUI thread without blocking the caller; `done` is called at most
  // once, on the GUI thread, when it closes (dropped uncalled: no answer will come).
  virtual void ask_text(TextPromptRequest request, std::function<void(TextPromptAnswer)> done) = 0;

  // The application's own cache folder (not created here), or why there is none.
  virtual expected<std::filesystem::path, std::string> app_cache_dir() = 0;

  // GUI thread. Builds the tray icon with this menu, tooltip and handlers; the error text when
  // there is no tray (no tray library or host, an item refused).
  virtual expected<void, std::string> create_tray(TrayMenu menu, TrayHandlers handlers) = 0;
  // Whether create_tray succeeded.
  virtual bool has_tray() = 0;
  // Whether the application has a default window icon for the tray's image.
  virtual bool has_default_window_icon() = 0;
  // GUI thread. Replaces a tray menu item's text; an unknown id or a failure is ignored.
  virtual void set_tray_item_text(std::string_view item_id, std::string text) = 0;

  // Runs `work` on the GUI thread; posts run in the order posted. Maps to the webview's dispatch.
  virtual void post_to_gui(std::function<void()> work) = 0;

  // The application's resource directory, when it has one.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;

  // Orderly exit: ends the event loop, runs the shell's clean-up and ends the process with this
  // status. Maps to terminate.
  virtual void exit(int status) = 0;
};

// The cache folder of the desktop's environment: XDG_CACHE_HOME when it is absolute, else
// .cache in the home folder, followed by the application identifier.
expected<std::filesystem::path, std::string> app_cache_dir_of_environment();

}  // namespace vellmor::desktop
