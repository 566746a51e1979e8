// A small application on the window shell for its end-to-end tests: a few commands (one answered
// later from another thread, one rejected, one streaming through a channel), events both ways, a
// navigation hook, a tray, dialogs. It writes what it saw as JSON lines to $SHELL_PROBE_RECORD.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/shell/app.hpp"
#include "vellmor_shell_probe_page.hpp"

namespace {

using nlohmann::json;
using vellmor::shell::App;
using vellmor::shell::Navigation;

// Appends one JSON object per line to a file. Lines come from the GUI callbacks and from worker
// threads (`emit` records its failures there), so every write takes the mutex and lines never mix.
class Record {
 public:
  explicit Record(const char* path) {
    // Append mode keeps the lines already in the file, so several runs can share one record. A
    // null path opens nothing.
    if (path != nullptr) out_.open(path, std::ios::app);
  }
  void write(const json& line) {
    std::lock_guard lock(mutex_);
    // With no open file the first insertion fails and leaves the stream in its error state, and
    // later lines are skipped: the probe runs on without a record. `std::endl` flushes, so a
    // reader sees each line while the probe still runs.
    if (out_) out_ << line.dump() << std::endl;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Threads that answer later.
class Workers {
 public:
  template <class F>
  void start(F&& f) {
    // The thread starts inside `emplace_back`, which may also move the vector's elements, hence
    // the lock. An exception leaving the function would end the process, as with any
    // `std::thread`.
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::forward<F>(f));
  }
  // Blocks until each thread has finished: a `later` with 5000 ms still sleeping holds the exit up
  // that long. The lock is held meanwhile, so a function run here must not call `start` itself.
  ~Workers() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

Navigation decide(const std::string& uri) {
  if (uri.starts_with("vellmor://localhost/") || uri.starts_with("about:") || uri.starts_with("data:") ||
      uri.starts_with("blob:")) {
    return Navigation::Allow;
  }
  // The tests' own loopback server, for the foreign frame.
  if (uri.starts_with("http://127.0.0.1:")) return Navigation::Allow;
  if (uri.starts_with("https://") || uri.starts_with("mailto:")) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the application and the workers, so it is destroyed after both: their
  // callbacks and threads hold it by reference.
  Record record(std::getenv("SHELL_PROBE_RECORD"));

  vellmor::shell::AppSettings settings;
  settings.id = "app.vellmor.ShellProbe";
  settings.name = "ShellProbe";
  settings.version = "1.2.3";
  settings.assets = vellmor::shell_probe::assets();
  // A frame from the loopback server has to pass both this `frame-src` and the loopback rule in
  // `decide`; changing one alone blocks it or leaves a dead rule.
  settings.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
      "frame-src http://127.0.0.1:*; object-src 'none'; base-uri 'self'";
  settings.window.title = "Shell Probe";
  settings.window.width = 900;
  settings.window.height = 700;
  settings.window.min_width = 640;
  settings.window.min_height = 480;
  App app(std::move(settings));
  // Joined before the application goes: their replies and events post to it.
  Workers workers;

  app.on_second_instance([&](std::vector<std::string> args, std::string cwd) {
    record.write({{"second_instance", args}, {"cwd", cwd}});
    (void)app.emit("second-instance", {{"args", args}});
    app.show();
    app.unminimise();
    app.focus();
  });
  app.on_close_requested([&] {
    record.write({{"close_requested", true}});
    app.exit(0);
  });
  app.on_navigation([&](const std::string& uri) {
    auto verdict = decide(uri);
    // Indexed by the enumerator's value, so the names must stay in the order of `Navigation`.
    const char* names[] = {"allow", "refuse", "external"};
    record.write({{"navigation", uri}, {"verdict", names[static_cast<int>(verdict)]}});
    return verdict;
  });

  // Returns whether the command is known. Each known one either answers before returning or moves
  // its reply into a worker or a dialog callback that answers later.
  app.on_invoke([&](vellmor::shell::Invocation& call) {
    // Recorded before the name is looked at, so unknown commands show up too.
    record.write({{"command", call.name}, {"args", call.args}});
    const auto& args = call.args;
    if (call.name == "echo" || call.name == "record") {
      call.reply.resolve(args);
    } else if (call.name == "later") {
      auto ms = args.value("ms", 100);
      // `args` refers into the call, which a worker may outlive, so the value is copied and the
      // reply moved into the thread.
      workers.start([reply = std::move(call.reply), ms, value = args.value("value", json())]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply.resolve({{"later", value}, {"thread", "worker"}});
      });
    } else if (call.name == "fail") {
      call.reply.reject("probe refused: " + args.value("reason", std::string("no reason")));
    } else if (call.name == "fail_value") {
      call.reply.reject_value({{"kind", "probe"}, {"reason", args.value("reason", json())}});
    } else if (call.name == "emit") {
      // The event is sent from a worker while the command resolves at once, so the page may see
      // the two in either order. A failed emit therefore appears in the record, not in the reply.
      workers.start([&app, &record, name = args.value("name", std::string()), payload = args.value("payload", json())] {
        if (auto sent = app.emit(name, payload); !sent) record.write({{"emit_error", sent.error().message}});
      });
      call.reply.resolve(true);
    } else if (call.name == "count") {
      auto channel = call.channel("onEvent");
      // Checked before the reply is moved away, as the rejection still needs it. The result is
      // true because the command itself was known.
      if (!channel) {
        call.reply.reject("count needs a channel under onEvent");
        return true;
      }
      // Events all go out before the reply: `upTo` 3 sends n = 1, 2, 3 and then resolves with 3,
      // while 0 sends nothing and resolves with 0.
      workers.start([reply = std::move(call.reply), channel = *channel, up_to = args.value("upTo", 3)]() mutable {
        for (int i = 1; i <= up_to; ++i) channel.send({{"n", i}});
        reply.resolve(up_to);
      });
    } else if (call.name == "confirm") {
      // Holding the reply in a shared pointer keeps the callback copyable and lets it answer
      // without being `mutable`.
      app.confirm({"Probe question", args.value("text", std::string("Go on?")), "Yes", "No"},
                  [&record, reply = std::make_shared<vellmor::shell::Reply>(std::move(call.reply))](bool yes) {
                    record.write({{"confirm", yes}});
                    reply->resolve(yes);
                  });
    } else {
      return false;
    }
    return true;
  });

  (void)app.listen("tray-hello", [&](const json& payload) {
    record.write({{"app_event", "tray-hello"}, {"payload", payload}});
  });

  // Lives outside the set-up function because the tray callback goes on counting after set-up has
  // returned.
  int hellos = 0;
  return app.run(argc, argv, [&](App& a) -> vellmor::expected<void, vellmor::shell::Error> {
    bool background = false;
    for (const auto& arg : a.arguments()) {
      // Ends set-up before the window is shown, the tray made or the ready line written. The loop
      // does not stop at `--background`, so this argument counts in any position.
      if (arg == "--fail-set-up") return vellmor::make_unexpected(vellmor::shell::Error{"asked to fail"});
      background = background || arg == "--background";
    }
    if (!background) {
      a.show();
      a.focus();
    }
    auto tray = a.create_tray(
        {"dialog-information",
         "Shell Probe",
         {{"status", "Status: Starting...", false},
          {},
          {"hello", "Say Hello", true},
          {"ask", "Ask a Question", true},
          {"name", "Name the Probe", true},
          {"choose", "Choose a File", true},
          {},
          {"quit", "Quit Probe", true}}},
        [&](const std::string& id) {
          record.write({{"tray_activated", id}});
          if (id == "hello") {
            ++hellos;
            a.set_tray_item_text("hello", "Said Hello " + std::to_string(hellos));
            a.set_tray_item_text("status", "Status: Idle");
            (void)a.emit("tray-hello", {{"count", hellos}});
            a.notify({"probe", "Hello from the probe", "said " + std::to_string(hellos) + " times"});
          } else if (id == "ask") {
            a.confirm({"Probe question", "Shall the probe go on?", "Yes", "No"},
                      [&](bool yes) { record.write({{"confirm", yes}}); });
          } else if (id == "name") {
            a.prompt({"Probe name", "What is the probe called?", "probe"}, [&](std::optional<std::string> text) {
              // A prompt that ends without a text is recorded as null and leaves the menu item as
              // it was.
              record.write({{"prompt", text ? json(*text) : json()}});
              if (text) a.set_tray_item_text("name", "Named " + *text);
            });
          } else if (id == "choose") {
            const char* folder = std::getenv("SHELL_PROBE_FOLDER");
            a.choose_file({"Probe: pick a file", vellmor::shell::FileDialog::Mode::Open, {{"Text", {"*.txt"}}},
                           folder != nullptr ? folder : "", {}},
                          [&](std::optional<std::filesystem::path> path) {
                            record.write({{"chosen", path ? json(path->string()) : json()}});
                          });
          } else if (id == "quit") {
            a.exit(0);
          }
        },
        [&](vellmor::shell::TrayIconEvent event) {
          const char* names[] = {"activate", "secondary-activate", "context-menu", "scroll"};
          record.write({{"tray_icon", names[static_cast<int>(event)]}});
        });
    auto resources = a.resource_dir();
    // Written last, once the tray has been tried. A tray that could not be created is reported
    // here by its message and does not fail the set-up.
    record.write({{"ready", true},
                  {"tray", tray ? json("created") : json(tray.error().message)},
                  {"resource_dir", resources ? json(resources->string()) : json()}});
    return {};
  });
}
