// Kept apart from the rest of the shell: Xlib's headers define macros (Status, Bool, None)
// that clash with our own names.
#include "gtk/x11_window.h"

#include <gdk/gdkx.h>

namespace shellgtk {
namespace {

GdkWindow* x11Window(GtkWidget* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk : nullptr;
}

}  // namespace

unsigned long X11WindowId(GtkWidget* window) {
  GdkWindow* gdk = x11Window(window);
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

void PublishHideInScreenshots(GtkWidget* window, bool hide) {
  GdkWindow* gdk = x11Window(window);
  if (!gdk) return;
  const long value = hide ? 1 : 0;  // format 32 data is passed as longs
  gdk_property_change(gdk, gdk_atom_intern_static_string("_QUORVEL_HIDE_IN_SCREENSHOTS"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(&value), 1);
  gdk_display_flush(gdk_window_get_display(gdk));
}

}  // namespace shellgtk
