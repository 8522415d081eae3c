#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "support/harness.hpp"

using namespace qel;

// Names are matched whole and case-sensitively; anything else is left to the framework's "not found".
TEST(Dispatcher, ExactNamesOnly) {
  test::Harness h;
  for (const char* name : {"qel_Folder", "qel_folder ", " qel_folder", "qel_fold", "qel_folderx", "", "qel"}) {
    auto a = h.call(name);
    EXPECT_EQ(a.error_text(), fmt::format("Command {} not found", name)) << '"' << name << '"';
  }
  EXPECT_EQ(h.call("qel_folder").kind(), fw::CommandAnswer::Kind::json);
}

// The first argument that fails to decode answers, and the body does not run.
TEST(Dispatcher, ArgumentErrorsBeforeTheBody) {
  test::Harness h;
  EXPECT_EQ(h.call("qel_read", {{"path", "a.txt"}, {"at", "5"}, {"len", 1}}).error_text(),
            "invalid args `at` for command `qel_read`: invalid type: string \"5\", expected u64");
  EXPECT_EQ(h.call("qel_read", {{"path", "a.txt"}, {"len", 1}}).error_text(),
            "invalid args `at` for command `qel_read`: command qel_read missing required key at");
  EXPECT_EQ(h.call_raw("qel_list", test::bytes_of("x")).error_text(),
            "invalid args `dir` for command `qel_list`: command qel_list expected a value for key dir but the IPC "
            "call used a bytes payload");
  EXPECT_EQ(h.call("qel_write", {{"x", 1}}).error_text(), "raw body expected");
  EXPECT_EQ(h.call("qel_pdf_opened", {{"n", -1}}).error_text(),
            "invalid args `n` for command `qel_pdf_opened`: invalid value: integer `-1`, expected usize");
}

// `qel_pdf_opened` with {} or {"n": null} is the same call as {"n": 0}.
TEST(Dispatcher, MissingOrNullIndexIsZero) {
  test::TempDir dir;
  test::write_file(dir.path() / "a.pdf", "%PDF-1.7\n");
  test::Harness::Options opts;
  opts.args = {(dir.path() / "a.pdf").string()};
  test::Harness h(opts);
  auto zero = h.call("qel_pdf_opened", {{"n", 0}});
  ASSERT_EQ(zero.kind(), fw::CommandAnswer::Kind::json);
  EXPECT_FALSE(zero.value().is_null());
  EXPECT_EQ(h.call("qel_pdf_opened").value(), zero.value());
  EXPECT_EQ(h.call("qel_pdf_opened", {{"n", nullptr}}).value(), zero.value());
}

// Asynchronous commands are accepted at once and answered independently, also from many callers at a time.
TEST(Dispatcher, AsynchronousCallsAnswerIndependently) {
  test::Harness h;
  std::vector<std::thread> callers;
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] { answers[i] = h.call("qel_ifc_split", {{"path", "missing.ifc"}}).error_text(); });
  for (auto& t : callers) t.join();
  for (const auto& a : answers) {
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, "<no answer>");
  }
}
