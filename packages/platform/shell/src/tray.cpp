// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu served by
// libdbusmenu-gtk3 (loaded at run time: without it there is no tray). An indicator library would
// drop the icon's clicks: hosts call Activate on a primary click, which it does not export.
#include <dlfcn.h>
#include <unistd.h>

#include "gui.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::shell {

namespace {

// The object path under which the item is exported; on_watcher_appeared sends this same path to
// the watcher, so the two must agree.
constexpr const char* item_path = "/StatusNotifierItem";
// Used twice: the menu server is created at this path and the Menu property tells hosts to look
// there.
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus matches incoming calls against this description before it runs the handlers, so they see
// only the methods and properties declared here, with these argument types. Each value that
// on_item_property returns must have the type given here.
constexpr const char* item_xml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconName" type="s" access="read"/>
<property name="IconThemePath" type="s" access="read"/><property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/><property name="AttentionIconName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/><property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/><signal name="NewStatus"><arg type="s"/></signal>
</interface></node>)xml";

// The calls of libdbusmenu-gtk3 (and the libdbusmenu-glib it links) the menu needs.
struct MenuApi {
  // dlsym yields untyped pointers, so nothing but these declarations fixes the signatures: they
  // must match the library's C functions exactly.
  GObject* (*server_new)(const gchar* object) = nullptr;
  void (*server_set_root)(GObject* server, GObject* root) = nullptr;
  GObject* (*parse_menu)(GtkWidget* widget) = nullptr;
};

// The library is looked up on the first call and the outcome is kept for the life of the process,
// a failure included: installing it later takes effect after a restart. On success the library
// stays loaded, as the pointers lead into it.
const MenuApi* menu_api() {
  static const MenuApi* api = []() -> const MenuApi* {
    void* library = dlopen("libdbusmenu-gtk3.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static MenuApi loaded;
    loaded.server_new = reinterpret_cast<decltype(loaded.server_new)>(dlsym(library, "dbusmenu_server_new"));
    loaded.server_set_root =
        reinterpret_cast<decltype(loaded.server_set_root)>(dlsym(library, "dbusmenu_server_set_root"));
    loaded.parse_menu =
        reinterpret_cast<decltype(loaded.parse_menu)>(dlsym(library, "dbusmenu_gtk_parse_menu_structure"));
    // All three or none: create_tray calls them without checking each one.
    if (!loaded.server_new || !loaded.server_set_root || !loaded.parse_menu) return nullptr;
    return &loaded;
  }();
  return api;
}

}  // namespace

// Everything the icon owns. The bus object and the menu items hold raw pointers to it, so it lives
// behind a shared_ptr, keeps its address, and takes those users down in its destructor before its
// own members go.
struct TrayState {
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  guint watch = 0;
  GObject* menu_server = nullptr;
  GtkWidget* menu = nullptr;
  // Menu items by id, borrowed: the menu owns the widgets. Separators have no entry.
  std::map<std::string, GtkWidget*> items;
  std::function<void(const std::string&)> activated;
  std::function<void(TrayIconEvent)> icon_event;
  std::string id;
  std::string title;
  std::string icon_name;
  std::string icon_theme_path;

  // Also runs for a half-built tray when create_tray returns early, hence a test for each member.
  // The watch and the registration go first, since they can still call into this object and the
  // second needs the bus connection; the menu server goes before the menu it was built from.
  ~TrayState() {
    if (watch != 0) g_bus_unwatch_name(watch);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (bus != nullptr) g_object_unref(bus);
    if (menu != nullptr) {
      // Destroying takes the menu apart; the unref then gives back the reference that create_tray
      // took with g_object_ref_sink.
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

namespace {

// What one menu item's handler needs to find its callback and its id. Allocated per item and
// deleted by the signal closure's notify, not by TrayState.
struct ItemLink {
  TrayState* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<ItemLink*>(data);
  // The callback is called from GTK's C code, which an exception must not cross; run_guarded stops
  // it here.
  if (link->tray->activated) run_guarded("tray item", [link] { link->tray->activated(link->id); });
}

// Turns a host's click or scroll into a TrayIconEvent. The coordinates, the scroll delta and the
// orientation are not passed on.
void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<TrayState*>(data);
  std::string_view name = method;
  // The interface declares four methods, so a name matching none of the three tests below is
  // Scroll.
  TrayIconEvent event = TrayIconEvent::Scroll;
  if (name == "Activate") event = TrayIconEvent::Activate;
  if (name == "SecondaryActivate") event = TrayIconEvent::SecondaryActivate;
  if (name == "ContextMenu") event = TrayIconEvent::ContextMenu;
  if (tray->icon_event) run_guarded("tray icon", [tray, event] { tray->icon_event(event); });
  // Answers with an empty result, as none of the methods returns a value. This call uses up the
  // invocation, so it runs exactly once, whether or not a callback is set.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Serves each property read from the current state. The floating variant returned is taken over by
// GDBus.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError**, gpointer data) {
  auto* tray = static_cast<TrayState*>(data);
  std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(tray->id.c_str());
  if (name == "Title") return g_variant_new_string(tray->title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(tray->icon_name.c_str());
  if (name == "IconThemePath") return g_variant_new_string(tray->icon_theme_path.c_str());
  // An empty pixmap list: the icon is given by name and theme path alone.
  if (name == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  // FALSE tells hosts that a primary click is to call Activate rather than open the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(menu_path);
  if (name == "ToolTip") {
    // The fields are icon name, pixmaps, title and text. "@a(iiay)" inserts a ready-made variant,
    // here an empty array; the tooltip text given to create_tray goes into the title field and the
    // text stays empty.
    return g_variant_new("(s@a(iiay)ss)", tray->icon_name.c_str(),
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), tray->title.c_str(), "");
  }
  return g_variant_new_string("");  // the overlay and attention icons: none
}

// Registers with each watcher that appears, also one that restarts.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
  // Addressed to the owner's unique name, so the call goes to the very watcher that appeared. It
  // is asynchronous, so a slow watcher does not hold up the GUI thread. The argument is the object
  // path, so no bus name of our own has to be acquired.
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", item_path), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           // Either a reply or an error comes back; the reply holds nothing of use
                           // and is just released.
                           GVariant* reply =
                               g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply != nullptr) g_variant_unref(reply);
                           if (error != nullptr) {
                             log::warn("vellmor_shell::tray", "the tray host refused the icon",
                                       {{"error", error->message}});
                             g_error_free(error);
                           }
                         },
                         nullptr);
}

}  // namespace

