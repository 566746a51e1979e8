/*
 * Translates between the desktop's own shell interface and the window shell's App, in both
 * directions. WindowShell turns requests for events, dialogs, file choices, the tray and window
 * operations into calls on the App it refers to, and wraps callbacks where the two sides use
 * different types. invoke_command goes the other way: it repacks a page's invocation as a
 * CommandCall for the dispatcher and turns the textual answer back into a JSON reply.
 * decide_navigation maps the navigation guard's decision to the shell's own values.
 */
#include "window_shell.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/desktop/dispatcher.hpp"
#include "vellmor/desktop/navigation_guard.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {
namespace {

constexpr std::string_view target = "vellmor_desktop_lib";

// The desktop's own payloads are JSON texts it wrote; anything else is dropped, as failed emits are.
void emit_text(shell::App& app, std::string_view name, const std::string& payload_json) {
  // The false argument turns parse exceptions off: malformed text gives a discarded value, tested
  // on the next line.
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return;
  (void)app.emit(name, std::move(payload));
}

shell::MessageKind message_kind(DialogRequest::Kind kind) {
  switch (kind) {
    case DialogRequest::Kind::Warning:
      return shell::MessageKind::Warning;
    case DialogRequest::Kind::Error:
      return shell::MessageKind::Error;
    default:
      return shell::MessageKind::Info;
  }
}

// The shell's channel on the desktop's face.
class PageChannel final : public Channel {
 public:
  explicit PageChannel(shell::Channel channel) : channel_(std::move(channel)) {}
  bool send(nlohmann::json message) override { return channel_.send(std::move(message)); }

 private:
  shell::Channel channel_;
};

}  // namespace

void WindowShell::emit_window_event(std::string_view name, std::string payload_json) {
  emit_text(app_, name, payload_json);
}

void WindowShell::emit_app_event(std::string_view name, std::string payload_json) {
  emit_text(app_, name, payload_json);
}

void WindowShell::listen_app_event(std::string name, std::function<void(std::string)> listener) {
  // Listeners take JSON text, so the payload is serialised again: a string payload abc reaches the
  // listener with its quotes, as "abc".
  auto listening = app_.listen(name, [listener = std::move(listener)](const nlohmann::json& payload) {
    listener(payload.dump());
  });
  if (!listening) log::warn(target, fmt::format("cannot listen to {}: {}", name, listening.error().message));
}

bool WindowShell::window_op(void (shell::App::*op)()) {
  // Without a main window nothing is called. A true answer says only that the operation was
  // called, since these App methods return nothing.
  if (!window_) return false;
  (app_.*op)();
  return true;
}

void WindowShell::show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) {
  // A request without any buttons lands here too. From two buttons up, the first two are passed on
  // and further ones are ignored.
  if (request.buttons.size() < 2) {
    // A single button is the dialog's default one.
    app_.message({std::move(request.title), std::move(request.text), message_kind(request.kind)},
                 [done = std::move(done)] { done(true); });
    return;
  }
  app_.confirm({std::move(request.title), std::move(request.text), request.buttons[0], request.buttons[1]},
               [done = std::move(done)](bool yes) { done(yes); });
}

void WindowShell::choose_file(FileChooserRequest request, std::function<void(FileChooserAnswer)> done) {
  shell::FileDialog dialog;
  dialog.title = std::move(request.title);
  dialog.mode = shell::FileDialog::Mode::Open;
  for (auto& filter : request.filters) {
    shell::FileFilter patterns{std::move(filter.name), {}};
    // An extension becomes a glob pattern: gbl gives *.gbl. A lone * stays as it is, since *.*
    // would miss names without a dot in ordinary glob matching.
    for (const auto& extension : filter.extensions) patterns.patterns.push_back(extension == "*" ? "*" : "*." + extension);
    dialog.filters.push_back(std::move(patterns));
  }
  if (!request.initial.empty()) {
    // The folder must be taken before initial is moved from. For /fw/a.gbl the folder is /fw, and
    // file keeps the full path.
    dialog.folder = request.initial.parent_path();
    dialog.file = std::move(request.initial);
  }
  app_.choose_file(std::move(dialog), std::move(done));
}

