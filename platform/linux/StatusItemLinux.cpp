// The tray item: a StatusNotifierItem (its menu exported over D-Bus) where a
// StatusNotifierWatcher runs on the session bus, else an XEmbed tray icon.

#include <gtk/gtk.h>
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
#include <libayatana-appindicator/app-indicator.h>
G_GNUC_END_IGNORE_DEPRECATIONS
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "log/ZolmarenLog.h"
#include "platform/StatusItem.h"
#include "platform/Window.h"

namespace ZolmarenScreen::Platform {

namespace {

bool SessionBusHasWatcher() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;  // never autolaunch a bus
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool owned = false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply != nullptr) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has != FALSE;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// The theme knows the name (the install tree's icon folder is on its path).
bool ThemeHasIcon(const std::string& name) {
  return !name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str());
}

// Premultiplied B, G, R, A to a straight-alpha RGBA pixbuf.
GdkPixbuf* PixbufFromIcon(const IconImage& image) {
  if (image.width <= 0 || image.height <= 0) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  const int outStride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[static_cast<size_t>(y) * image.stride + x * 4];
      guchar* q = out + y * outStride + x * 4;
      const uint8_t a = p[3];
      auto unpremultiply = [a](uint8_t c) { return a == 0 ? 0 : static_cast<guchar>(std::min(255, c * 255 / a)); };
      q[0] = unpremultiply(p[2]);
      q[1] = unpremultiply(p[1]);
      q[2] = unpremultiply(p[0]);
      q[3] = a;
    }
  }
  return pixbuf;
}

class GtkStatusMenu {
 public:
  explicit GtkStatusMenu(StatusItemHandlers handlers) : handlers_(std::make_shared<StatusItemHandlers>(std::move(handlers))) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    g_signal_connect(menu_, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* handlers = static_cast<StatusItemHandlers*>(data);
                       if (handlers->menuWillOpen) handlers->menuWillOpen();
                     }),
                     handlers_.get());
    g_signal_connect(menu_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* handlers = static_cast<StatusItemHandlers*>(data);
                       if (handlers->menuDidClose) handlers->menuDidClose();
                     }),
                     handlers_.get());
  }
  ~GtkStatusMenu() {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  GtkMenu* Menu() const { return GTK_MENU(menu_); }

  void Set(const std::vector<StatusMenuEntry>& entries) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* child = children; child != nullptr; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);
    Fill(GTK_MENU_SHELL(menu_), entries);
    gtk_widget_show_all(menu_);
  }

 private:
  struct Activation {
    std::shared_ptr<StatusItemHandlers> handlers;
    int tag;
  };

  void Fill(GtkMenuShell* shell, const std::vector<StatusMenuEntry>& entries) {
    for (const StatusMenuEntry& entry : entries) {
      GtkWidget* item = nullptr;
      if (entry.separator) {
        item = gtk_separator_menu_item_new();
      } else if (entry.checkable) {
        // Plain labels: neither markup nor mnemonics.
        item = gtk_check_menu_item_new_with_label(entry.title.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);  // before the handler
      } else {
        item = gtk_menu_item_new_with_label(entry.title.c_str());
      }
      if (!entry.separator) {
        gtk_widget_set_sensitive(item, entry.enabled);
        if (!entry.toolTip.empty()) gtk_widget_set_tooltip_text(item, entry.toolTip.c_str());
        if (!entry.submenu.empty()) {
          GtkWidget* submenu = gtk_menu_new();
          Fill(GTK_MENU_SHELL(submenu), entry.submenu);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        } else if (entry.tag != 0) {
          g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                  auto* activation = static_cast<Activation*>(data);
                                  auto handlers = activation->handlers;  // the handler may rebuild this menu
                                  const int tag = activation->tag;
                                  if (handlers->activated) handlers->activated(tag);
                                }),
                                new Activation{handlers_, entry.tag},
                                +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                                GConnectFlags(0));
        }
      }
      gtk_menu_shell_append(shell, item);
    }
  }

  std::shared_ptr<StatusItemHandlers> handlers_;
  GtkWidget* menu_ = nullptr;
};