// Builds the whole tray in a local state and stores it in impl_ as the last step. A failure on the
// way thus destroys the partial state and leaves impl_->tray empty, so that a later call can try
// again.
expected<void, Error> App::create_tray(TraySettings settings, std::function<void(const std::string&)> activated,
                                       std::function<void(TrayIconEvent)> icon_event) {
  if (impl_->tray) return make_unexpected(Error{"the tray exists already"});
  const MenuApi* api = menu_api();
  if (api == nullptr) return make_unexpected(Error{"libdbusmenu-gtk3 is not installed"});

  auto tray = std::make_shared<TrayState>();
  tray->activated = std::move(activated);
  tray->icon_event = std::move(icon_event);
  tray->id = impl_->settings.id;
  tray->title = settings.tooltip;
  // An image file is given to hosts as its folder (the theme path) and its stem.
  std::filesystem::path icon(settings.icon);
  tray->icon_name = settings.icon;
  // For example "/opt/app/logo.png" becomes the name "logo" and the theme path "/opt/app". A value
  // that is not an absolute path, such as "logo", is passed on as an icon name with an empty theme
  // path.
  if (icon.is_absolute()) {
    tray->icon_name = icon.stem().string();
    tray->icon_theme_path = icon.parent_path().string();
  }

  GError* error = nullptr;
  // Blocks until the session bus is connected. The reference returned is released by ~TrayState.
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray->bus == nullptr) {
    Error failed{std::string("no session bus for the tray: ") + (error != nullptr ? error->message : "")};
    if (error != nullptr) g_error_free(error);
    return make_unexpected(std::move(failed));
  }

  tray->menu = gtk_menu_new();
  // Turns the widget's floating reference into one that the state owns.
  g_object_ref_sink(tray->menu);
  for (const auto& item : settings.items) {
    // An item without an id is a separator; it gets no entry in items, so the setters below cannot
    // address it.
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), gtk_separator_menu_item_new());
      continue;
    }
    // The setters look an item up by its id, so an id must stand for one widget.
    if (tray->items.contains(item.id)) return make_unexpected(Error{"tray item " + item.id + " is listed twice"});
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    // The raw pointer stays good when the shared_ptr is moved into impl_ below, since the state
    // itself does not move.
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemLink{tray.get(), item.id},
                          [](gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    tray->items.emplace(item.id, widget);
  }
  gtk_widget_show_all(tray->menu);
  // The served menu follows the widgets: labels and sensitivity changed later show on the bus.
  tray->menu_server = api->server_new(menu_path);
  GObject* root = api->parse_menu(tray->menu);
  api->server_set_root(tray->menu_server, root);
  // The server holds its own reference to the root, so the one from parsing is given back.
  if (root != nullptr) g_object_unref(root);

  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  // No setter: every property in the interface is declared read-only.
  static const GDBusInterfaceVTable vtable{on_item_method, on_item_property, nullptr, {}};
  // The state is passed without a free function: GDBus does not keep it alive, which is why the
  // destructor must unregister the object.
  tray->registration = g_dbus_connection_register_object(tray->bus, item_path, node->interfaces[0], &vtable,
                                                         tray.get(), nullptr, &error);
  // Zero means failure, and it also makes the destructor skip the unregistering.
  if (tray->registration == 0) {
    Error failed{std::string("the tray icon could not be put on the bus: ") + error->message};
    g_error_free(error);
    return make_unexpected(std::move(failed));
  }
  // Comes after the registration, so that a host told of the icon finds the object already there.
  // The callback also runs for a watcher that is already on the bus.
  tray->watch = g_bus_watch_name_on_connection(tray->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               on_watcher_appeared, nullptr, nullptr, nullptr);
  impl_->tray = std::move(tray);
  return {};
}

// The work is posted, so the widgets are touched on the GUI thread alone. The tray and the item
// are looked up when the function runs, so a call posted earlier than the tray's creation still
// works if the tray exists by then; with no tray or an unknown id nothing happens.
void App::set_tray_item_text(std::string id, std::string text) {
  impl_->gui->post([impl = impl_.get(), id = std::move(id), text = std::move(text)] {
    if (!impl->tray) return;
    auto it = impl->tray->items.find(id);
    if (it != impl->tray->items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  });
}

void App::set_tray_item_enabled(std::string id, bool enabled) {
  impl_->gui->post([impl = impl_.get(), id = std::move(id), enabled] {
    if (!impl->tray) return;
    auto it = impl->tray->items.find(id);
    // An insensitive item is shown greyed and cannot be activated; the served menu takes the
    // change over.
    if (it != impl->tray->items.end()) gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
  });
}

}  // namespace vellmor::shell