void WindowShell::ask_text(TextPromptRequest request, std::function<void(TextPromptAnswer)> done) {
  app_.prompt({std::move(request.title), std::move(request.text), std::move(request.initial)}, std::move(done));
}

expected<void, std::string> WindowShell::create_tray(TrayMenu menu, TrayHandlers handlers) {
  shell::TraySettings settings;
  if (menu.with_icon) settings.icon = app_.default_icon();
  settings.tooltip = std::move(menu.tooltip);
  for (auto& item : menu.items) {
    if (item.separator) {
      // A separator goes over as a default-constructed item; its id and text are not copied.
      settings.items.push_back({});
    } else {
      settings.items.push_back({std::move(item.id), std::move(item.text), item.enabled});
    }
  }
  auto on_icon = std::move(handlers.on_icon);
  auto created = app_.create_tray(
      std::move(settings),
      [on_menu_item = std::move(handlers.on_menu_item)](const std::string& id) {
        if (on_menu_item) on_menu_item(id);
      },
      [on_icon = std::move(on_icon)](shell::TrayIconEvent event) {
        // A host reports a primary click as Activate, on release; it reports no double click.
        if (on_icon) {
          on_icon(event == shell::TrayIconEvent::Activate ? TrayIconEvent::LeftClickReleased : TrayIconEvent::Other);
        }
      });
  // A failure returns before tray_ is set, so has_tray does not report a tray that could not be
  // created.
  if (!created) return make_unexpected(created.error().message);
  tray_ = true;
  return {};
}

void WindowShell::set_tray_item_text(std::string_view item_id, std::string text) {
  app_.set_tray_item_text(std::string(item_id), std::move(text));
}

void WindowShell::post_to_gui(std::function<void()> work) { app_.dispatch(std::move(work)); }

bool invoke_command(const DesktopApp& app, shell::Invocation& call) {
  // The shell takes commands only from the top frame while it shows the asset origin, the same
  // origin as is_asset_origin's, and has read their arguments strictly.
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  // Bound to the page the call came from, before the arguments move on.
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels;
  // Only an object's members have names to look channels up by. Each argument the shell recognises
  // as a channel is wrapped and filed under that argument's name.
  if (call.args.is_object()) {
    for (const auto& [key, value] : call.args.items()) {
      if (auto channel = call.channel(key)) channels.emplace(key, std::make_shared<PageChannel>(std::move(*channel)));
    }
  }
  // The name is copied but the arguments are moved, so call.args is spent even when no handler is
  // found. The callback shares ownership of reply, which therefore outlives this function when a
  // task answers later.
  CommandCall command{call.name, std::move(call.args), false, [reply](CommandAnswer answer) {
                        if (!answer) {
                          // An error that holds a structured value reaches the page as JSON; any
                          // other is rejected with its plain text.
                          if (auto value = structured_error_value(answer.error())) {
                            reply->reject_value(std::move(*value));
                          } else {
                            reply->reject(std::move(answer.error()));
                          }
                          return;
                        }
                        // Answers are JSON text, so a command without a result has to answer null:
                        // an empty text would not parse and would reject the call.
                        auto value = nlohmann::json::parse(*answer, nullptr, false);
                        if (value.is_discarded()) {
                          reply->reject("command answered with malformed JSON");
                        } else {
                          reply->resolve(std::move(value));
                        }
                      }};
  command.channels = std::move(channels);
  // A false return must mean that the callback was not used, because the reply is then moved back
  // out of the shared holder.
  if (dispatch_command(app, std::move(command))) return true;
  // Back to the shell, which rejects it with its own not-found error.
  call.reply = std::move(*reply);
  return false;
}

shell::Navigation decide_navigation(const std::string& uri) {
  const auto decision = allow_navigation(navigation_target(uri));
  // allow is tested first, so open_externally counts only for a navigation that is not allowed.
  if (decision.allow) return shell::Navigation::Allow;
  return decision.open_externally ? shell::Navigation::OpenExternally : shell::Navigation::Refuse;
}

}  // namespace vellmor::desktop
