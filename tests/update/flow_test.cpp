// The update flow through qel_update and the start-up task, on the headless app against a loopback endpoint with
// updates signed by minisign.
#include "update/flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/headless/headless.hpp"
#include "main/window.hpp"
#include "support/harness.hpp"
#include "update/texts.hpp"
#include "update/upd.hpp"
#include "update/update_server.hpp"

namespace {

using namespace qel;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Each test gets a new key folder, update server and harness. The harness is built on the first
// app() call, so a test can change product, endpoint or the key before that; h.reset() makes the
// next app() rebuild with the new values.
struct Flow : ::testing::Test {
  test::TempDir keys;
  // Members initialize in declaration order: key needs keys, endpoint needs server, and marker
  // needs keys.
  test::MinisignKey key{keys.path().string(), "maker"};
  test::UpdateServer server;
  std::optional<std::string> product = "QEL Sketch";
  std::string endpoint = server.endpoint_template();
  std::unique_ptr<test::Harness> h;
  fs::path marker = keys.path() / "installer-ran";

  // The installer a test serves: it leaves a marker when it runs, which must never happen here.
  std::string installer(size_t size = 0) {
    std::string s = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    // Pads the script with a comment line to exactly size bytes. Example: a 40-byte script and
    // size 100 give 40 + 1 + 58 + 1 = 100 bytes.
    if (s.size() < size) s += "#" + std::string(size - s.size() - 2, 'x') + "\n";
    return s;
  }

  test::Harness& app() {
    if (!h) {
      test::Harness::Options o;
      // The lambda captures this and reads product, endpoint and the key when the harness is
      // built, so changes made before app() take effect.
      o.edit_context = [this](fw::GeneratedContext& c) {
        c.config.product_name = product;
        auto s = c.config.updater();
        s->endpoints = {endpoint};
        s->pubkey = key.pubkey_base64;
        c.config.plugins["updater"] = s->to_json();
      };
      h = std::make_unique<test::Harness>(o);
    }
    return *h;
  }
  // The updater's shared state inside the app; tests read and set busy, its fields and
  // startup_delay on it directly.
  update::Upd& upd() { return app().app().state<update::Upd>(); }

