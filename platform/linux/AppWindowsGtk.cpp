// Alerts and the application's small windows, in GTK: boxes and wrapping
// labels at their natural size, so the windows follow the text scale.

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "log/ZolmarenLog.h"
#include "platform/AppWindows.h"
#include "platform/ConsentDialog.h"
#include "platform/Window.h"

namespace ZolmarenScreen::Platform {

namespace {

constexpr const char* kApplicationName = "Zolmaren Screen";

// Main thread only.
bool gClosedForTermination = false;
std::vector<GtkWidget*> gRunningAlerts;  // innermost last
class GtkFixedWindow;
// Not owners: each window adds itself when built and removes itself first thing when destroyed, so
// termination can walk the set.
std::set<GtkFixedWindow*> gWindows;

// Pango measures sizes in 1024ths of a point, so 13 becomes 13312. Weights from 600 up show as
// semibold and the rest as normal.
void ApplyFont(GtkWidget* label, double size, int weight, TextColour colour) {
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_size_new(static_cast<int>(size * PANGO_SCALE)));
  pango_attr_list_insert(attributes, pango_attr_weight_new(weight >= 600 ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL));
  if (colour != TextColour::Label) {
    // Secondary and tertiary text: the label colour at reduced strength.
    pango_attr_list_insert(attributes, pango_attr_foreground_alpha_new(colour == TextColour::Secondary ? 0xA8A8 : 0x7070));
  }
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
}

// A window of the application's own that is never shown: the parent of the
// alerts, which have no other window to belong to.
GtkWindow* AlertParent() {
  static GtkWidget* parent = nullptr;
  if (parent == nullptr) {
    parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference keeps the static pointer valid for the life of the process.
    g_object_ref_sink(parent);
    gtk_window_set_title(GTK_WINDOW(parent), kApplicationName);
    // Realizing creates the underlying window without putting it on the screen, which is enough
    // for a dialog to be transient for it.
    gtk_widget_realize(parent);
  }
  return GTK_WINDOW(parent);
}

GtkWidget* MakeLabel(const WindowElement& element, double textWidth) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), element.text.c_str());  // plain text
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  // The wrap width in the label's own characters (about half an em each), so
  // a larger text scale widens the window instead of crowding it.
  // The window asks its content for the height at the narrowest width, so
  // the narrowest is the wrap width too: no empty band below the text.
  const double size = element.fontSize > 0 ? element.fontSize : 13;
  // With a textWidth of 390 and size 13, 390 / 6.5 gives 60 characters; the floor of 8 keeps a
  // tiny width from squeezing the text.
  const int characters = std::max(8, static_cast<int>(std::lround(textWidth / (size * 0.5))));
  gtk_label_set_max_width_chars(GTK_LABEL(label), characters);
  // Counted in characters, not bytes, so accented text is not taken for longer than it is. Shorter
  // text gets no minimum and keeps its natural width.
  if (static_cast<int>(g_utf8_strlen(element.text.c_str(), -1)) > characters) {
    gtk_label_set_width_chars(GTK_LABEL(label), characters);
  }
  ApplyFont(label, size, element.fontWeight, element.colour);
  return label;
}

GtkWidget* MakeButton(const WindowElement& element) {
  GtkWidget* button = gtk_button_new_with_label(element.text.c_str());
  if (!element.accessibleName.empty()) {
    atk_object_set_name(gtk_widget_get_accessible(button), element.accessibleName.c_str());
  }
  // The signal connection owns this heap copy; its destroy notify deletes it when the handler goes
  // away with the button.
  auto* action = new std::function<void()>(element.action);
  g_signal_connect_data(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                          // Runs a copy because the action may destroy the button, which would
                          // delete the original in the middle of its own call.
                          auto copy = *static_cast<std::function<void()>*>(data);
                          if (copy) copy();
                        }),
                        action, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags(0));
  return button;
}

