/*
 * Tests the app core: the type-keyed state registry, the order of the gates an invoke call passes,
 * and which addresses count as the local asset origin. The gate tests use the test harness with
 * access checks on. Calls go in through call_from or as InvokeCall values built by hand, and each
 * answer comes back through the reply callback.
 */
#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/harness.hpp"

using namespace qel;

namespace {
struct Counter {
  int n = 0;
};
}  // namespace

// find is keyed by the exact type, so an unregistered type gives null; managing the same type
// twice ends the process with the message the death test checks.
TEST(StateRegistry, ReachedByTypeAndRegisteredOnce) {
  fw::StateRegistry reg;
  reg.manage(std::make_shared<Counter>(Counter{7}));
  ASSERT_NE(reg.find<Counter>(), nullptr);
  EXPECT_EQ(reg.find<Counter>()->n, 7);
  EXPECT_EQ(reg.find<int>(), nullptr);
  EXPECT_DEATH(reg.manage(std::make_shared<Counter>()), "state registered twice");
}

// The gates in order: invoke key, sending frame, access table, then the handler.
TEST(InvokeGates, KeyFrameAccessThenHandler) {
  test::Harness::Options opts;
  opts.check_access = true;
  test::Harness h(opts);
  // A granted source; each variant below changes one field and must be refused at the access
  // table.
  const fw::CallSource maker{"https://velmorworks.com/app?x=1#y", true, "main", "main"};

  testing::internal::CaptureStderr();
  // A wrong key drops the call with no answer and logs a line, but neither the app's key nor the
  // key that was sent may appear in that line.
  auto dropped = h.call_from(maker, "qel_list", {{"dir", ""}}, "0000");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(dropped.has_value());
  EXPECT_NE(err.find("invoke key"), std::string::npos);
  EXPECT_EQ(err.find(h.app().invoke_key()), std::string::npos) << "the key must not be logged";
  EXPECT_EQ(err.find("0000"), std::string::npos) << "the sent key must not be logged";

  auto sub = maker;
  // Refused in turn: a sub-frame of the granted page, another origin, another window, the local
  // origin for qel_folder, a name differing only in case, and a command the page holds no grant
  // for.
  sub.main_frame = false;
  EXPECT_EQ(h.call_from(sub, "qel_list", {{"dir", ""}})->error_text(), "Command qel_list not allowed by ACL");

  auto other = maker;
  other.url = "https://other.test/";
  EXPECT_EQ(h.call_from(other, "qel_list", {{"dir", ""}})->error_text(), "Command qel_list not allowed by ACL");

  auto window = maker;
  window.window_label = "second";
  EXPECT_EQ(h.call_from(window, "qel_list", {{"dir", ""}})->error_text(), "Command qel_list not allowed by ACL");

  auto local = maker;
  local.url = "qel://localhost/index.html";
  EXPECT_EQ(h.call_from(local, "qel_folder")->error_text(), "Command qel_folder not allowed by ACL");

  EXPECT_EQ(h.call_from(maker, "qel_lisT")->error_text(), "Command qel_lisT not allowed by ACL");
  EXPECT_EQ(h.call_from(maker, "qel_pdf_folder_pics", {{"n", 0}})->error_text(),
            "Command qel_pdf_folder_pics not allowed by ACL");

  // A granted page gets past the access table to the handler.
  auto www = maker;
  // The www subdomain is granted too; past the table the handler may answer anything except the
  // refusal text.
  www.url = "https://www.velmorworks.com/";
  for (const auto& src : {maker, www}) {
    auto a = h.call_from(src, "qel_folder");
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(a->error_text(), "Command qel_folder not allowed by ACL") << src.url;
  }
}

