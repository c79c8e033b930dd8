/*
 * Finds the usable screen rectangle for a widget's display, falling back from the primary monitor
 * to the first one.
 */
#include "ui/screen_area.h"

bool ScreenWorkArea(GtkWidget* widget, GdkRectangle& area) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return false;
    gdk_monitor_get_workarea(monitor, &area);
    return true;
}
