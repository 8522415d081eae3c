/*
 * Checks how the main window is chosen and opened. The module table maps the build's product name
 * to a title, start page and page flag script. main_window_spec turns that row into a window spec
 * with two init scripts and the web-rule handlers, and setup_windows or open_main_window hand the
 * spec to the headless backend under the label main. The start-up tests follow main's path from
 * registering services through the run loop to exit, and the one line printed when the app cannot
 * be built. A last test checks which build records its launch files as recent before the window
 * opens.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "main/program.hpp"
#include "main/shell_app.hpp"
#include "main/startup.hpp"
#include "main/window.hpp"
#include "pdffile/opened.hpp"

using namespace qel;

namespace {

// The parse result is dereferenced without a check, so only well-formed version text may be passed
// here.
fw::SemVer version(const char* text) { return *fw::SemVer::parse(text); }

}  // namespace

// Rows are found by exact comparison with the product name. Different case, a leading or trailing
// blank, an empty name and no name all miss and land on the fallback row. A second product name
// can lead to the same title, page and flag as another. The flag script sets a window global named
// for the row to the version text.
TEST(ModuleTable, RowByExactProductNameElseFallback) {
  struct Case {
    std::optional<std::string> product;
    const char* title;
    const char* url;
    const char* script;
  } cases[] = {
      {"QEL Sketch", "QEL Sketch", "https://velmorworks.com/apps/sketch", "window.__QEL_SKETCH__ = '1.0.1';"},
      {"QEL Papers", "QEL Papers", "https://velmorworks.com/papers", "window.__QEL_PAPERS__ = '1.0.1';"},
      {"QEL Shape", "QEL Shape", "https://velmorworks.com/shape", "window.__QEL_SHAPE__ = '1.0.1';"},
      {"QEL Shaper", "QEL Shape", "https://velmorworks.com/shape", "window.__QEL_SHAPE__ = '1.0.1';"},
      {"QEL Audit", "QEL Audit", "https://velmorworks.com/audit", "window.__QEL_AUDIT__ = '1.0.1';"},
      {"QEL Budget", "QEL Budget", "https://velmorworks.com/budget", "window.__QEL_BUDGET__ = '1.0.1';"},
      {"QEL Timeline Studio", "QEL Timeline Studio", "https://velmorworks.com/apps/timeline",
       "window.__QEL_TIMELINE__ = '1.0.1';"},
      {"QEL Stock & Vendor", "QEL Stock & Vendor", "https://velmorworks.com/stock", "window.__QEL_STOCK__ = '1.0.1';"},
      // Case, surrounding blanks, an empty name and no name all fall back.
      {"qel sketch", "QEL · Velmor Works", "https://velmorworks.com/start", "window.__QEL_DESKTOP__ = '1.0.1';"},
      {" QEL Sketch", "QEL · Velmor Works", "https://velmorworks.com/start", "window.__QEL_DESKTOP__ = '1.0.1';"},
      {"QEL Sketch ", "QEL · Velmor Works", "https://velmorworks.com/start", "window.__QEL_DESKTOP__ = '1.0.1';"},
      {"QEL Shape ", "QEL · Velmor Works", "https://velmorworks.com/start", "window.__QEL_DESKTOP__ = '1.0.1';"},
      {"", "QEL · Velmor Works", "https://velmorworks.com/start", "window.__QEL_DESKTOP__ = '1.0.1';"},
      {std::nullopt, "QEL · Velmor Works", "https://velmorworks.com/start", "window.__QEL_DESKTOP__ = '1.0.1';"},
  };
  // select_module yields a table row or the fallback, and start_url and page_flag_script derive
  // the rest from that same row, so all three are checked together.
  for (const auto& c : cases) {
    const auto& row = app::select_module(c.product);
    const std::string name = c.product.value_or("<none>");
    EXPECT_EQ(row.title, c.title) << name;
    EXPECT_EQ(app::start_url(row), c.url) << name;
    EXPECT_EQ(app::page_flag_script(row, version("1.0.1")), c.script) << name;
  }
  // Only the QEL Papers build records the launch's files as recent.
  for (const auto& row : app::ModuleTable) EXPECT_EQ(row.records_launch_files, row.product_name == "QEL Papers");
  EXPECT_FALSE(app::ModuleFallback.records_launch_files);
}

// The version enters the script in its full text form, pre-release and build parts included.
TEST(PageFlagScript, VersionInItsTextFormAsItIs) {
  const auto& sketch = app::select_module("QEL Sketch");
  EXPECT_EQ(app::page_flag_script(sketch, version("2.0.0-beta.1")), "window.__QEL_SKETCH__ = '2.0.0-beta.1';");
  EXPECT_EQ(app::page_flag_script(sketch, version("1.2.3-rc.1+build.7")),
            "window.__QEL_SKETCH__ = '1.2.3-rc.1+build.7';");
  EXPECT_EQ(app::page_flag_script(sketch, version("10.20.30")), "window.__QEL_SKETCH__ = '10.20.30';");
}

// main_window_spec reads the product from the app's own configuration. The page flag is the first
// of its two init scripts, and the opening screen script checked below is the second.
TEST(PageFlagScript, ThisBuild) {
  test::ShellApp s;  // the build's own configuration
  auto spec = app::main_window_spec(*s.app, "https://velmorworks.com/x");
  ASSERT_EQ(spec.init_scripts.size(), 2u);
  EXPECT_EQ(spec.init_scripts[0], "window.__QEL_SKETCH__ = '1.0.1';");
  EXPECT_EQ(spec.title, "QEL Sketch");
}

// The opening screen script is a template with a site host placeholder. The test checks that the
// placeholder is gone, the host variable is set, and the splash name string is present.
TEST(OpeningScreenScript, FilledForTheMakersSite) {
  const std::string& js = app::opening_screen_script();
  EXPECT_EQ(js.find("__SITE_HOST__"), std::string::npos);
  EXPECT_NE(js.find("var host = \"velmorworks.com\";"), std::string::npos);
  EXPECT_NE(js.find("\"qel-splash\""), std::string::npos);
  // The screen's style text, once the script's literal pieces are joined.
  const std::string joined = std::regex_replace(js, std::regex("\"\\s*\\+\\s*\""), "");
  EXPECT_NE(joined.find(
                "el.style.cssText =\n      \"position:fixed;inset:0;z-index:2147483647;display:flex;flex-direction:column;align-items:center;"
            "justify-content:center;gap:18px;background:#0B302D;transition:opacity .45s ease;"
            "font:600 15px/1.2 system-ui,'Segoe UI',sans-serif;letter-spacing:.2em;color:#F4EFE6\";"),
            std::string::npos);
}

// Before setup there is no main window. setup_windows builds one from the row for this build's
// product, with a fixed size and minimum size and file drops off. Its handlers call the web rules
// on this same app, so their opener calls land in this shell's opener.
TEST(SetupWindows, OpensTheMainWindowOnTheModulesStartPage) {
  test::ShellApp s;
  EXPECT_EQ(app::get_main_window(*s.app), nullptr);
  ASSERT_TRUE(app::setup_windows(*s.app));

  auto* w = s.backend.headless_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(app::get_main_window(*s.app), w);
  const auto& spec = w->spec();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "QEL Sketch");
  EXPECT_EQ(spec.url, "https://velmorworks.com/apps/sketch");
  EXPECT_EQ(spec.width, 1360);
  EXPECT_EQ(spec.height, 860);
  EXPECT_EQ(spec.min_width, 380);
  EXPECT_EQ(spec.min_height, 560);
  EXPECT_FALSE(spec.file_drop);
  ASSERT_EQ(spec.init_scripts.size(), 2u);
  EXPECT_EQ(spec.init_scripts[0], "window.__QEL_SKETCH__ = '1.0.1';");
  EXPECT_EQ(spec.init_scripts[1], app::opening_screen_script());

  // The handlers are the web rules, bound to this app.
  ASSERT_TRUE(spec.on_navigate && spec.on_new_window && spec.on_download);
  // The handlers answer as the web rules do. The opener receives only the two refused URLs, in
  // call order, which shows the handlers share the app's opener.
  EXPECT_TRUE(spec.on_navigate("https://other.test/"));
  EXPECT_FALSE(spec.on_navigate("mailto:a@b.test"));
  EXPECT_EQ(spec.on_new_window("https://accounts.google.com/"), fw::NewWindowAnswer::allow);
  EXPECT_EQ(spec.on_new_window("http://velmorworks.com/"), fw::NewWindowAnswer::deny);
  fw::DownloadEvent e{fw::DownloadEvent::Kind::requested, "https://velmorworks.com/r", std::filesystem::path("/x/r.pdf"), false};
  EXPECT_TRUE(spec.on_download(e));
  // The proposed folder is dropped and the file name is joined to ShellApp's default Downloads
  // folder.
  EXPECT_EQ(e.path, std::optional<std::filesystem::path>("/home/someone/Downloads/r.pdf"));
  EXPECT_EQ(s.opened_urls(), (std::vector<std::string>{"url mailto:a@b.test", "url http://velmorworks.com/"}));
}

// Other product names, the fallback included, take title, page and flag from their own row. The
// flag carries the version from the context, here a pre-release.
TEST(SetupWindows, OtherModulesAndTheFallback) {
  struct Case {
    std::optional<std::string> product;
    const char* title;
    const char* url;
    const char* flag;
  } cases[] = {
      {"QEL Papers", "QEL Papers", "https://velmorworks.com/papers", "window.__QEL_PAPERS__ = '2.0.0-beta.1';"},
      {"QEL Shaper", "QEL Shape", "https://velmorworks.com/shape", "window.__QEL_SHAPE__ = '2.0.0-beta.1';"},
      {std::nullopt, "QEL · Velmor Works", "https://velmorworks.com/start", "window.__QEL_DESKTOP__ = '2.0.0-beta.1';"},
  };
  for (const auto& c : cases) {
    test::ShellApp s(test::build_context_with(c.product, "2.0.0-beta.1"));
    ASSERT_TRUE(app::setup_windows(*s.app));
    auto* w = s.backend.headless_window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->spec().title, c.title);
    EXPECT_EQ(w->spec().url, c.url);
    EXPECT_EQ(w->spec().init_scripts.at(0), c.flag);
  }
}

// A second setup_windows fails because the label main is taken; the backend's error text becomes
// the setup error unchanged.
TEST(SetupWindows, AWindowThatCannotBeBuiltIsTheSetupError) {
  test::ShellApp s;
  ASSERT_TRUE(app::setup_windows(*s.app));
  auto again = app::setup_windows(*s.app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with the label main exists already");  // the backend's text, unchanged
}

// open_main_window uses the product's title and both init scripts but loads whatever URL it is
// given, so a test can point the window at any page.
TEST(OpenMainWindow, AnyUrlWithTheProductsWindow) {
  test::ShellApp s;
  auto w = app::open_main_window(*s.app, "https://velmorworks.com/e2e/page.html");
  ASSERT_TRUE(w);
  auto* hw = s.backend.headless_window("main");
  ASSERT_EQ(*w, hw);
  EXPECT_EQ(hw->spec().url, "https://velmorworks.com/e2e/page.html");
  EXPECT_EQ(hw->spec().title, "QEL Sketch");
  EXPECT_EQ(hw->spec().init_scripts.size(), 2u);
}

// The road main takes: services, program, setup on the ready event, the loop until exit, status 0.
TEST(StartUp, ReadyOpensTheWindowAndExitEndsTheLoop) {
  // The builder is assembled by hand instead of through ShellApp so that setup_windows can be
  // passed as the ready hook and no single-instance guard is registered.
  auto opener = std::make_shared<fw::HeadlessOpener>();
  auto dialogs = std::make_shared<fw::HeadlessDialogs>();
  fw::HeadlessBackend backend;
  fw::AppBuilder builder;
  app::register_services(builder, {opener, dialogs, nullptr, {}});
  app::assemble_program(builder, {}, std::filesystem::path(), app::setup_windows);
  fw::PathResolver::Folders folders;
  folders.home = "/home/someone";
  builder.paths(fw::PathResolver(folders, "com.velmorworks.qelsketch"));
  builder.runtime(1, 2);
  auto built = builder.build(context::build_context(context::embedded_assets()), backend);
  ASSERT_TRUE(built) << built.error();
  auto& a = **built;
  EXPECT_EQ(&a.opener(), opener.get());
  EXPECT_EQ(&a.dialogs(), dialogs.get());

  // run blocks this thread, so a second thread polls for up to about five seconds for the window
  // the ready event opens, then asks the backend to exit with status 0. It asks even if no window
  // appeared, so the loop always ends and the assertions after it report the failure.
  std::thread closer([&] {
    for (int i = 0; i < 5000 && !app::get_main_window(a); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    backend.request_exit(0);
  });
  int status = a.run(app::on_run_event);
  closer.join();
  EXPECT_EQ(status, 0);
  ASSERT_NE(app::get_main_window(a), nullptr);
  EXPECT_EQ(app::get_main_window(a)->title(), "QEL Sketch");
  // The app is destroyed here, while the backend it was built on, declared earlier, still exists.
  built->reset();
}

// EXPECT_EXIT runs could_not_start in a child process. The child must exit with code 1 after
// writing exactly one line to standard error: the fixed prefix followed by the given reason.
TEST(StartUp, AnAppThatCannotBeBuiltEndsWithOneLine) {
  EXPECT_EXIT(app::could_not_start("updater: bad settings"), testing::ExitedWithCode(1),
              "^QEL could not start: updater: bad settings\n$");
}

// QEL Papers puts the launch's files at the front of the recent list before the window opens; no other build
// touches the list at start-up.
TEST(SetupWindows, OnlyPapersRecordsTheLaunchFilesAsRecent) {
  namespace fs = std::filesystem;
  // Each block below builds a fresh app on the same data folder. The folder is removed between
  // blocks so that no list is left over from the block before.
  test::ScratchDir dir;
  const fs::path data = dir.path / "data";
  const fs::path work = dir.path / "work";
  fs::create_directories(work);
  for (const char* name : {"a.pdf", "b.png", "notes.txt"}) std::ofstream(work / name) << "x";
  // Resolved against work, the text file is left out and a.pdf, given twice, is listed once, so
  // the expected list is a.pdf then b.png.
  const std::vector<std::string> files = {"a.pdf", "notes.txt", "b.png", "a.pdf"};

  test::ShellOptions with_files;
  with_files.data_home = data;
  with_files.args = files;
  with_files.working_dir = work;
  test::ShellOptions no_files;
  no_files.data_home = data;

  // Answers nullopt when there is no list file, which tells a build that never wrote the list
  // apart from one that wrote it empty.
  auto recent_of = [&](const fw::App& a) -> std::optional<std::string> {
    auto file = pdffile::recent_list_path(a);
    if (!file || !fs::exists(*file)) return std::nullopt;
    std::ifstream in(*file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  {
    test::ShellApp papers(test::build_context_with("QEL Papers", "1.0.1"), with_files);
    ASSERT_TRUE(app::setup_windows(*papers.app));
    // The list holds canonical paths, so the expected paths are canonicalised the same way.
    const std::string a = fs::canonical(work / "a.pdf").string(), b = fs::canonical(work / "b.png").string();
    EXPECT_EQ(recent_of(*papers.app), fw::Json::array({a, b}).dump());
  }
  fs::remove_all(data);
  {
    // Without files the call is still made: the list is written, empty.
    test::ShellApp papers(test::build_context_with("QEL Papers", "1.0.1"), no_files);
    ASSERT_TRUE(app::setup_windows(*papers.app));
    EXPECT_EQ(recent_of(*papers.app), "[]");
  }
  fs::remove_all(data);
  {
    test::ShellApp sketch(test::build_context_with("QEL Sketch", "1.0.1"), with_files);
    ASSERT_TRUE(app::setup_windows(*sketch.app));
    EXPECT_EQ(recent_of(*sketch.app), std::nullopt);
  }
}
