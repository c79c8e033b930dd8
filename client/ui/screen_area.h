#pragma once
// The part of the screen a window may use.
#include <gtk/gtk.h>

// The work area (panels excluded, in the toolkit's scaled pixels) of the
// primary monitor of widget's display, else its first; false when the
// display reports no monitor.
bool ScreenWorkArea(GtkWidget* widget, GdkRectangle& area);
