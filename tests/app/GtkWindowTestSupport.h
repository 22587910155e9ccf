#pragma once
// Finding the application's GTK windows from a test that runs it in-process.

#include <gtk/gtk.h>

#include <string>

namespace ZolmarenScreen::Testing {

// The mapped top-level window with this title (the last one GTK lists), or
// none.
inline GtkWindow* MappedWindow(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* text = gtk_window_get_title(window);
    if (text != nullptr && title == text && gtk_widget_get_mapped(GTK_WIDGET(window))) found = window;
  }
  g_list_free(toplevels);
  return found;
}

}  // namespace ZolmarenScreen::Testing
