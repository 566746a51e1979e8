// The start-up bench's baseline: a bare window straight on GTK 3 and WebKitGTK 4.1, of the same
// size as the desktop's, serving the same page bytes (brotli-decompressed from the same bundle, on
// each request) from the same kind of scheme, with one script message handler in the page's own
// world for `window.vellmor.invoke` and a fixed answer to every command. No single-instance
// guard, no content-security policy, no second world and no dispatcher.
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop_window/page_report.hpp"
#include "vellmor_bench_desktop_page.hpp"

namespace {

// What get_ble_status answers while the BLE side is off.
constexpr const char* fixed_answer = R"({"status":"disabled","syncing_serial":null})";

// The reply is parsed as JSON, so every text passed to answer() has to be valid JSON; anything
// else rejects the page's Promise. Only an undefined `args` becomes {}, a null goes through as it
// is.
constexpr const char* invoke_script = R"js(window.vellmor = {
  invoke(name, args) {
    return window.webkit.messageHandlers.vellmor.postMessage({name: String(name), args: args === undefined ? {} : args})
      .then((text) => JSON.parse(text));
  },
};)js";

// Matches the ending by exact case; a path with any other ending is served as plain bytes.
const char* content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

// Looks the path up among the bundle's assets. The path carries no query, so
// "/index.html?rounds=2000" arrives as "/index.html" and is found as "index.html"; "/" alone gives
// the same page.
void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& asset : vellmor::bench_desktop_page::assets()) {
    if (asset.path != path) continue;
    std::string body(asset.size, '\0');
    // In and out: the room in `body` on the way in, the bytes actually decoded on the way out. An
    // asset that decodes to more than asset.size fails.
    std::size_t size = body.size();
    if (BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                                &size, reinterpret_cast<std::uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      // A failed decode ends in the same not-found error as an unknown path.
      break;
    }
    // Copies the bytes, since WebKit may read the stream after `body` is gone.
    GBytes* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const char* text) {
  JSCValue* value = jsc_value_new_string(context, text);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Answers before it returns, so `reply` needs no reference of its own; TRUE tells WebKit that the
// message was handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& arrivals = *static_cast<vellmor::bench::Arrivals*>(data);
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* name_value = jsc_value_object_get_property(message, "name");
  gchar* name = jsc_value_to_string(name_value);
  g_object_unref(name_value);
  // Compared before g_free, because the view only borrows `name`.
  const bool report = std::string_view(name) == vellmor::bench::report_command;
  g_free(name);
  if (!report) {
    // Stamped before the answer, which is what lets the page send its next command. The report
    // itself is not stamped: 2000 rounds must leave 2001 arrivals, the first command included.
    arrivals.stamp();
    answer(reply, context, fixed_answer);
    return TRUE;
  }
  JSCValue* args = jsc_value_object_get_property(message, "args");
  // Null when the value has no JSON form. That, like unparsable text, reaches report() as
  // something other than an object and is printed as an error.
  gchar* text = jsc_value_to_json(args, 0);
  g_object_unref(args);
  arrivals.print_report(nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false));
  g_free(text);
  answer(reply, context, "true");
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Handed to on_message by address, so it has to outlive the main loop.
  vellmor::bench::Arrivals arrivals;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vellmor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "vellmor", on_request, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // This name must match messageHandlers.vellmor in invoke_script and the detail of the signal
  // below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vellmor", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vellmor", G_CALLBACK(on_message), &arrivals);
  // Injected at document start, so window.vellmor exists before the page's own scripts call it.
  WebKitUserScript* script = webkit_user_script_new(invoke_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Context and content manager can only be set at construction. The view keeps its own reference
  // to the manager, hence the unref after it.
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  std::string uri = "vellmor://localhost/index.html";
  // Hands the number of round trips to the page in its query; without the variable the page gets
  // none.
  if (const char* rounds = std::getenv("BENCH_ROUNDS"); rounds != nullptr) uri += std::string("?rounds=") + rounds;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