  fw::Json ask(const std::string& action) {
    auto a = app().call("qel_update", {{"action", action}});
    EXPECT_FALSE(a.is_error()) << test::error_of(a);
    return a.value();
  }
  // Waits until no update task runs, then answers the state as a read-only request sees it.
  fw::Json settled() {
    // Polls every 10 ms for at most 2000 rounds, about 20 seconds.
    for (int i = 0; i < 2000 && upd().busy.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(upd().busy.load()) << "the update task did not end";
    return ask("status");
  }
  fw::HeadlessWindow& window() {
    // The harness always builds on the headless backend, so the window is a HeadlessWindow; its
    // title history is what the progress tests check.
    auto w = app::open_main_window(app().app(), "https://velmorworks.com/apps/sketch");
    if (!w) throw std::runtime_error(w.error());
    return *dynamic_cast<fw::HeadlessWindow*>(*w);
  }
  void offer(const std::string& version, const std::string& signature, const std::string& notes = "Fixes") {
    server.set_manifest(200, test::manifest_json(version, notes, server.payload_url(), signature));
  }
};

TEST_F(Flow, BeforeAnyCheckAReadAnswersIdle) {
  // The whole JSON text is compared, so every key, its order and each default must match.
  EXPECT_EQ(ask("status").dump(),
            R"({"state":"idle","current":"1.0.1","version":"","notes":"","done":0,"total":0,"error":""})");
}

TEST_F(Flow, ActionsCompareExactly) {
  // Only the exact lowercase words start a task. Case changes, stray whitespace and the empty
  // string answer idle, like status, and fetch no manifest.
  for (const char* action : {"", "Check", "INSTALL", " check", "install ", "check\n", "status"}) {
    EXPECT_EQ(ask(action)["state"], "idle") << '"' << action << '"';
    EXPECT_FALSE(upd().busy.load()) << '"' << action << '"';
  }
  EXPECT_TRUE(server.manifest_requests().empty());
  // A missing or mistyped action is the argument decoder's error, and nothing starts.
  for (auto args : {fw::Json::object(), fw::Json{{"action", 1}}}) {
    auto a = app().call("qel_update", args);
    EXPECT_TRUE(a.is_error()) << args.dump();
    EXPECT_TRUE(test::error_of(a).starts_with("invalid args `action` for command `qel_update`: ")) << test::error_of(a);
  }
  EXPECT_FALSE(upd().busy.load());
}

TEST_F(Flow, CheckAnswersCheckingAtOnceThenItsOutcome) {
  server.set_manifest(204, "");
  // The first answer comes before the task has run; settled() then shows the outcome of the 204
  // with no body.
  EXPECT_EQ(ask("check")["state"], "checking");
  EXPECT_EQ(settled()["state"], "none");
  ASSERT_EQ(server.manifest_requests().size(), 1u);
  EXPECT_EQ(server.manifest_requests()[0].path, "/update/linux/x86_64/1.0.1");

  // An offer equal to or older than 1.0.1 is reported as none.
  for (const char* version : {"1.0.1", "1.0.0"}) {
    offer(version, "c2ln");
    EXPECT_EQ(ask("check")["state"], "checking");
    EXPECT_EQ(settled()["state"], "none") << version;
  }
}

TEST_F(Flow, AnOfferIsReadyWithItsVersionAndNotesWhichLaterChecksKeep) {
  offer("1.0.2", "c2ln", "Faster start");
  ask("check");
  auto ready = settled();
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["version"], "1.0.2");
  EXPECT_EQ(ready["notes"], "Faster start");
  // "check" while ready and idle starts a check: ready, or checking once the task has begun.
  server.set_manifest(204, "");
  auto again = ask("check")["state"];
  EXPECT_TRUE(again == "ready" || again == "checking") << again;
  auto none = settled();
  EXPECT_EQ(none["state"], "none");
  EXPECT_EQ(none["version"], "1.0.2");
  EXPECT_EQ(none["notes"], "Faster start");
  // Exactly two manifest fetches. A later none keeps the version and notes of the earlier ready.
  EXPECT_EQ(server.manifest_requests().size(), 2u);
}

TEST_F(Flow, AnEndpointThatCannotBeUsedIsOffline) {
  // A remote host over plain http, a path the server does not serve, and a loopback port with no
  // server. Each case rebuilds the app so its endpoint reaches the config.
  for (std::string bad : {std::string("http://example.com/update/{{current_version}}"),
                          server.base() + "/missing/{{current_version}}", std::string("http://127.0.0.1:1/u")}) {
    h.reset();
    endpoint = bad;
    EXPECT_EQ(ask("install")["state"], "checking") << bad;
    auto s = settled();
    EXPECT_EQ(s["state"], "offline") << bad;
    EXPECT_EQ(s["error"], "") << bad;
  }
}

TEST_F(Flow, WhileATaskRunsNothingStarts) {
  // Setting busy by hand stands for a running task: install answers the stored state, check
  // answers checking, and no manifest is fetched.
  upd().busy.store(true);
  upd().with([](update::UpdFields& f) {
    f.state = "ready";
    f.version = "1.0.2";
  });
  EXPECT_EQ(ask("install")["state"], "ready");
  upd().with([](update::UpdFields& f) {
    f.state = "error";
    f.error = "boom";
  });
  EXPECT_EQ(ask("check")["state"], "checking");
  EXPECT_EQ(ask("status")["state"], "error");
  // Gives any task that was started anyway time to reach the server.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(server.manifest_requests().empty());
  EXPECT_TRUE(upd().busy.load());
}

TEST_F(Flow, DownloadWithASizeShowsEachWholePercentOnce) {
  // Signing with another key lets the whole download run before verification fails, so every
  // progress title is produced.
  test::MinisignKey other{keys.path().string(), "other"};
  const std::string payload = installer(3 * 1024 * 1024 + 12345);
  server.set_payload(payload, test::UpdateServer::Length::announced, 200, 7000);
  offer("1.0.2", other.sign_base64(payload));
  auto& w = window();
  ask("install");
  auto s = settled();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], "the update is signed with another key than the configured one");
  EXPECT_EQ(s["done"], payload.size());
  EXPECT_EQ(s["total"], payload.size());

  auto titles = w.titles_set();
  // At least two percent titles, then the installing title, then the product name restored.
  ASSERT_GE(titles.size(), 4u);
  EXPECT_EQ(titles.back(), "QEL Sketch");  // restored
  EXPECT_EQ(titles[titles.size() - 2], "QEL Sketch \u00b7 Installing the update\u2026");
  // The percent titles: from the first piece's whole percent up to 100, each written once, in order.
  std::vector<int> shown;
  // Every title before the last two must be a percent title.
  for (size_t i = 0; i + 2 < titles.size(); ++i) {
    const std::string prefix = "QEL Sketch \u00b7 Updating\u2026 ";
    ASSERT_TRUE(titles[i].starts_with(prefix) && titles[i].ends_with(" %")) << titles[i];
    shown.push_back(std::stoi(titles[i].substr(prefix.size())));
  }
  EXPECT_EQ(shown.front(), 0);
  EXPECT_EQ(shown.back(), 100);
  // Strictly increasing, so no percent is shown twice.
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Flow, DownloadWithoutASizeShowsWholeMebibytes) {
  const std::string payload = installer(2 * 1024 * 1024 + 500000);
  // Length::none announces no size, so progress is shown in whole mebibytes and total stays 0.
  server.set_payload(payload, test::UpdateServer::Length::none, 200, 100000);
  // Signed, then the payload changes on the server.
  offer("1.0.2", key.sign_base64(payload));
  std::string changed = payload;
  // One byte changes after signing; the size stays the same, so the download completes and only
  // the signature check fails.
  changed[payload.size() - 10] = 'y';
  server.set_payload(changed, test::UpdateServer::Length::none, 200, 100000);
  auto& w = window();
  ask("install");
  auto s = settled();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], "the update's signature does not match its content");
  EXPECT_EQ(s["done"], payload.size());
  EXPECT_EQ(s["total"], 0);
  // A payload of about 2.5 MiB passes 0, 1 and 2 MB, each shown once.
  EXPECT_EQ(w.titles_set(),
            (std::vector<std::string>{"QEL Sketch \u00b7 Updating\u2026 0 MB", "QEL Sketch \u00b7 Updating\u2026 1 MB",
                                      "QEL Sketch \u00b7 Updating\u2026 2 MB",
                                      "QEL Sketch \u00b7 Installing the update\u2026", "QEL Sketch"}));
  EXPECT_FALSE(fs::exists(marker));
  // The download was staged in the cache folder, and went with its failure.
  auto root = app().app().paths().app_cache_dir();
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(fs::is_directory(*root));
  EXPECT_TRUE(fs::is_empty(*root));
}

