// Alerts and the fixed-layout windows, in GTK.

#include <gtk/gtk.h>

#include <map>
#include <memory>

#include "log/ZolmarenLog.h"
#include "platform/AppWindows.h"
#include "platform/Window.h"

namespace ZolmarenScreen::Platform {

namespace {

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

class GtkFixedWindow final : public FixedWindow {
 public:
  explicit GtkFixedWindow(const WindowSpec& spec) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec.width), static_cast<int>(spec.height));
    // Closing hides the window; it is built once and shown again.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_container_add(GTK_CONTAINER(window_), fixed);
    for (const WindowElement& element : spec.elements) {
      GtkWidget* widget = nullptr;
      switch (element.kind) {
        case WindowElement::Kind::Label:
          widget = gtk_label_new(nullptr);
          gtk_label_set_text(GTK_LABEL(widget), element.text.c_str());  // plain text
          gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
          gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
          gtk_label_set_yalign(GTK_LABEL(widget), 0.0f);
          gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);  // wrap at the frame's width
          ApplyFont(widget, element.fontSize, element.fontWeight, element.colour);
          if (!element.id.empty()) labels_[element.id] = widget;
          break;
        case WindowElement::Kind::Button: {
          widget = gtk_button_new_with_label(element.text.c_str());
          auto* action = new std::function<void()>(element.action);
          g_signal_connect_data(widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                  auto copy = *static_cast<std::function<void()>*>(data);
                                  if (copy) copy();
                                }),
                                action, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                                GConnectFlags(0));
          break;
        }
        case WindowElement::Kind::AppIcon:
          widget = gtk_image_new_from_icon_name("video-display", GTK_ICON_SIZE_DIALOG);
          gtk_image_set_pixel_size(GTK_IMAGE(widget), static_cast<int>(element.height));
          break;
      }
      gtk_widget_set_size_request(widget, static_cast<int>(element.width), static_cast<int>(element.height));
      const int top = static_cast<int>(spec.height - element.y - element.height);
      gtk_fixed_put(GTK_FIXED(fixed), widget, static_cast<int>(element.x), top);
    }
    gtk_widget_show_all(fixed);
  }

  ~GtkFixedWindow() override {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void SetLabelText(const std::string& id, const std::string& text) override {
    if (auto found = labels_.find(id); found != labels_.end()) gtk_label_set_text(GTK_LABEL(found->second), text.c_str());
  }

  void Show() override {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  GtkWidget* window_ = nullptr;
  std::map<std::string, GtkWidget*> labels_;
};

}  // namespace

void RunModalAlert(const AlertSpec& alert) {
  if (!EnsureWindowSystem()) {
    ZolmarenLog("[Zolmaren Screen][UI] alert not shown without a display message=%@", alert.message);
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, alert.style == AlertStyle::Critical ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
      GTK_BUTTONS_NONE, "%s", alert.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.button.c_str(), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::unique_ptr<FixedWindow> FixedWindow::Create(const WindowSpec& spec) {
  if (!EnsureWindowSystem()) return nullptr;
  return std::make_unique<GtkFixedWindow>(spec);
}

}  // namespace ZolmarenScreen::Platform