class IndicatorStatusItem final : public StatusItem {
 public:
  IndicatorStatusItem(const std::string& id, StatusItemHandlers handlers) : menu_(std::move(handlers)) {
    char folder[] = "/tmp/zolmaren-tray-XXXXXX";
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
      iconFolder_ = std::string(runtime) + "/zolmaren-tray-" + std::to_string(::getpid());
      g_mkdir_with_parents(iconFolder_.c_str(), 0700);
    } else if (mkdtemp(folder) != nullptr) {
      iconFolder_ = folder;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    indicator_ = app_indicator_new(id.c_str(), "video-display", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
    app_indicator_set_title(indicator_, "Zolmaren Screen");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, menu_.Menu());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  ~IndicatorStatusItem() override {
    g_object_unref(indicator_);
    if (!iconFolder_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(iconFolder_, error);
    }
  }

  void SetImage(const IconImage& image, const std::string& iconName) override {
    if (ThemeHasIcon(iconName)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      // The host looks the name up in its theme and in the install tree's.
      app_indicator_set_icon_theme_path(indicator_, InstalledIconFolder().value_or(iconFolder_).c_str());
      app_indicator_set_icon_full(indicator_, iconName.c_str(), "Zolmaren Screen");
      G_GNUC_END_IGNORE_DEPRECATIONS
      return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    GdkPixbuf* pixbuf = PixbufFromIcon(image);
    if (pixbuf == nullptr || iconFolder_.empty()) {
      if (pixbuf != nullptr) g_object_unref(pixbuf);
      return;
    }
    // A new name for every image, so hosts that cache by name redraw.
    const std::string name = "zolmaren-screen-" + std::to_string(++imageSerial_);
    const std::string path = iconFolder_ + "/" + name + ".png";
    if (gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      app_indicator_set_icon_full(indicator_, name.c_str(), "Zolmaren Screen");
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (!lastIconPath_.empty()) ::unlink(lastIconPath_.c_str());
      lastIconPath_ = path;
    }
    g_object_unref(pixbuf);
  }
  void SetToolTip(const std::string& text) override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_title(indicator_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  void SetMenu(const std::vector<StatusMenuEntry>& entries) override { menu_.Set(entries); }
  std::string Kind() const override { return "StatusNotifierItem"; }

 private:
  GtkStatusMenu menu_;
  AppIndicator* indicator_ = nullptr;
  std::string iconFolder_;
  std::string lastIconPath_;
  unsigned imageSerial_ = 0;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class XEmbedStatusItem final : public StatusItem {
 public:
  explicit XEmbedStatusItem(StatusItemHandlers handlers) : menu_(std::move(handlers)) {
    icon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(icon_, "Zolmaren Screen");
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                       auto* self = static_cast<XEmbedStatusItem*>(data);
                       gtk_menu_popup(self->menu_.Menu(), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                                      time);
                     }),
                     this);
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer data) {
                       auto* self = static_cast<XEmbedStatusItem*>(data);
                       gtk_menu_popup(self->menu_.Menu(), nullptr, nullptr, gtk_status_icon_position_menu, icon, 1,
                                      gtk_get_current_event_time());
                     }),
                     this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~XEmbedStatusItem() override {
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
  void SetImage(const IconImage& image, const std::string& iconName) override {
    if (ThemeHasIcon(iconName)) {
      gtk_status_icon_set_from_icon_name(icon_, iconName.c_str());
      return;
    }
    if (GdkPixbuf* pixbuf = PixbufFromIcon(image)) {
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  void SetToolTip(const std::string& text) override { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); }
  void SetMenu(const std::vector<StatusMenuEntry>& entries) override { menu_.Set(entries); }
  std::string Kind() const override { return "XEmbed"; }

 private:
  GtkStatusMenu menu_;
  GtkStatusIcon* icon_ = nullptr;
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<StatusItem> StatusItem::Create(const std::string& id, StatusItemHandlers handlers) {
  if (!EnsureWindowSystem()) return nullptr;
  if (SessionBusHasWatcher()) return std::make_unique<IndicatorStatusItem>(id, std::move(handlers));
  return std::make_unique<XEmbedStatusItem>(std::move(handlers));
}

}  // namespace ZolmarenScreen::Platform