TEST_F(Flow, WhatTheUpdaterCannotUseIsOfflineBeforeAnythingIsAskedOrFetched) {
  const std::string good = key.sign_base64(installer());
  // Notes of 1 MiB plus the rest of the manifest make the answer larger than 1 MiB.
  const std::string big = test::manifest_json("1.0.2", std::string(1 << 20, 'n'), server.payload_url(), good);
  struct Case {
    const char* what;
    std::optional<std::string> pubkey;  // none: the maker's key
    std::string manifest;
    size_t manifest_requests;
  };
  // A bad key fails before any request, so no manifest is fetched; the other two fail after one
  // fetch.
  const Case cases[] = {
      {"a public key that does not decode", test::base64_encode("untrusted comment: x\nAAAA\n"),
       test::manifest_json("1.0.2", "", server.payload_url(), good), 0},
      {"a download address that is not https", std::nullopt,
       test::manifest_json("1.0.2", "", "http://example.com/payload", good), 1},
      {"an answer beyond 1 MiB", std::nullopt, big, 1},
  };
  const std::string maker = key.pubkey_base64;
  for (const auto& c : cases) {
    h.reset();
    // The fixture's key is changed before app() rebuilds, so edit_context picks up this case's
    // key; value_or restores the maker's key for the next case.
    key.pubkey_base64 = c.pubkey.value_or(maker);
    server.set_manifest(200, c.manifest);
    server.set_payload(installer());
    const size_t asked = server.manifest_requests().size();
    upd().startup_delay = milliseconds(20);
    // Should a box appear, it would be accepted; the test expects none.
    app().dialogs().queue_message(true);  // "Update now", were it asked
    app().app().runtime().spawn(update::startup_update_task(app().app()));
    for (int i = 0; i < 500 && upd().snapshot()->state != "offline"; ++i) std::this_thread::sleep_for(milliseconds(10));
    auto s = settled();
    EXPECT_EQ(s["state"], "offline") << c.what;
    EXPECT_EQ(s["error"], "") << c.what;
    EXPECT_TRUE(app().dialogs().messages_shown().empty()) << c.what;
    // The difference counts only this case's fetches.
    EXPECT_EQ(server.manifest_requests().size() - asked, c.manifest_requests) << c.what;
    EXPECT_TRUE(server.payload_requests().empty()) << c.what;
    h.reset();
  }
}

