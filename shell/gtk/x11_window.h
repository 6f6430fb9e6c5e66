#pragma once

#include <gtk/gtk.h>

namespace shellgtk {

// The X window id of a realised top-level window; 0 when it has none (not realised, or GTK runs
// on another backend).
unsigned long X11WindowId(GtkWidget* window);

// Keeps the "Hide in Screenshots" flag on the window as _QUORVEL_HIDE_IN_SCREENSHOTS
// (CARDINAL, 1 or 0), where the service's capture reads it. Nothing off X11.
void PublishHideInScreenshots(GtkWidget* window, bool hide);

}  // namespace shellgtk
