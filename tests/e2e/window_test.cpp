// The program's main window on a real (virtual) display: once it is destroyed, `get_main_window` answers none,
// from the UI thread and from any other, and a new main window may be opened.
#include "main/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "context/context.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"

using namespace qel;

namespace {

fw::Window* main_window_seen_from_a_thread(fw::App& app) {
  fw::Window* seen = nullptr;
  std::thread([&] { seen = app::get_main_window(app); }).join();
  return seen;
}

TEST(GtkMainWindow, GoneOnceDestroyed) {
  auto backend = fw::GtkBackend::create();
  ASSERT_TRUE(backend) << backend.error();
  fw::AppBuilder builder;
  auto app = builder.build(context::build_context(context::embedded_assets()), **backend);
  ASSERT_TRUE(app) << app.error();
  fw::App& a = **app;

  EXPECT_EQ(app::get_main_window(a), nullptr) << "before it exists";
  auto window = app::open_main_window(a, "about:blank");
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(app::get_main_window(a), *window);
  EXPECT_EQ(main_window_seen_from_a_thread(a), *window);

  gtk_widget_destroy(static_cast<fw::GtkWindow*>(*window)->widget());
  EXPECT_EQ(app::get_main_window(a), nullptr);
  EXPECT_EQ(main_window_seen_from_a_thread(a), nullptr);

  auto again = app::open_main_window(a, "about:blank");
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, *window);
  EXPECT_EQ(app::get_main_window(a), *again);
}

}  // namespace