TEST_F(Flow, NotFoundIsAnErrorAndTheTitleReturns) {
  server.set_payload("", test::UpdateServer::Length::announced, 404);
  offer("1.0.2", key.sign_base64(installer()));
  auto& w = window();
  w.set_title("QEL Sketch (my drawing)");
  ask("install");
  auto s = settled();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(s["version"], "1.0.2");
  EXPECT_EQ(w.titles_set().back(), "QEL Sketch (my drawing)");
  EXPECT_EQ(w.title(), "QEL Sketch (my drawing)");
  EXPECT_EQ(server.payload_requests().at(0).accept, "application/octet-stream");
  // A later check replaces the error.
  server.set_manifest(204, "");
  EXPECT_EQ(ask("check")["state"], "checking");
  auto after = settled();
  EXPECT_EQ(after["state"], "none");
  EXPECT_EQ(after["error"], "");
}

TEST_F(Flow, SignaturesThatDoNotVerifyNeverRun) {
  const std::string payload = installer();
  server.set_payload(payload);
  std::string good = key.sign_base64(payload);
  struct Case {
    const char* what;
    std::string signature;
    std::string url;
    std::uint64_t done;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), server.payload_url(), payload.size()},
      {"garbled", "!!" + good.substr(2), server.payload_url(), payload.size()},
      {"not Base64 of a file", test::base64_encode("hello"), server.payload_url(), payload.size()},
  };
  // No main window here: done and total still advance.
  for (const auto& c : cases) {
    server.set_manifest(200, test::manifest_json("1.0.2", "", c.url, c.signature));
    ask("install");
    auto s = settled();
    EXPECT_EQ(s["state"], "error") << c.what;
    EXPECT_NE(s["error"], "") << c.what;
    EXPECT_EQ(s["done"], c.done) << c.what;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Flow, StartupAsksAndLaterKeepsTheOfferForAnInstallWithoutAsking) {
  // Once with a product name and once without; without one, the texts use QEL.
  for (auto name : {std::optional<std::string>("QEL Sketch"), std::optional<std::string>()}) {
    h.reset();
    product = name;
    const std::string word = name.value_or("QEL");
    const size_t downloads = server.payload_requests().size();
    offer("1.0.2", key.sign_base64(installer()), "Notes");
    upd().startup_delay = milliseconds(20);
    app().dialogs().queue_message(false);  // "Later"
    app().app().runtime().spawn(update::startup_update_task(app().app()));
    for (int i = 0; i < 500 && app().dialogs().messages_shown().empty(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    auto s = settled();
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["version"], "1.0.2");
    EXPECT_EQ(s["notes"], "Notes");
    auto shown = app().dialogs().messages_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, word + " update");
    EXPECT_EQ(shown[0].text, word +
                                 " 1.0.2 is ready. You have 1.0.1.\n\nThe update downloads now and its progress shows "
                                 "in the window title and the bottom bar. Then " +
                                 word +
                                 " closes, updates and opens again by itself.\n\nSave your work before you start.");
    EXPECT_EQ(shown[0].icon, fw::MessageBoxSpec::Icon::info);
    ASSERT_TRUE(shown[0].buttons);
    EXPECT_EQ(shown[0].buttons->first, "Update now");
    EXPECT_EQ(shown[0].buttons->second, "Later");
    // Later downloads nothing.
    EXPECT_EQ(server.payload_requests().size(), downloads);

    // The page's install checks again and downloads without a box; a failure only shows in the state.
    server.set_payload("", test::UpdateServer::Length::announced, 404);
    ask("install");
    EXPECT_EQ(settled()["state"], "error");
    EXPECT_EQ(server.payload_requests().size(), downloads + 1);
    EXPECT_EQ(app().dialogs().messages_shown().size(), 1u);
  }
}

