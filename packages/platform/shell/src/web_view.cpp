// The web view: the asset scheme with its content-security policy, the page bridge (commands,
// replies, channels, events) and the navigation policy; in test builds the WebDriver hook.
#include <webkit2/webkit2.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "gui.hpp"
#include "page_scripts.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::shell {

namespace {

constexpr std::string_view target = "vellmor_shell::web_view";
// The handler's registration and the isolated script must name the same world: in any other,
// window.webkit.messageHandlers has no such handler.
constexpr const char* world = "vellmor-bridge";
constexpr const char* handler_name = "vellmor";
// A null-terminated list of URL patterns, given to both user scripts: pages from elsewhere get no
// bridge.
const gchar* const allow_list[] = {"vellmor://localhost/*", nullptr};

// Answers a scheme request with a body held in memory. Ownership passes down a chain: the bytes
// own the copied body, the stream holds the bytes and the response holds the stream, so each local
// reference is dropped once the next object has been made.
void finish_with(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
                 std::string_view content_type, const std::string& policy) {
  auto size = body.size();
  // GBytes frees its data with g_free, so it needs a GLib copy, not the string's buffer. An empty
  // body gives a null pointer with size 0, which GBytes accepts.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Headers given this way replace the response's own, the content type among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Takes ownership of the headers, hence no unref for them.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Serves one file of the asset scheme from the settings' asset table. The error answers carry the
// same policy header as the files do.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  const auto& policy = impl.settings.content_security_policy;
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  if (uri != nullptr && is_asset_uri(uri) && path != nullptr) asset = find_asset(impl.settings.assets, path);
  if (asset == nullptr) {
    finish_with(request, 404, "Not Found", "not found", "text/plain", policy);
    return;
  }
  auto body = decompress(*asset);
  if (!body) {
    log::error(target, "asset unreadable", {{"error", body.error()}});
    finish_with(request, 500, "Internal Server Error", "unreadable", "text/plain", policy);
    return;
  }
  finish_with(request, 200, "OK", std::move(*body), mime_type(asset->path), policy);
}

// The URI the view shows now: commands and events pass only while it is the asset origin's.
bool shows_asset_origin(WebKitWebView* view) {
  const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && is_asset_uri(uri);
}

// GUI thread: the answer's JSON text, built into a value of our own context, to the page.
void reply_now(App::Impl& impl, WebKitScriptMessageReply* reply, const std::string& answer) {
  // Made at the first answer and kept for later ones. It needs no lock, as only the GUI thread
  // comes here.
  if (impl.answers == nullptr) impl.answers = jsc_context_new();
  JSCValue* value = jsc_value_new_string(impl.answers, answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The message's string member, read while the message is WebKit's to give.
std::optional<std::string> string_member(JSCValue* message, const char* name) {
  // A missing property comes back as the undefined value, not as a string, so it gives nullopt
  // just as a member of the wrong type does.
  JSCValue* member = jsc_value_object_get_property(message, name);
  std::optional<std::string> text;
  if (member != nullptr && jsc_value_is_string(member)) {
    gchar* bytes = jsc_value_to_string(member);
    // Copied into the std::string before the C string is freed.
    if (bytes != nullptr) text = bytes;
    g_free(bytes);
  }
  if (member != nullptr) g_object_unref(member);
  return text;
}

// A call whose arguments are being read.
struct PendingCall {
  std::string name;
  Reply reply;
  std::shared_ptr<const PageLink> from;
};

// Receives a command from the isolated script. The Reply is made before any check, so each way out
// of here answers the page's Promise. TRUE tells WebKit that the reply has been dealt with or will
// come later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  auto state = std::make_shared<Reply::State>();
  state->gui = impl.gui;
  state->owner = &impl;
  // Our own reference, so that the reply can be answered after this handler has returned; it is
  // released by the posted function that delivers the answer.
  state->reply = webkit_script_message_reply_ref(reply);
  Reply answer(std::move(state));
  // The view's URI is checked as it stands now, in addition to the pattern that limits where the
  // script is injected.
  if (!shows_asset_origin(impl.view) || !jsc_value_is_object(value)) {
    log::warn(target, "refused a command from outside the asset origin");
    answer.reject("refused");
    return TRUE;
  }
  auto name = string_member(value, "name");
  auto args = string_member(value, "args");
  if (!name || !args) {
    answer.reject("malformed command");
    return TRUE;
  }
  // Reply can be moved but not copied, so the call sits in a shared_ptr, which lets the lambda
  // below be copied. The page link is taken now: if the view navigates while the arguments are
  // read, the command keeps the link of the page that sent it.
  auto call = std::make_shared<PendingCall>(PendingCall{std::move(*name), std::move(answer), impl.page});
  impl.reader.read(std::move(*args), [&impl, call](ReadArgs read) {
    // Moves the members out of the call, so this callback is meant to run once.
    impl.invoke_command(std::move(call->name), std::move(read), std::move(call->reply), std::move(call->from));
  });
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // A response decision is not a navigation decision, so the cast below would be wrong for it;
  // FALSE leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto& impl = *static_cast<App::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // One window: links that ask for another go to the desktop's opener or nowhere.
    webkit_policy_decision_ignore(decision);
    if (openable_externally(uri)) impl.launch_external(uri);
    return TRUE;
  }
  // Starts at Refuse, so that a hook which throws leaves the navigation refused.
  Navigation verdict = Navigation::Refuse;
  try {
    verdict = impl.navigation ? impl.navigation(uri) : default_navigation(uri);
  } catch (const std::exception& e) {
    log::error(target, "navigation hook failed", {{"error", e.what()}});
  }
  if (verdict == Navigation::Allow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == Navigation::OpenExternally && openable_externally(uri)) impl.launch_external(uri);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // At the commit the new document takes the place of the old one. Until then the old page is
  // still there and its channels must go on working.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& impl = *static_cast<App::Impl*>(data);
  // Retires the old page's link, which the channels made from its commands share. Channel ids
  // start at 1 again in each page, so without this a late message for the old channel 1 would
  // reach the new page's channel 1.
  if (impl.page) impl.page->current = false;
  auto page = std::make_shared<PageLink>();
  page->gui = impl.gui;
  page->view = view;
  impl.page = std::move(page);
}

// The page's alert, confirm and prompt boxes as native dialogs, answered later. Under WebDriver
// they stay WebKit's, which the session answers.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the dialog to WebKit, as is also done for the question asked before a page
  // unloads.
  if (impl.automation || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  std::string text = webkit_script_dialog_get_message(dialog);
  const std::string& title = impl.settings.name;
  // Holds the dialog open while the native one is shown. The callbacks share it, and when the last
  // copy of the callback goes, the deleter closes the dialog and lets the page carry on. This also
  // covers a callback that is dropped without having run.
  std::shared_ptr<WebKitScriptDialog> held(webkit_script_dialog_ref(dialog), [](WebKitScriptDialog* d) {
    webkit_script_dialog_close(d);
    webkit_script_dialog_unref(d);
  });
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    // The empty callback has no result to give; it captures the dialog to keep it open until the
    // message is dismissed.
    impl.owner->message({title, text, MessageKind::Info}, [held] {});
  } else if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    impl.owner->confirm({title, text, "OK", "Cancel"}, [held](bool yes) {
      webkit_script_dialog_confirm_set_confirmed(held.get(), yes ? TRUE : FALSE);
    });
  } else {
    const gchar* initial = webkit_script_dialog_prompt_get_default_text(dialog);
    impl.owner->prompt({title, text, initial != nullptr ? initial : ""}, [held](std::optional<std::string> answer) {
      // A cancelled prompt sets no text, which differs from an empty answer.
      if (answer) webkit_script_dialog_prompt_set_text(held.get(), answer->c_str());
    });
  }
  return TRUE;
}

