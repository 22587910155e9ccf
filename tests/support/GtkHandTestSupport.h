#pragma once
// A hand on the widgets of a GTK program's own windows (XTest), for tests that
// run the windows in-process and link GTK. Include it last: Xlib's macros
// (None, Status) would rename what comes after.

#include <gtk/gtk.h>

#include <string>

// Xlib last: its macros (None, Status) would rename what comes after.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace ZolmarenScreen::Testing {

// The button under `widget` that assistive technologies know by `name`, or
// none.
inline GtkWidget* ButtonNamed(GtkWidget* widget, const std::string& name) {
  if (GTK_IS_BUTTON(widget)) {
    const char* accessible = atk_object_get_name(gtk_widget_get_accessible(widget));
    return accessible != nullptr && name == accessible ? widget : nullptr;
  }
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
      found = ButtonNamed(GTK_WIDGET(child->data), name);
    }
    g_list_free(children);
  }
  return found;
}

// A click of the first button at the middle of the widget, as a hand does.
inline void ClickWidget(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(toplevel);
  int x = 0, y = 0, inX = 0, inY = 0;
  gdk_window_get_origin(window, &x, &y);
  gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &inX, &inY);
  x += inX + gtk_widget_get_allocated_width(widget) / 2;
  y += inY + gtk_widget_get_allocated_height(widget) / 2;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeMotionEvent(display, -1, x + 1, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

}  // namespace ZolmarenScreen::Testing