TEST_F(Flow, StartupFailureShowsTheWarningBox) {
  server.set_payload("", test::UpdateServer::Length::announced, 404);
  offer("1.0.2", key.sign_base64(installer()));
  upd().startup_delay = milliseconds(20);
  app().dialogs().queue_message(true);  // "Update now"
  auto& w = window();
  app().app().runtime().spawn(update::startup_update_task(app().app()));
  // Waits for two boxes: the offer, accepted, and then the warning about the failed download.
  for (int i = 0; i < 1000 && app().dialogs().messages_shown().size() < 2; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(settled()["state"], "error");
  auto shown = app().dialogs().messages_shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "QEL Sketch update");
  EXPECT_EQ(shown[1].text,
            "The update did not finish. QEL Sketch keeps working as it is. Try again from the update icon in the "
            "bottom bar.\n\n`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(shown[1].icon, fw::MessageBoxSpec::Icon::warning);
  EXPECT_FALSE(shown[1].buttons);
  // The window title is back to the product name after the failure.
  EXPECT_EQ(w.title(), "QEL Sketch");
}

TEST_F(Flow, StartupEndsWithoutACheckWhileAPageTaskRuns) {
  offer("1.0.2", "c2ln");
  upd().startup_delay = milliseconds(20);
  upd().busy.store(true);  // a task of qel_update holds it
  app().app().runtime().spawn(update::startup_update_task(app().app()));
  // The start-up task waits startup_delay, sees busy and ends; 300 ms is well past that delay.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(server.manifest_requests().empty());
  EXPECT_TRUE(app().dialogs().messages_shown().empty());
  EXPECT_TRUE(upd().busy.load());  // left to its holder
}

TEST(TitleNumber, PercentIsCappedAndMebibytesAreBinary) {
  struct Case {
    std::uint64_t received, announced;
    bool percent;
    std::uint64_t value;
  };
  // Percent is received * 100 / announced rounded down and capped at 100: 1999999 of 200000000
  // gives 0, 2000000 gives 1. Without a size the value is whole MiB: 1048575 gives 0, 1048576
  // gives 1, 5000000 gives 4.
  const Case cases[] = {
      {1, 200000000, true, 0},
      {1999999, 200000000, true, 0},
      {2000000, 200000000, true, 1},
      {200000000, 200000000, true, 100},
      {300000000, 200000000, true, 100},
      {~0ull, 3, true, 100},  // no overflow
      {0, 0, false, 0},
      {1048575, 0, false, 0},
      {1048576, 0, false, 1},
      {1000000 * 5ull, 0, false, 4},
  };
  for (const auto& c : cases) {
    auto n = update::title_number(c.received, c.announced);
    EXPECT_EQ(n.percent, c.percent) << c.received << "/" << c.announced;
    EXPECT_EQ(n.value, c.value) << c.received << "/" << c.announced;
  }
}

}  // namespace
