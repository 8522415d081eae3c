// Bringing a window to the front for a later launch, on a real (virtual) X display: the launch's startup id
// reaches the window, and its time is the one the window manager is given.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "framework/gtk/view_hooks.hpp"

namespace {

using qel::fw::gtk::present_window;
using qel::fw::gtk::startup_time;

TEST(StartupTime, IsTheNumberAfterTheLastTimeMark) {
  struct Case {
    const char* id;
    std::uint32_t time;
  } cases[] = {
      {"nautilus-1234-host-qel-sketch-1_TIME5678", 5678},
      {"_TIME42", 42},
      {"a_TIME1_TIME2", 2},
      {"_TIME4294967295", 4294967295u},
      {"", 0},
      {"no-time-here", 0},
      {"x_TIME", 0},
      {"x_TIME12a", 0},
      {"x_TIME4294967296", 0},
      {"x_TIME-5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_time(c.id), c.time) << c.id;
}

std::string window_property(GtkWidget* w, const char* name) {
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gtk_widget_get_window(w), gdk_atom_intern(name, FALSE), GDK_NONE, 0, 1024, FALSE, &type,
                        &format, &length, &data))
    return "<none>";
  std::string s(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  return s;
}

TEST(PresentWindow, HandsTheStartupIdToTheWindowAndInventsNone) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(w);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  present_window(w, "launcher-7-host-qel-sketch-0_TIME1234");
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  EXPECT_EQ(window_property(w, "_NET_STARTUP_ID"), "launcher-7-host-qel-sketch-0_TIME1234");

  // Without an id the server's time of now stands in, and no id is set.
  GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show_all(plain);
  present_window(plain, "");
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  EXPECT_EQ(window_property(plain, "_NET_STARTUP_ID"), "<none>");
  gtk_widget_destroy(plain);
  gtk_widget_destroy(w);
}

}  // namespace