// The page or WebDriver closes the view: a close request like the window's.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<App::Impl*>(data)->request_close(); }

#ifdef VELLMOR_SHELL_AUTOMATION
// WebDriver's session drives our own view; it is built controlled by automation for this.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Hands over the application's one view instead of making another, and shows the window in case
  // it is still hidden.
  auto& impl = *static_cast<App::Impl*>(data);
  gtk_widget_show(GTK_WIDGET(impl.window));
  return impl.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl.settings.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are missing stay 0: "2.5" gives 2, 5, 0, and a text without a leading number gives
  // 0, 0, 0.
  std::sscanf(impl.settings.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &impl);
}
#endif

}  // namespace

// Sets up the view inside the existing window. The order matters: the scheme, the message handler,
// the scripts and the signals must all be in place before the load at the end, or the first page
// would come up without them.
void App::Impl::create_view() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(asset_scheme).c_str(), on_asset_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of the scheme count as a secure origin, as https ones do; the next call lets
  // cross-origin requests be made to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(asset_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(asset_scheme).c_str());
#ifdef VELLMOR_SHELL_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The "with reply" form makes postMessage in the isolated script return a Promise, which
  // webkit_script_message_reply_return_value resolves.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, world);
  // The signal's detail is the handler's name, giving
  // "script-message-with-reply-received::vellmor".
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                   G_CALLBACK(on_script_message), this);
  WebKitUserScript* isolated = webkit_user_script_new_for_world(
      page_scripts::isolated, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
      allow_list, nullptr);
  WebKitUserScript* page_side =
      webkit_user_script_new(page_scripts::page, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, isolated);
  webkit_user_content_manager_add_script(content, page_side);
  webkit_user_script_unref(isolated);
  webkit_user_script_unref(page_side);

  // These properties can be set only while the object is being constructed, hence g_object_new
  // with all three at once.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the content manager.
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string(asset_origin) + "/" + settings.window.page).c_str());
}

