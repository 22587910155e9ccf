// The tray item: a StatusNotifierItem (its menu exported over D-Bus) where a
// StatusNotifierWatcher runs on the session bus, else an XEmbed tray icon.

#include <gtk/gtk.h>
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
#include <libayatana-appindicator/app-indicator.h>
G_GNUC_END_IGNORE_DEPRECATIONS
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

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

// Entries are matched to items by tag; untagged ones (the status line, the
// header, separators) by their order among the untagged.
int64_t EntryKey(const StatusMenuEntry& entry, int64_t* untagged) {
  return entry.tag != 0 ? entry.tag : -(++*untagged);
}

bool SameShape(const StatusMenuEntry& a, const StatusMenuEntry& b);

bool SameEntries(const std::vector<StatusMenuEntry>& a, const std::vector<StatusMenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameShape(a[i], b[i]) || a[i].title != b[i].title || a[i].enabled != b[i].enabled ||
        a[i].toolTip != b[i].toolTip) {
      return false;
    }
  }
  return true;
}

// What an item cannot change in place: its kind, its check state (setting it
// would activate the item), its key, its tag and its submenu.
bool SameShape(const StatusMenuEntry& a, const StatusMenuEntry& b) {
  return a.separator == b.separator && a.checkable == b.checkable && a.checked == b.checked &&
         a.keyEquivalent == b.keyEquivalent && a.tag == b.tag && SameEntries(a.submenu, b.submenu);
}

