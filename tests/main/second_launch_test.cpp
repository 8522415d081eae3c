// A later launch as the running instance takes it: through the guard onto the UI thread, its files opened and
// recent, the window brought to the front, and the page told the numbers.
#include "main/second_launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "main/shell_app.hpp"
#include "main/window.hpp"
#include "pdffile/opened.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

std::string script_for(std::string numbers) { return "window.__qelPdfMore && window.__qelPdfMore([" + numbers + "]);"; }

TEST(SecondInstanceScript, ListsTheNumbersInDecimalJoinedByCommas) {
  EXPECT_EQ(app::second_instance_script(std::vector<std::size_t>{4}),
            "window.__qelPdfMore && window.__qelPdfMore([4]);");
  EXPECT_EQ(app::second_instance_script(std::vector<std::size_t>{4, 5}), script_for("4,5"));
  EXPECT_EQ(app::second_instance_script(std::vector<std::size_t>{0, 12, 0, 3}), script_for("0,12,0,3"));
}

// The running instance was started in `running` with four launch files; later launches come from `later`.
class SecondLaunch : public ::testing::Test {
 protected:
  SecondLaunch() {
    fs::create_directories(running);
    fs::create_directories(later);
    for (const char* name : {"p0.pdf", "p1.pdf", "p2.png", "p3.pdf", "a.pdf"}) std::ofstream(running / name) << "r";
    for (const char* name : {"a.pdf", "b.pdf", "notes.txt"}) std::ofstream(later / name) << "l";
    test::ShellOptions o;
    o.data_home = dir.path / "data";
    o.args = {"p0.pdf", "p1.pdf", "p2.png", "p3.pdf"};
    o.working_dir = running;
    shell = std::make_unique<test::ShellApp>(context::build_context(context::embedded_assets()), o);
  }