// `made`: the buttons with an id, by id.
GtkWidget* MakeButtonBox(const std::vector<WindowElement>& buttons, GtkOrientation orientation,
                         std::map<std::string, GtkWidget*>* made) {
  GtkWidget* box = gtk_box_new(orientation, 8);
  for (const WindowElement& element : buttons) {
    GtkWidget* button = MakeButton(element);
    // Borrowed pointers, for later changes by id; of two buttons with the same id the map keeps
    // the later one.
    if (!element.id.empty()) (*made)[element.id] = button;
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  return box;
}

class GtkFixedWindow final : public FixedWindow {
 public:
  explicit GtkFixedWindow(const WindowSpec& spec) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Keeps window_ a valid pointer until the destructor, even if GTK destroys the widget first.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    // Closing hides the window; it is built once and shown again. Escape too.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer) -> gboolean {
                       if (event->keyval != GDK_KEY_Escape) return FALSE;
                       gtk_widget_hide(widget);
                       return TRUE;
                     }),
                     nullptr);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    g_object_set(content, "margin", 20, nullptr);
    for (const WindowSection& section : spec.sections) {
      gtk_box_pack_start(GTK_BOX(content), MakeSection(section, spec.textWidth), FALSE, FALSE, 0);
    }
    // The content scrolls where the monitor's work area is smaller than it:
    // the window opens at its content's natural size up to that area.
    scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(scroller_);
    // No horizontal scrolling, so the width must hold the content's minimum; FitWorkArea sees to
    // that.
    gtk_scrolled_window_set_policy(scroller, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(scroller, GTK_SHADOW_NONE);
    // A GtkBox cannot scroll by itself, so GTK puts a viewport around it here; FitWorkArea steps
    // through both bins to reach the box again.
    gtk_container_add(GTK_CONTAINER(scroller_), content);
    // A button reached with Tab scrolls into view.
    gtk_container_set_focus_vadjustment(GTK_CONTAINER(content), gtk_scrolled_window_get_vadjustment(scroller));
    gtk_container_add(GTK_CONTAINER(window_), scroller_);
    // Shows everything inside while the window itself stays hidden until Show; showing the window
    // here would open it at once.
    gtk_widget_show_all(scroller_);
    gWindows.insert(this);
  }

  ~GtkFixedWindow() override {
    gWindows.erase(this);
    // Destroying drops GTK's own hold on the toplevel and its children; the unref then gives up
    // the constructor's reference, in that order because destroy needs a live object.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void SetLabelText(const std::string& id, const std::string& text) override {
    // An unknown id is ignored, here and in SetButtonTitle. The fitted size is not worked out
    // again until the next Show.
    if (auto found = labels_.find(id); found != labels_.end()) gtk_label_set_text(GTK_LABEL(found->second), text.c_str());
  }

  void SetButtonTitle(const std::string& id, const std::string& title, const std::string& accessibleName) override {
    const auto found = buttons_.find(id);
    if (found == buttons_.end()) return;
    gtk_button_set_label(GTK_BUTTON(found->second), title.c_str());
    // Set every time, falling back to the title, so a name from an earlier call does not outlive
    // its button text.
    atk_object_set_name(gtk_widget_get_accessible(found->second),
                        accessibleName.empty() ? title.c_str() : accessibleName.c_str());
  }

  void Show() override {
    if (gClosedForTermination) return;
    // Measured on every Show, since the pointer's monitor, the text scale or the label texts may
    // have changed since the last one.
    FitWorkArea();
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Close() override { gtk_widget_hide(window_); }

 private:
  GtkWidget* MakeSection(const WindowSection& section, double textWidth) {
    // A centred section consists of its buttons alone: its texts and icon are not used.
    if (section.centred) {
      GtkWidget* row = MakeButtonBox(section.buttons, GTK_ORIENTATION_HORIZONTAL, &buttons_);
      gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
      return row;
    }
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    if (section.icon) {
      GtkWidget* icon = gtk_image_new_from_icon_name(ApplicationIconName(), GTK_ICON_SIZE_DIALOG);
      gtk_image_set_pixel_size(GTK_IMAGE(icon), static_cast<int>(section.iconSize));
      gtk_widget_set_valign(icon, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    }
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    for (const WindowElement& element : section.texts) {
      GtkWidget* label = MakeLabel(element, textWidth);
      if (!element.id.empty()) labels_[element.id] = label;
      gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
    if (!section.buttons.empty()) {
      // Below means inside the text column, in a row under the labels; otherwise the buttons stack
      // beside it.
      if (section.buttonsBelow) {
        GtkWidget* buttons = MakeButtonBox(section.buttons, GTK_ORIENTATION_HORIZONTAL, &buttons_);
        gtk_widget_set_halign(buttons, GTK_ALIGN_START);
        gtk_widget_set_margin_top(buttons, 6);
        gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);
      } else {
        GtkWidget* buttons = MakeButtonBox(section.buttons, GTK_ORIENTATION_VERTICAL, &buttons_);
        gtk_widget_set_valign(buttons, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), buttons, FALSE, FALSE, 0);
      }
    }
    return row;
  }

  // The content at most as large as the work area of the monitor the window
  // opens on (the pointer's, as the window manager centres it there), less
  // room for the window manager's frame.
  void FitWorkArea() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      int x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    // Falls back from the pointer's monitor to the primary and then the first; with none, the
    // earlier size limits stay.
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    constexpr int kFrameWidth = 16;
    constexpr int kFrameHeight = 48;
    // The wrapped texts' height at the width the content takes.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(scroller_))));
    int minimumWidth = 0, naturalWidth = 0, minimumHeight = 0, naturalHeight = 0;
    gtk_widget_get_preferred_width(content, &minimumWidth, &naturalWidth);
    // The content's minimum wins over the monitor: a natural width of 700 on a 640 wide area gives
    // 624, but a minimum of 650 gives 650.
    const int width = std::max(minimumWidth, std::min(naturalWidth, area.width - kFrameWidth));
    // Wrapped labels get taller as they get narrower, so the width has to be settled first.
    gtk_widget_get_preferred_height_for_width(content, width, &minimumHeight, &naturalHeight);
    GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(scroller_);
    gtk_scrolled_window_set_min_content_width(scroller, width);
    // Content 900 high on a 768 high area gets 720 and scrolls; 400 stays 400, and the result does
    // not fall under 100.
    gtk_scrolled_window_set_min_content_height(scroller, std::max(100, std::min(naturalHeight, area.height - kFrameHeight)));
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  std::map<std::string, GtkWidget*> labels_;
  std::map<std::string, GtkWidget*> buttons_;
};

}  // namespace