class GtkStatusMenu {
 public:
  explicit GtkStatusMenu(StatusItemHandlers handlers) : handlers_(std::make_shared<StatusItemHandlers>(std::move(handlers))) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    g_signal_connect(menu_, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<GtkStatusMenu*>(data);
                       if (self->handlers_->menuWillOpen) self->handlers_->menuWillOpen();
                     }),
                     this);
    // A menu whose rows changed while it was hidden is placed with its old
    // size, then takes its new one: it ran off the screen's edge, or stood
    // away from the icon. Placed again once its size is known.
    g_signal_connect(menu_, "size-allocate", G_CALLBACK(+[](GtkWidget* menu, GdkRectangle* allocation, gpointer data) {
                       auto* self = static_cast<GtkStatusMenu*>(data);
                       if (allocation->width == self->placedWidth_ && allocation->height == self->placedHeight_) return;
                       self->placedWidth_ = allocation->width;
                       self->placedHeight_ = allocation->height;
                       if (gtk_widget_get_visible(menu) && self->placeSource_ == 0) {
                         self->placeSource_ = g_idle_add(&GtkStatusMenu::PlaceAgain, self);
                       }
                     }),
                     this);
    // GTK hides a menu before it activates the chosen item: the close, which
    // may rebuild the menu, waits until the activation has run.
    g_signal_connect(menu_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<GtkStatusMenu*>(data);
                       if (self->closeSource_ == 0) self->closeSource_ = g_idle_add(&GtkStatusMenu::Closed, self);
                     }),
                     this);
  }
  ~GtkStatusMenu() {
    if (placeSource_ != 0) g_source_remove(placeSource_);
    if (closeSource_ != 0) g_source_remove(closeSource_);
    if (stepSource_ != 0) g_source_remove(stepSource_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  GtkMenu* Menu() const { return GTK_MENU(menu_); }

  void Set(const std::vector<StatusMenuEntry>& entries) {
    wanted_ = entries;
    Apply();
  }

 private:
  struct Row {
    StatusMenuEntry entry;
    GtkWidget* item = nullptr;
  };

  // Making and destroying items is what costs (a panel's D-Bus menu follows
  // each one): one step does at most this many, and the main loop serves
  // whatever waits (a panel reading the menu) before the next step.
  static constexpr size_t kItemChangesPerStep = 48;

  // Brings the menu one step closer to wanted_: rows that stay keep their
  // items, changed titles, states and tooltips are set in place.
  void Apply() {
    std::unordered_map<int64_t, size_t> oldIndex;
    int64_t untagged = 0;
    for (size_t i = 0; i < rows_.size(); ++i) oldIndex.emplace(EntryKey(rows_[i].entry, &untagged), i);
    std::vector<Row> next;
    next.reserve(wanted_.size());
    GtkMenuShell* shell = GTK_MENU_SHELL(menu_);
    size_t budget = kItemChangesPerStep;
    bool complete = true;
    // An old row that leaves: destroyed, or kept in place for a later step.
    auto leave = [&](Row& row) {
      if (budget == 0) {
        complete = false;
        next.push_back(std::move(row));
        return;
      }
      --budget;
      gtk_widget_destroy(row.item);
    };
    size_t cursor = 0;  // the first old row not yet kept or left
    untagged = 0;
    for (const StatusMenuEntry& entry : wanted_) {
      const auto found = oldIndex.find(EntryKey(entry, &untagged));
      if (found == oldIndex.end() || found->second < cursor) {
        if (budget == 0) {
          complete = false;
          continue;
        }
        --budget;
        next.push_back(Row{entry, MakeItem(shell, entry, static_cast<int>(next.size()))});
        continue;
      }
      // Rows before the match left the list or moved; moved ones come back new.
      for (; cursor < found->second; ++cursor) leave(rows_[cursor]);
      Row row = std::move(rows_[cursor++]);
      if (!SameShape(row.entry, entry)) {
        if (budget < 2) {
          complete = false;
          next.push_back(std::move(row));
          continue;
        }
        budget -= 2;
        gtk_widget_destroy(row.item);
        row.item = MakeItem(shell, entry, static_cast<int>(next.size()));
      } else if (!entry.separator) {
        if (row.entry.title != entry.title) gtk_menu_item_set_label(GTK_MENU_ITEM(row.item), entry.title.c_str());
        if (row.entry.enabled != entry.enabled) gtk_widget_set_sensitive(row.item, entry.enabled);
        if (row.entry.toolTip != entry.toolTip) {
          gtk_widget_set_tooltip_text(row.item, entry.toolTip.empty() ? nullptr : entry.toolTip.c_str());
        }
      }
      row.entry = entry;
      next.push_back(std::move(row));
    }
    for (; cursor < rows_.size(); ++cursor) leave(rows_[cursor]);
    rows_ = std::move(next);
    if (!complete && stepSource_ == 0) stepSource_ = g_idle_add(&GtkStatusMenu::NextStep, this);
  }

  static gboolean PlaceAgain(gpointer data) {
    auto* self = static_cast<GtkStatusMenu*>(data);
    self->placeSource_ = 0;
    if (gtk_widget_get_visible(self->menu_)) gtk_menu_reposition(GTK_MENU(self->menu_));
    return G_SOURCE_REMOVE;
  }

  static gboolean NextStep(gpointer data) {
    auto* self = static_cast<GtkStatusMenu*>(data);
    self->stepSource_ = 0;
    // An open menu stays as it is; closing it publishes the menu again.
    if (!gtk_widget_get_visible(self->menu_)) self->Apply();
    return G_SOURCE_REMOVE;
  }
  struct Activation {
    std::shared_ptr<StatusItemHandlers> handlers;
    int tag;
  };

  static gboolean Closed(gpointer data) {
    auto* self = static_cast<GtkStatusMenu*>(data);
    self->closeSource_ = 0;
    // Opened again before this ran: its own hide closes it.
    if (!gtk_widget_get_visible(self->menu_) && self->handlers_->menuDidClose) self->handlers_->menuDidClose();
    return G_SOURCE_REMOVE;
  }

  // A new item for the entry at `position` of the shell, shown.
  GtkWidget* MakeItem(GtkMenuShell* shell, const StatusMenuEntry& entry, int position) {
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
        for (size_t i = 0; i < entry.submenu.size(); ++i) {
          MakeItem(GTK_MENU_SHELL(submenu), entry.submenu[i], static_cast<int>(i));
        }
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
    gtk_menu_shell_insert(shell, item, position);
    gtk_widget_show_all(item);
    return item;
  }

  std::shared_ptr<StatusItemHandlers> handlers_;
  GtkWidget* menu_ = nullptr;
  std::vector<StatusMenuEntry> wanted_;
  std::vector<Row> rows_;
  guint closeSource_ = 0;
  guint stepSource_ = 0;
  guint placeSource_ = 0;
  int placedWidth_ = 0;
  int placedHeight_ = 0;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// An icon in an XEmbed tray whose click pops the menu up under it.
class XEmbedIcon {
 public:
  explicit XEmbedIcon(GtkStatusMenu* menu) : menu_(menu) {
    icon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(icon_, "Zolmaren Screen");
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                       auto* self = static_cast<XEmbedIcon*>(data);
                       gtk_menu_popup(self->menu_->Menu(), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                                      button, time);
                     }),
                     this);
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer data) {
                       auto* self = static_cast<XEmbedIcon*>(data);
                       gtk_menu_popup(self->menu_->Menu(), nullptr, nullptr, gtk_status_icon_position_menu, icon, 1,
                                      gtk_get_current_event_time());
                     }),
                     this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~XEmbedIcon() {
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
  void SetImage(const IconImage& image, const std::string& iconName) {
    if (ThemeHasIcon(iconName)) {
      gtk_status_icon_set_from_icon_name(icon_, iconName.c_str());
      return;
    }
    if (GdkPixbuf* pixbuf = PixbufFromIcon(image)) {
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  void SetToolTip(const std::string& text) { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); }

 private:
  GtkStatusMenu* menu_;
  GtkStatusIcon* icon_ = nullptr;
};
G_GNUC_END_IGNORE_DEPRECATIONS

// The indicator library watches the watcher's name and fetches the session
// bus as two separate asynchronous requests; when the name's owner is
// reported before the bus (a busy machine runs the fetch's worker late), the
// library builds its watcher proxy on no connection ("g_dbus_proxy_new:
// assertion 'G_IS_DBUS_CONNECTION (connection)' failed") and never
// registers. An item not registered in a few seconds is therefore made
// again, and after a second failure the classic tray icon takes its place.
class IndicatorStatusItem final : public StatusItem {
 public:
  IndicatorStatusItem(const std::string& id, StatusItemHandlers handlers) : id_(id), menu_(std::move(handlers)) {
    char folder[] = "/tmp/zolmaren-tray-XXXXXX";
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
      iconFolder_ = std::string(runtime) + "/zolmaren-tray-" + std::to_string(::getpid());
      g_mkdir_with_parents(iconFolder_.c_str(), 0700);
    } else if (mkdtemp(folder) != nullptr) {
      iconFolder_ = folder;
    }
    MakeIndicator();
  }
  ~IndicatorStatusItem() override {
    if (watchdog_ != 0) g_source_remove(watchdog_);
    DropIndicator();
    if (!iconFolder_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(iconFolder_, error);
    }
  }

  void SetImage(const IconImage& image, const std::string& iconName) override {
    image_ = image;
    iconName_ = iconName;
    if (fallback_) {
      fallback_->SetImage(image, iconName);
      return;
    }
    ApplyImage();
  }
  void SetToolTip(const std::string& text) override {
    toolTip_ = text;
    if (fallback_) {
      fallback_->SetToolTip(text);
      return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_title(indicator_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  void SetMenu(const std::vector<StatusMenuEntry>& entries) override { menu_.Set(entries); }
  std::string Kind() const override { return fallback_ ? "XEmbed" : "StatusNotifierItem"; }

 private:
  // The first wait and the second, in seconds.
  static constexpr guint kRegistrationWaits[] = {5, 10};

  void MakeIndicator() {
    registered_ = false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The library puts up a classic tray icon of its own when the watcher
    // fails it, from an item that may already be dropped; this item makes
    // its own (CheckRegistered).
    static const bool noLibraryFallback = [] {
      auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
      klass->fallback = nullptr;
      klass->unfallback = nullptr;
      return true;
    }();
    (void)noLibraryFallback;
    indicator_ = app_indicator_new(id_.c_str(), "video-display", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
    app_indicator_set_title(indicator_, toolTip_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, menu_.Menu());
    G_GNUC_END_IGNORE_DEPRECATIONS
    connection_ = g_signal_connect(indicator_, "connection-changed",
                                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                                     static_cast<IndicatorStatusItem*>(data)->registered_ = connected != FALSE;
                                   }),
                                   this);
    if (image_.width > 0 || !iconName_.empty()) ApplyImage();
    watchdog_ = g_timeout_add_seconds(kRegistrationWaits[attempt_], &IndicatorStatusItem::CheckRegistered, this);
  }

  // The library's dispose unrefs what it holds without forgetting it: it
  // must run once, which the last unref does. A registration call of the
  // library's holds a reference of its own until the watcher answers (or
  // D-Bus gives up, 25 s later); an item dropped meanwhile, because that
  // answer is overdue, must leave the bus now for the item made next at the
  // same path: it is disposed now and keeps our reference for good, so that
  // the call's release is never the last one and never disposes it again
  // (at most one such item per failed attempt).
  void DropIndicator() {
    if (indicator_ == nullptr) return;
    g_signal_handler_disconnect(indicator_, connection_);
    if (G_OBJECT(indicator_)->ref_count == 1) {
      g_object_unref(indicator_);
    } else {
      g_object_run_dispose(G_OBJECT(indicator_));
      static std::vector<AppIndicator*> retired;
      retired.push_back(indicator_);
    }
    indicator_ = nullptr;
  }

  static gboolean CheckRegistered(gpointer data) {
    auto* self = static_cast<IndicatorStatusItem*>(data);
    self->watchdog_ = 0;
    if (self->registered_) return G_SOURCE_REMOVE;
    const guint waited = kRegistrationWaits[self->attempt_];
    self->DropIndicator();
    if (++self->attempt_ < std::size(kRegistrationWaits)) {
      ZolmarenLog("[Zolmaren Screen][UI] status item not registered with the tray after %u s; registering again",
                  waited);
      self->MakeIndicator();
      return G_SOURCE_REMOVE;
    }
    ZolmarenLog(
        "[Zolmaren Screen][UI] status item not registered with the tray after %u s; using the classic tray icon",
        waited);
    self->fallback_ = std::make_unique<XEmbedIcon>(&self->menu_);
    self->fallback_->SetImage(self->image_, self->iconName_);
    self->fallback_->SetToolTip(self->toolTip_);
    return G_SOURCE_REMOVE;
  }

  void ApplyImage() {
    if (ThemeHasIcon(iconName_)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      // The host looks the name up in its theme and in the install tree's.
      app_indicator_set_icon_theme_path(indicator_, InstalledIconFolder().value_or(iconFolder_).c_str());
      app_indicator_set_icon_full(indicator_, iconName_.c_str(), "Zolmaren Screen");
      G_GNUC_END_IGNORE_DEPRECATIONS
      return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    GdkPixbuf* pixbuf = PixbufFromIcon(image_);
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

  std::string id_;
  GtkStatusMenu menu_;
  AppIndicator* indicator_ = nullptr;
  gulong connection_ = 0;
  bool registered_ = false;
  size_t attempt_ = 0;
  guint watchdog_ = 0;
  std::unique_ptr<XEmbedIcon> fallback_;
  IconImage image_;
  std::string iconName_;
  std::string toolTip_ = "Zolmaren Screen";
  std::string iconFolder_;
  std::string lastIconPath_;
  unsigned imageSerial_ = 0;
};

class XEmbedStatusItem final : public StatusItem {
 public:
  explicit XEmbedStatusItem(StatusItemHandlers handlers) : menu_(std::move(handlers)), icon_(&menu_) {}
  void SetImage(const IconImage& image, const std::string& iconName) override { icon_.SetImage(image, iconName); }
  void SetToolTip(const std::string& text) override { icon_.SetToolTip(text); }
  void SetMenu(const std::vector<StatusMenuEntry>& entries) override { menu_.Set(entries); }
  std::string Kind() const override { return "XEmbed"; }

 private:
  GtkStatusMenu menu_;
  XEmbedIcon icon_;
};

}  // namespace

std::unique_ptr<StatusItem> StatusItem::Create(const std::string& id, StatusItemHandlers handlers) {
  if (!EnsureWindowSystem()) return nullptr;
  if (SessionBusHasWatcher()) return std::make_unique<IndicatorStatusItem>(id, std::move(handlers));
  return std::make_unique<XEmbedStatusItem>(std::move(handlers));
}

}  // namespace ZolmarenScreen::Platform
