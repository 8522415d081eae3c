// Kept apart: the X11 header defines macros (Status, None, Bool) that the rest of the backend must not see, so it
// comes after our own headers.
#include <gtk/gtk.h>

#include <string>

#include "framework/gtk/view_hooks.hpp"
// Last, see above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qel::fw::gtk {

std::uint32_t startup_time(const std::string& startup_id) {
  auto at = startup_id.rfind("_TIME");
  if (at == std::string::npos) return 0;
  std::uint64_t t = 0;
  std::size_t i = at + 5, digits = 0;
  for (; i < startup_id.size() && startup_id[i] >= '0' && startup_id[i] <= '9'; ++i, ++digits) {
    t = t * 10 + static_cast<unsigned>(startup_id[i] - '0');
    if (t > 0xffffffffu) return 0;
  }
  return digits && i == startup_id.size() ? static_cast<std::uint32_t>(t) : 0;
}

void present_window(GtkWidget* widget, const std::string& startup_id) {
  ::GtkWindow* window = as_gtk_window(widget);
  // Also ends the launcher's busy cursor; on Wayland it is the activation token.
  if (!startup_id.empty()) gtk_window_set_startup_id(window, startup_id.c_str());
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // Without a time of its own, an X11 window manager weighs the window's last input against newer input
  // elsewhere and leaves it behind; a launch is a user's action of now.
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
    time = startup_time(startup_id);
    if (time == GDK_CURRENT_TIME) time = gdk_x11_get_server_time(gdk_window);
  }
#endif
  gtk_window_present_with_time(window, time);
}

}  // namespace qel::fw::gtk