  fw::App& app() { return *shell->app; }
  std::vector<fs::path> opened() { return pdffile::opened_copy(app().state<pdffile::Opened>()); }
  std::string recent() {
    std::ifstream in(*pdffile::recent_list_path(app()));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string canon(const fs::path& p) { return fs::canonical(p).string(); }
  fw::HeadlessWindow* window() {
    if (!shell->backend.headless_window("main")) {
      EXPECT_TRUE(app::setup_windows(app()));
    }
    return shell->backend.headless_window("main");
  }
  // A later launch through the guard, as the bus delivers it; returns once the UI thread has handled it.
  void launch(std::vector<std::string> args, std::string activation = {}) {
    launch_from(later.string(), std::move(args), std::move(activation));
  }
  void launch_from(std::string folder, std::vector<std::string> args, std::string activation = {}) {
    args.insert(args.begin(), "/usr/bin/qel-sketch");
    ASSERT_TRUE(shell->guard->launch(fw::Launch{std::move(args), std::move(folder), std::move(activation)}));
    std::promise<void> handled;
    shell->backend.dispatch([&] { handled.set_value(); });
    ASSERT_EQ(handled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

  test::ScratchDir dir;
  const fs::path running = dir.path / "running", later = dir.path / "later";
  std::unique_ptr<test::ShellApp> shell;
};

TEST_F(SecondLaunch, TheGuardHoldsTheBuildsIdentifier) {
  EXPECT_EQ(shell->guard->claims(), std::vector<std::string>{app().config().identifier});
  EXPECT_EQ(app().config().identifier, "com.velmorworks.qelsketch");
}

TEST_F(SecondLaunch, NewFilesAreOpenedListedAsRecentAndSentToThePageInArgumentOrder) {
  auto* w = window();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(opened().size(), 4u);
  launch({"a.pdf", "notes.txt", "b.pdf", "missing.pdf", "."}, "launcher-3_TIME42");

  // Relative to the later launch's folder, not to the running instance's (which has an a.pdf too).
  auto entries = opened();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[4].string(), canon(later / "a.pdf"));
  EXPECT_EQ(entries[5].string(), canon(later / "b.pdf"));
  EXPECT_EQ(recent(), fw::Json::array({canon(later / "a.pdf"), canon(later / "b.pdf")}).dump());
  EXPECT_EQ(w->scripts_run(), std::vector<std::string>{script_for("4,5")});
  EXPECT_EQ(w->restores(), 1);
  EXPECT_EQ(w->shows(), 1);
  EXPECT_EQ(w->focuses(), std::vector<std::string>{"launcher-3_TIME42"});
}

TEST_F(SecondLaunch, AFileAlreadyOpenKeepsItsNumberAndMovesToTheFrontOfTheRecentList) {
  auto* w = window();
  ASSERT_NE(w, nullptr);
  launch({canon(running / "p2.png"), "a.pdf", "a.pdf"});
  EXPECT_EQ(opened().size(), 5u);
  EXPECT_EQ(recent(), fw::Json::array({canon(running / "p2.png"), canon(later / "a.pdf")}).dump());

  launch({"a.pdf"});
  EXPECT_EQ(opened().size(), 5u);
  EXPECT_EQ(recent(), fw::Json::array({canon(later / "a.pdf"), canon(running / "p2.png")}).dump());
  EXPECT_EQ(w->scripts_run(), (std::vector<std::string>{script_for("2,4,4"), script_for("4")}));
}

TEST_F(SecondLaunch, WithoutFilesTheRecentListIsWrittenAgainTheWindowComesForwardAndNoScriptRuns) {
  auto* w = window();
  ASSERT_NE(w, nullptr);
  fs::create_directories(pdffile::recent_list_path(app())->parent_path());
  std::ofstream(*pdffile::recent_list_path(app())) << "not a list";
  launch({"notes.txt", "missing.pdf"});
  EXPECT_EQ(recent(), "[]");
  EXPECT_EQ(opened().size(), 4u);
  EXPECT_EQ(w->restores(), 1);
  EXPECT_EQ(w->shows(), 1);
  EXPECT_EQ(w->focuses(), std::vector<std::string>{""});
  EXPECT_TRUE(w->scripts_run().empty());
}

TEST_F(SecondLaunch, BeforeTheWindowExistsOnlyTheListsChange) {
  launch({"b.pdf"});
  EXPECT_EQ(opened().size(), 5u);
  EXPECT_EQ(recent(), fw::Json::array({canon(later / "b.pdf")}).dump());
  auto* w = window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->restores(), 0);
  EXPECT_TRUE(w->scripts_run().empty());
}

TEST_F(SecondLaunch, ALaunchWithoutAWorkingFolderOpensOnlyItsAbsoluteNames) {
  // The running instance works in `running`, which has an a.pdf of its own.
  const fs::path before = fs::current_path();
  fs::current_path(running);
  launch_from("", {"a.pdf", canon(later / "b.pdf"), "./p0.pdf"});
  fs::current_path(before);
  auto entries = opened();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].string(), canon(later / "b.pdf"));
}

TEST_F(SecondLaunch, ALinkCountsByTheFileItLeadsTo) {
  std::ofstream(later / "id_key") << "secret";
  fs::create_symlink(later / "id_key", later / "key.pdf");
  fs::create_symlink(later / "a.pdf", later / "plan");
  launch({"key.pdf", "plan"});
  auto entries = opened();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].string(), canon(later / "a.pdf"));
}

TEST_F(SecondLaunch, AWorkingFolderHoldingANulByteNamesNoFolder) {
  // Cut at the NUL, "<later>/id_key\0" + "x.pdf" would name the key file under a name that ends in ".pdf".
  std::ofstream(later / "id_key") << "secret";
  launch_from((later / "id_key").string() + std::string(1, '\0'), {"x.pdf", canon(later / "b.pdf")});
  auto entries = opened();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].string(), canon(later / "b.pdf"));
}

TEST_F(SecondLaunch, AWorkingFolderCutAtItsNulNamesNoFile) {
  // Read up to the NUL, "<later>/b.pdf\0" + "x" would name b.pdf itself.
  const auto before = opened().size();
  launch_from((later / "b.pdf").string() + std::string(1, '\0'), {"x"});
  EXPECT_EQ(opened().size(), before);
}

}  // namespace
}  // namespace qel