// The body and the headers are read only for a call that passed the gates, so a page without a grant costs no
// parsing; a failed read is the call's answer, the access refusal still comes first.
TEST(InvokeGates, BodyReadOnlyAfterTheGates) {
  test::Harness::Options opts;
  opts.check_access = true;
  test::Harness h(opts);
  const fw::CallSource maker{"https://velmorworks.com/", true, "main", "main"};
  auto other = maker;
  other.url = "https://other.test/";
  // Counts read_body calls, so the test can see whether a refused call parsed anything.
  int reads = 0;
  auto send = [&](const fw::CallSource& source, const std::string& name, Status read) {
    fw::InvokeCall c;
    c.command = name;
    c.invoke_key = h.app().invoke_key();
    c.source = source;
    c.read_body = [&reads, read](fw::Request& req) -> Status {
      ++reads;
      req.body = fw::Json{{"dir", ""}};
      return read;
    };
    // Refusals and the synchronous qel_list answer before invoke returns.
    auto answer = fw::CommandAnswer::error("<no answer>");
    c.reply = [&answer](fw::CommandAnswer a) { answer = std::move(a); };
    h.app().invoke(std::move(c));
    return answer;
  };

  // Refusals come before the read: the failing reader on an ungranted origin, and the one for an
  // ungranted command, are never called, so reads stays 0.
  EXPECT_EQ(send(other, "qel_list", fail("too many headers")).error_text(), "Command qel_list not allowed by ACL");
  EXPECT_EQ(send(maker, "qel_pdf_folder_pics", {}).error_text(), "Command qel_pdf_folder_pics not allowed by ACL");
  EXPECT_EQ(reads, 0);
  // A granted call whose read fails answers with the read's error text instead of running the
  // handler.
  EXPECT_EQ(send(maker, "qel_list", fail("too many headers")).error_text(), "too many headers");
  auto served = send(maker, "qel_list", {});
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(served.kind(), fw::CommandAnswer::Kind::json) << served.error_text();
  EXPECT_TRUE(served.value().is_array()) << "the body that was read is the one the command got";
}

// A raw body (an upload's piece) is read and its call handled on the blocking pool, never on the thread that
// delivered it, one call after the other in the order they came: the pieces of one target keep their order.
TEST(InvokeGates, BodiesInOrderOffTheDeliveringThread) {
  test::Harness::Options opts;
  opts.check_access = true;
  test::Harness h(opts);
  const fw::CallSource maker{"https://velmorworks.com/", true, "main", "main"};
  // Forty ordered-body calls are sent from this thread. Each reader records the most readers seen
  // running at once, whether it ran on this thread, and its own index.
  constexpr int n = 40;
  const auto delivering = std::this_thread::get_id();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0}, answered{0}, on_delivering{0};
  std::promise<void> all;
  for (int i = 0; i < n; ++i) {
    fw::InvokeCall c;
    c.command = "qel_list";
    c.invoke_key = h.app().invoke_key();
    c.source = maker;
    c.body_in_order = true;
    c.read_body = [&, i](fw::Request& req) -> Status {
      int now = ++inside;
      // Raises most to now: a failed compare-exchange reloads m, and the loop stops once most
      // already holds now or more.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      if (std::this_thread::get_id() == delivering) ++on_delivering;
      // The sleep keeps each reader running long enough that a second reader would overlap it if
      // calls ran in parallel.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      --inside;
      req.body = fw::Json{{"dir", ""}};
      return {};
    };
    c.reply = [&](fw::CommandAnswer a) {
      EXPECT_EQ(a.kind(), fw::CommandAnswer::Kind::json) << a.error_text();
      if (++answered == n) all.set_value();
    };
    h.app().invoke(std::move(c));
  }
  // The last reply fulfils the promise; the 20 s wait keeps a stalled call from hanging the test.
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most.load(), 1) << "one body at a time";
  EXPECT_EQ(on_delivering.load(), 0);
}

// Only the qel scheme with host localhost, in any letter case, is local; a longer host, another
// scheme, or a single slash after the colon is not.
TEST(LocalOrigin, OnlyTheAssetProtocol) {
  EXPECT_TRUE(fw::App::is_local_url("qel://localhost"));
  EXPECT_TRUE(fw::App::is_local_url("qel://localhost/a/b?c"));
  EXPECT_TRUE(fw::App::is_local_url("QEL://LOCALHOST/"));
  EXPECT_FALSE(fw::App::is_local_url("qel://localhost.evil/"));
  EXPECT_FALSE(fw::App::is_local_url("https://localhost/"));
  EXPECT_FALSE(fw::App::is_local_url("qel:/localhost"));
}