// Blocks in a nested main loop until answered. Returns true for any answer, closing the dialog
// included, and false when the alert could not be shown or termination cut it short.
bool RunModalAlert(const AlertSpec& alert) {
  if (gClosedForTermination) {
    ZolmarenLog("[Zolmaren Screen][UI] alert not shown while ending message=%@", alert.message);
    return false;
  }
  if (!EnsureWindowSystem()) {
    ZolmarenLog("[Zolmaren Screen][UI] alert not shown without a display message=%@", alert.message);
    return false;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      AlertParent(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert.style == AlertStyle::Critical ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      alert.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kApplicationName);
  // The text goes through "%s" because this call takes a printf format, and a percent sign in the
  // text would be read as part of it.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
  if (!alert.secondButton.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), alert.secondButton.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.button.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  ZolmarenLog("[Zolmaren Screen][UI] alert shown message=%@", alert.message);
  gRunningAlerts.push_back(dialog);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Taken off the list before the destroy, so termination does not answer a dead dialog.
  gRunningAlerts.erase(std::remove(gRunningAlerts.begin(), gRunningAlerts.end(), dialog), gRunningAlerts.end());
  gtk_widget_destroy(dialog);
  if (gClosedForTermination) return false;
  // Called after the dialog is gone, so the action may open an alert of its own; once termination
  // has begun it is skipped.
  if (response == GTK_RESPONSE_ACCEPT && alert.secondAction) alert.secondAction();
  return true;
}

// Null without a window system, so callers have to check.
std::unique_ptr<FixedWindow> FixedWindow::Create(const WindowSpec& spec) {
  if (!EnsureWindowSystem()) return nullptr;
  return std::make_unique<GtkFixedWindow>(spec);
}

void CloseAllWindowsForTermination() {
  if (gClosedForTermination) return;
  // Set before any alert is answered: the unwinding RunModalAlert calls read it, and from here on
  // no alert or window opens. Nothing resets it.
  gClosedForTermination = true;
  ZolmarenLog("[Zolmaren Screen][UI] closing every window alerts=%zu windows=%zu", gRunningAlerts.size(),
              gWindows.size());
  // Each alert's nested loop ends with this answer; the loops unwind as
  // control returns through them.
  for (GtkWidget* alert : std::vector<GtkWidget*>(gRunningAlerts)) gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_NONE);
  // Close only hides, so the set does not change under the loop and the objects stay with their
  // owners.
  for (GtkFixedWindow* window : gWindows) window->Close();
  WithdrawAllConsentQuestions();
}

}  // namespace ZolmarenScreen::Platform
