#pragma once
// The shell's GTK side, shared by its own .cpp files only: nothing outside this layer includes it.
// WebKit's types are only named here; web_view.cpp alone includes WebKit, the heaviest header.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_reader.hpp"
#include "gui_queue.hpp"
#include "vellmor/shell/app.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace vellmor::shell {

// One load of the main view. Replaced at every committed load; the old one stops being current,
// so channels of a page that is gone deliver nothing to its successor.
struct PageLink {
  std::weak_ptr<GuiQueue> gui;
  std::atomic<bool> current{true};
  WebKitWebView* view = nullptr;  // GUI thread only
};

struct Reply::State {
  std::weak_ptr<GuiQueue> gui;
  App::Impl* owner = nullptr;                 // used on the GUI thread, while the queue runs
  WebKitScriptMessageReply* reply = nullptr;  // referenced; released on the GUI thread
  std::atomic<bool> answered{false};

  ~State();
  // Sends {"ok":…} to the page's bridge script.
  bool answer(const nlohmann::json& answer);
};

struct Channel::State {
  std::shared_ptr<const PageLink> page;
  std::int64_t id = 0;
};

struct TrayState;

struct App::Impl {
  explicit Impl(AppSettings s) : settings(std::move(s)), gui(std::make_shared<GuiQueue>()), reader(gui) {}

  App* owner = nullptr;
  AppSettings settings;
  std::shared_ptr<GuiQueue> gui;
  CallReader reader;
  std::vector<std::string> args;
  bool automation = false;  // test builds, started with --automation

  std::function<void(std::vector<std::string>, std::string)> second_instance;
  std::function<void()> close_requested;
  std::function<Navigation(const std::string&)> navigation;
  std::function<bool(Invocation&)> invoke;
  std::function<expected<void, Error>(App&)> set_up;

  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageLink> page;
  // Ours, made at the first answer: the page's answers are built in it. The context of a
  // message is WebKit's, which drops it 10 s after its last message; one kept past that and
  // released last took the process down.
  JSCContext* answers = nullptr;
  bool primary = false;
  bool set_up_done = false;
  std::string default_icon;  // set at start-up: settings.icon when it could be found
  std::atomic<int> exit_status{0};

  struct Listener {
    std::string name;
    std::shared_ptr<std::function<void(const nlohmann::json&)>> function;
  };
  std::mutex listeners_mutex;
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;

  std::shared_ptr<TrayState> tray;

  // web_view.cpp: the view with its asset scheme, bridge and navigation policy, in the window.
  void create_view();
  // GUI thread: the command, once its arguments are read.
  void invoke_command(std::string name, ReadArgs args, Reply reply, std::shared_ptr<const PageLink> from);
  // GUI thread: pushes an event to the page's listeners, when the view shows the asset origin.
  void push_event(const std::string& name, const nlohmann::json& payload);
  // GUI thread.
  void launch_external(const std::string& uri);
  // GUI thread: the user (or WebDriver) asks to close the main window.
  void request_close();
};

// nlohmann's dump, never throwing on invalid UTF-8 (the page's text can hold any bytes).
std::string json_text(const nlohmann::json& value);

}  // namespace vellmor::shell
