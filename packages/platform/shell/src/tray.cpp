// The tray icon through libayatana-appindicator3, loaded at run time: without the library there
// is no tray, and with no tray host on the bus the indicator registers once one appears.
#include <dlfcn.h>

#include "gui.hpp"

namespace vellmor::shell {

namespace {

// The few calls of libayatana-appindicator3 the tray needs (its ABI since 0.5).
struct IndicatorApi {
  void* (*create)(const gchar* id, const gchar* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const gchar* title) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const gchar* path) = nullptr;
};
constexpr int category_application_status = 0;
constexpr int status_active = 1;

const IndicatorApi* indicator_api() {
  static const IndicatorApi* api = [] () -> const IndicatorApi* {
    void* library = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static IndicatorApi loaded;
    loaded.create = reinterpret_cast<decltype(loaded.create)>(dlsym(library, "app_indicator_new"));
    loaded.set_status = reinterpret_cast<decltype(loaded.set_status)>(dlsym(library, "app_indicator_set_status"));
    loaded.set_menu = reinterpret_cast<decltype(loaded.set_menu)>(dlsym(library, "app_indicator_set_menu"));
    loaded.set_title = reinterpret_cast<decltype(loaded.set_title)>(dlsym(library, "app_indicator_set_title"));
    loaded.set_icon_theme_path =
        reinterpret_cast<decltype(loaded.set_icon_theme_path)>(dlsym(library, "app_indicator_set_icon_theme_path"));
    if (!loaded.create || !loaded.set_status || !loaded.set_menu || !loaded.set_title || !loaded.set_icon_theme_path) {
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

}  // namespace

struct TrayState {
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  std::function<void(const std::string&)> activated;

  ~TrayState() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

namespace {

struct ItemLink {
  TrayState* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<ItemLink*>(data);
  if (link->tray->activated) run_guarded("tray item", [link] { link->tray->activated(link->id); });
}

}  // namespace

expected<void, Error> App::create_tray(TraySettings settings, std::function<void(const std::string&)> activated) {
  if (impl_->tray) return make_unexpected(Error{"the tray exists already"});
  const IndicatorApi* api = indicator_api();
  if (api == nullptr) return make_unexpected(Error{"libayatana-appindicator3 is not installed"});

  auto tray = std::make_shared<TrayState>();
  tray->activated = std::move(activated);
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : settings.items) {
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), gtk_separator_menu_item_new());
      continue;
    }
    if (tray->items.contains(item.id)) return make_unexpected(Error{"tray item " + item.id + " is listed twice"});
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemLink{tray.get(), item.id},
                          [](gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    tray->items.emplace(item.id, widget);
  }
  gtk_widget_show_all(tray->menu);

  // An image file is given to the indicator as its folder (the theme path) and its stem.
  std::filesystem::path icon(settings.icon);
  std::string icon_name = settings.icon;
  if (icon.is_absolute()) icon_name = icon.stem().string();
  tray->indicator = G_OBJECT(api->create(impl_->settings.id.c_str(), icon_name.c_str(), category_application_status));
  if (tray->indicator == nullptr) return make_unexpected(Error{"the tray indicator could not be created"});
  if (icon.is_absolute()) api->set_icon_theme_path(tray->indicator, icon.parent_path().c_str());
  api->set_title(tray->indicator, settings.tooltip.c_str());
  api->set_menu(tray->indicator, GTK_MENU(tray->menu));
  api->set_status(tray->indicator, status_active);
  impl_->tray = std::move(tray);
  return {};
}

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
    if (it != impl->tray->items.end()) gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
  });
}

}  // namespace vellmor::shell
