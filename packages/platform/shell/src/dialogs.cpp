// Native dialogs, desktop notifications and the system opener.
#include "gui.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::shell {

namespace {

// Shows dialogs and notifications and opens addresses, each from a function posted to the GUI
// queue, so callers may be on any thread and do not wait. A dialog is built, connected through
// on_response() and shown without a nested main loop. Its answer arrives later as a response
// signal: the handler reads what it needs from the dialog, calls `done` under run_guarded(), and
// then the dialog is released. Opening an address differs in that its scheme is checked before
// anything is posted.
constexpr std::string_view target = "vellmor_shell::dialogs";

using Response = std::function<void(int response)>;

// The handler is moved out before the dialog goes, since destroying the dialog frees it.
template <class Dialog>
void on_response(Dialog* dialog, Response handler, void (*finish)(Dialog*)) {
  // Carries the handler and the release function through GLib's single data pointer. The signal
  // connection owns it and deletes it when the dialog's handlers are disconnected.
  struct Link {
    Response handler;
    void (*finish)(Dialog*);
  };
  auto* link = new Link{std::move(handler), finish};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](Dialog* d, int response, gpointer data) {
        auto* l = static_cast<Link*>(data);
        auto handler = std::move(l->handler);
        auto finish = l->finish;
        // Empty means an earlier response already took the handler, so `done` is not called twice
        // and the dialog is not released twice.
        if (!handler) return;
        // Runs before the release, because prompt and file handlers still read from the dialog.
        handler(response);
        finish(d);
      }),
      link, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags{});
}

void destroy_widget(GtkDialog* dialog) { gtk_widget_destroy(GTK_WIDGET(dialog)); }
// A native chooser is a plain object and not a widget, so it is released by dropping our reference
// instead of being destroyed.
void unref_native(GtkFileChooserNative* dialog) { g_object_unref(dialog); }

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& title, const std::string& text) {
  // The text goes in as an argument of "%s", never as the format, so a "%" in a message such as
  // "50% done" is shown as it is. The dialog is destroyed together with its parent window; no
  // response comes then, and `done` does not run.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

}  // namespace

void App::message(MessageDialog d, std::function<void()> done) {
  impl_->gui->post([impl = impl_.get(), d = std::move(d), done = std::move(done)]() mutable {
    GtkMessageType type = d.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    GtkWidget* dialog = message_dialog(impl->window, type, d.title, d.text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    on_response<GtkDialog>(
        GTK_DIALOG(dialog),
        [done = std::move(done)](int) {
          // `done` may be empty here, and it runs for whatever response ends the dialog, closing
          // it included.
          if (done) run_guarded("dialog", done);
        },
        destroy_widget);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void App::confirm(ConfirmDialog d, std::function<void(bool)> done) {
  impl_->gui->post([impl = impl_.get(), d = std::move(d), done = std::move(done)]() mutable {
    GtkWidget* dialog = message_dialog(impl->window, GTK_MESSAGE_QUESTION, d.title, d.text);
    // Label and response pairs, ended by the null pointer that the variable argument list
    // requires.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), d.no_label.c_str(), GTK_RESPONSE_NO, d.yes_label.c_str(),
                           GTK_RESPONSE_YES, nullptr);
    on_response<GtkDialog>(
        GTK_DIALOG(dialog),
        [done = std::move(done)](int response) { run_guarded("dialog", [&] { done(response == GTK_RESPONSE_YES); }); },
        destroy_widget);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void App::prompt(PromptDialog d, std::function<void(std::optional<std::string>)> done) {
  impl_->gui->post([impl = impl_.get(), d = std::move(d), done = std::move(done)]() mutable {
    GtkWidget* dialog = message_dialog(impl->window, GTK_MESSAGE_OTHER, d.title, d.text);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), d.initial.c_str());
    // Together with the default response above, this makes Enter in the text field act as OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE, FALSE, 0);
    // Presenting the dialog does not show children added by hand, so the field needs its own call.
    gtk_widget_show(entry);
    on_response<GtkDialog>(
        GTK_DIALOG(dialog),
        [done = std::move(done), entry](int response) {
          // Stays without a value unless OK was chosen, so confirming an empty field, which gives
          // "", can be told from cancelling. The text is copied here because the entry belongs to
          // the dialog.
          std::optional<std::string> text;
          if (response == GTK_RESPONSE_OK) text = gtk_entry_get_text(GTK_ENTRY(entry));
          run_guarded("dialog", [&] { done(std::move(text)); });
        },
        destroy_widget);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void App::choose_file(FileDialog d, std::function<void(std::optional<std::filesystem::path>)> done) {
  impl_->gui->post([impl = impl_.get(), d = std::move(d), done = std::move(done)]() mutable {
    GtkFileChooserAction action = d.mode == FileDialog::Mode::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : d.mode == FileDialog::Mode::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The null labels select GTK's default button texts. The reference returned is ours and keeps
    // the chooser alive while it is shown, until unref_native() drops it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(d.title.c_str(), impl->window, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (d.mode == FileDialog::Mode::Save)
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      // The chooser takes ownership of the filter, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    if (!d.folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), d.folder.c_str());
    // Taking an error code keeps the check from throwing on an unreadable path. A path that is not
    // an existing regular file is skipped.
    std::error_code missing;
    if (!d.file.empty() && std::filesystem::is_regular_file(d.file, missing)) {
      // Selecting a file also moves the chooser to that file's folder, so it overrides the folder
      // set above.
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), d.file.c_str());
    }
    on_response<GtkFileChooserNative>(
        chooser,
        [done = std::move(done), chooser](int response) {
          std::optional<std::filesystem::path> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            // The name is a fresh allocation, or null when the choice has no local path; null is
            // reported like a cancelled dialog.
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
              path = std::filesystem::path(name);
              g_free(name);
            }
          }
          run_guarded("dialog", [&] { done(std::move(path)); });
        },
        unref_native);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void App::notify(Notification n) {
  impl_->gui->post([impl = impl_.get(), n = std::move(n)] {
    // Tested when the post runs: without an application there is nothing to send through, and the
    // notification is dropped.
    if (impl->application == nullptr) return;
    GNotification* notification = g_notification_new(n.title.c_str());
    if (!n.body.empty()) g_notification_set_body(notification, n.body.c_str());
    // A notification with the id of an earlier one replaces it; with a null id each is shown
    // separately.
    g_application_send_notification(G_APPLICATION(impl->application), n.id.empty() ? nullptr : n.id.c_str(),
                                    notification);
    // Sending does not take over our reference.
    g_object_unref(notification);
  });
}

expected<void, Error> App::open_external(std::string_view uri) {
  // Checked on the caller's thread, so a refused scheme is returned as an error. Success says only
  // that the launch was queued; a later failure of the opener goes to the log.
  if (!openable_externally(uri)) return make_unexpected(Error{"not an http, https, mailto or tel address"});
  impl_->gui->post([impl = impl_.get(), uri = std::string(uri)] { impl->launch_external(uri); });
  return {};
}

void App::Impl::launch_external(const std::string& uri) {
  // The address itself is not logged: it can carry user info or tokens.
  auto* scheme = new std::string(uri_scheme(uri));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership at once, so the scheme is freed on success and failure alike.
        std::unique_ptr<std::string> scheme(static_cast<std::string*>(data));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          log::warn(target, "the system opener failed", {{"scheme", *scheme}, {"error", error->message}});
          g_error_free(error);
        }
      },
      scheme);
}

}  // namespace vellmor::shell