// Runs the application's handler for one command and sees that the page gets an answer: for
// arguments that could not be read, for a handler that throws and for a name that nobody handles.
// A handler may move the reply out of the call and answer later, provided it returns true.
void App::Impl::invoke_command(std::string name, ReadArgs args, Reply reply, std::shared_ptr<const PageLink> from) {
  if (!args) {
    reply.reject(fmt::format("invalid args for command `{}`: {}", json::quoted_excerpt(name), args.error()));
    return;
  }
  Invocation call{std::move(name), std::move(*args), std::move(reply), std::move(from)};
  bool handled = false;
  try {
    // With no handler installed the command counts as unknown.
    handled = invoke && invoke(call);
  } catch (const std::exception& e) {
    log::error(target, "command failed", {{"command", json::quoted_excerpt(call.name)}, {"error", e.what()}});
    // The exception's text goes to the log and the page is told only the command's name. If the
    // handler had already answered, or moved the reply away, this reject does nothing and returns
    // false.
    call.reply.reject("command failed: " + json::quoted_excerpt(call.name));
    return;
  }
  if (!handled) call.reply.reject("unknown command: " + json::quoted_excerpt(call.name));
}

// Calls the page's event entry point, which passes the payload to the listeners of that name. It
// uses the view directly, so it belongs on the GUI thread. When the view shows another origin the
// event is dropped, not kept for later.
void App::Impl::push_event(const std::string& name, const nlohmann::json& payload) {
  if (!shows_asset_origin(view)) return;
  // The page checks its own origin too: a navigation may commit before the script runs.
  std::string script =
      "location.origin === 'vellmor://localhost' && window.__vellmorPage && window.__vellmorPage.event(" +
      json_text(name) + ", " + json_text(payload) + ");";
  // The length -1 means that the script ends at its null byte. No callback is given, so the
  // script's result is not looked at.
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

Reply::State::~State() {
  // Dropped without an answer: the page's Promise is rejected rather than left waiting.
  answer({{"ok", false}, {"error", "command dropped without an answer"}});
}

bool Reply::State::answer(const nlohmann::json& answer) {
  // The first answer wins, from whichever thread it comes; later ones return false. It also makes
  // the destructor's answer a no-op for a reply that has been answered.
  if (answered.exchange(true)) return false;
  auto queue = gui.lock();
  // Copied into locals because the posted function may run after this State is gone: the
  // destructor calls answer too, so the lambda must not capture this.
  auto* r = reply;
  auto* impl = owner;
  // Written here, on the answering thread: a large answer costs the GUI thread only its copy.
  if (queue == nullptr || !queue->post([r, impl, text = json_text(answer)] {
        reply_now(*impl, r, text);
        webkit_script_message_reply_unref(r);
      })) {
    log::warn(target, "a command's reply outlived the shell");
  }
  // True says that this call was the first to answer, not that the page has received it: the
  // result is the same when the queue is closed.
  return true;
}

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
// A moved-from Reply has no state, so resolve and reject on it return false.
Reply::Reply(Reply&&) noexcept = default;
// Assigning over a reply that is still unanswered drops its state, which rejects that command.
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

// The page's script reads "ok" to choose between resolving with "value" and rejecting with
// "error"; the three methods here build that envelope.
bool Reply::resolve(nlohmann::json value) {
  return state_ != nullptr && state_->answer({{"ok", true}, {"value", std::move(value)}});
}

bool Reply::reject(std::string message) {
  return state_ != nullptr && state_->answer({{"ok", false}, {"error", std::move(message)}});
}

// Unlike reject, takes any JSON value, so the page's Promise can be rejected with an object such
// as {"code": 7}.
bool Reply::reject_value(nlohmann::json error) {
  return state_ != nullptr && state_->answer({{"ok", false}, {"error", std::move(error)}});
}

Channel::Channel(std::shared_ptr<const State> state) : state_(std::move(state)) {}

// Queues a message for the page's channel object. True means queued, not received: the page may
// still navigate away before the function runs.
bool Channel::send(nlohmann::json message) const {
  if (state_ == nullptr || !state_->page->current) return false;
  auto queue = state_->page->gui.lock();
  if (queue == nullptr) return false;
  // Sharing the state keeps the page link alive until the function has run, even if the Channel is
  // gone by then.
  return queue->post([state = state_, message = std::move(message)] {
    const auto& page = *state->page;
    // Checked again on the GUI thread, as a navigation may have committed since the message was
    // posted.
    if (!page.current || !shows_asset_origin(page.view)) return;
    std::string script =
        "location.origin === 'vellmor://localhost' && window.__vellmorPage && window.__vellmorPage.channel(" +
        std::to_string(state->id) + ", " + json_text(message) + ");";
    webkit_web_view_evaluate_javascript(page.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Finds a channel that the page passed as an argument. Its channel object serializes to its id, so
// {"progress": {"__vellmorChannel": 2}} gives channel 2 for the key "progress". A missing key, a
// value of another shape or an id that is not an integer gives nullopt.
std::optional<Channel> Invocation::channel(std::string_view key) const {
  if (from == nullptr || !args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_object()) return std::nullopt;
  auto id = it->find("__vellmorChannel");
  if (id == it->end() || !id->is_number_integer()) return std::nullopt;
  auto state = std::make_shared<Channel::State>();
  // Ties the channel to the page that sent the command, not to the one shown now, so that it falls
  // silent once that page is replaced.
  state->page = from;
  state->id = id->get<std::int64_t>();
  return Channel(std::move(state));
}

}  // namespace vellmor::shell
