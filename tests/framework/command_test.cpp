/*
 * Tests the command-argument decoders, header reading, the Resolver and OS error text against
 * their exact messages. Each decoder takes a Request that carries a command name and either a JSON
 * or a raw-bytes body, and returns a Result. On failure, that Result's error names the key, the
 * command and what was found in a serde-like wording. The Resolver test shares one Resolver across
 * threads through copies and checks that its callback fires once.
 */
#include <gtest/gtest.h>

#include "framework/command.hpp"

using namespace qel;
using fw::Json;

namespace {

// Builds a Request with a JSON body and leaves its remaining two members value-initialised;
// HeaderText sets headers on its own Request after construction.
fw::Request json_request(std::string command, Json body) {
  return fw::Request{std::move(command), std::move(body), {}, {}};
}

struct DecodeCase {
  const char* body;
  const char* error;  // empty: decodes
};

// A success maps to an empty string, so an EXPECT_EQ against the expected message also fails when
// a decode wrongly succeeds.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

}  // namespace

TEST(ArgumentDecoding, U64MismatchesNameWhatWasFound) {
  // The second body is the largest u64 and must still decode. Floats are refused even when
  // integral (2.0), and 1e20 is printed as a full decimal ending in ".0". A non-object body such
  // as [5] is reported as a missing key, not as a wrong type.
  const DecodeCase cases[] = {
      {R"({"at":5})", ""},
      {R"({"at":18446744073709551615})", ""},
      {R"({"at":"5"})", "invalid args `at` for command `qel_read`: invalid type: string \"5\", expected u64"},
      {R"({})", "invalid args `at` for command `qel_read`: command qel_read missing required key at"},
      {R"({"at":null})", "invalid args `at` for command `qel_read`: invalid type: null, expected u64"},
      {R"({"at":-1})", "invalid args `at` for command `qel_read`: invalid value: integer `-1`, expected u64"},
      {R"({"at":1.5})", "invalid args `at` for command `qel_read`: invalid type: floating point `1.5`, expected u64"},
      {R"({"at":2.0})", "invalid args `at` for command `qel_read`: invalid type: floating point `2.0`, expected u64"},
      {R"({"at":1e20})",
       "invalid args `at` for command `qel_read`: invalid type: floating point `100000000000000000000.0`, expected u64"},
      {R"({"at":true})", "invalid args `at` for command `qel_read`: invalid type: boolean `true`, expected u64"},
      {R"({"at":[1]})", "invalid args `at` for command `qel_read`: invalid type: sequence, expected u64"},
      {R"({"at":{}})", "invalid args `at` for command `qel_read`: invalid type: map, expected u64"},
      {R"([5])", "invalid args `at` for command `qel_read`: command qel_read missing required key at"},
  };
  for (const auto& c : cases) {
    auto req = json_request("qel_read", Json::parse(c.body));
    auto r = fw::arg_u64(req, "at");
    // An empty expected error is spotted by its first byte being the terminator.
    if (*c.error == 0)
      EXPECT_TRUE(r.has_value()) << c.body;
    else
      EXPECT_EQ(error_of(r), c.error) << c.body;
  }
}

TEST(ArgumentDecoding, StringsAndIndexes) {
  // A negative number fails for both arg_index and arg_opt_index with the same "expected usize"
  // text, so being optional does not excuse a present but bad value.
  auto req = json_request("qel_list", Json::parse(R"({"dir":5,"n":-2,"name":"a\"b"})"));
  EXPECT_EQ(error_of(fw::arg_string(req, "dir")),
            "invalid args `dir` for command `qel_list`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(fw::arg_index(req, "n")),
            "invalid args `n` for command `qel_list`: invalid value: integer `-2`, expected usize");
  EXPECT_EQ(error_of(fw::arg_opt_index(req, "n")),
            "invalid args `n` for command `qel_list`: invalid value: integer `-2`, expected usize");
  EXPECT_EQ(fw::arg_opt_string(req, "name").value(), std::optional<std::string>("a\"b"));
  // The raw JSON decodes to a, quote, backslash and newline, and the message shows them escaped
  // again inside quotes.
  auto bad = json_request("qel_list", Json::parse(R"({"dir":"a\"\\\n"})"));
  EXPECT_EQ(error_of(fw::arg_index(bad, "dir")),
            "invalid args `dir` for command `qel_list`: invalid type: string \"a\\\"\\\\\\n\", expected usize");
}

TEST(ArgumentDecoding, OptionalsAreNoneWhenMissingOrNull) {
  // A missing key, a null and a body that is no object all give a successful Result holding an
  // empty optional.
  for (const char* body : {R"({})", R"({"n":null})", R"("text")"}) {
    auto req = json_request("qel_pdf_opened", Json::parse(body));
    auto n = fw::arg_opt_index(req, "n");
    ASSERT_TRUE(n.has_value()) << body;
    EXPECT_FALSE(n->has_value()) << body;
    auto s = fw::arg_opt_string(req, "name");
    ASSERT_TRUE(s.has_value()) << body;
    EXPECT_FALSE(s->has_value()) << body;
  }
  // A present key of the wrong type is still an error for the optional string decoder.
  auto req = json_request("qel_pdf_opened", Json::parse(R"({"n":3,"name":7})"));
  EXPECT_EQ(fw::arg_opt_index(req, "n").value(), std::optional<std::size_t>(3));
  EXPECT_EQ(error_of(fw::arg_opt_string(req, "name")),
            "invalid args `name` for command `qel_pdf_opened`: invalid type: integer `7`, expected a string");
}

TEST(ArgumentDecoding, RawBodyWhereJsonIsExpected) {
  // A Bytes body has no keys at all, so a required key fails with a message that names the bytes
  // payload.
  fw::Request req{"qel_list", fw::Bytes{1, 2, 3}, {}, {}};
  const std::string reason =
      "invalid args `dir` for command `qel_list`: command qel_list expected a value for key dir but the IPC call used "
      "a bytes payload";
  EXPECT_EQ(error_of(fw::arg_string(req, "dir")), reason);
  // Optional keys report it too: a raw body is not "missing".
  EXPECT_FALSE(fw::arg_opt_index(req, "dir").has_value());
}

TEST(HeaderText, ByteRuleAndCase) {
  fw::Request req{"qel_write", fw::Bytes{}, {}, {}};
  // The lookup ignores the case of the header name, and the value comes back untrimmed. In these
  // cases space and tab are kept, while byte 0x7f, a newline and bytes above 0x7f (the UTF-8 é)
  // make the header unreadable. An empty value is still a value.
  req.headers = {{"X-QEL-At", " 42\t"}, {"x-qel-path", "a\x7f"}, {"x-qel-last", "caf\xc3\xa9"}, {"x-qel-n", ""}};
  EXPECT_EQ(fw::read_header_text(req, "x-qel-at"), std::optional<std::string>(" 42\t"));
  EXPECT_EQ(fw::read_header_text(req, "x-qel-path"), std::nullopt);
  EXPECT_EQ(fw::read_header_text(req, "x-qel-last"), std::nullopt);
  EXPECT_EQ(fw::read_header_text(req, "x-qel-n"), std::optional<std::string>(""));
  EXPECT_EQ(fw::read_header_text(req, "x-qel-name"), std::nullopt);
  req.headers = {{"x-qel-at", std::string("4\n2")}};
  EXPECT_EQ(fw::read_header_text(req, "x-qel-at"), std::nullopt);
}

// Eight threads each resolve their own copy, and the later error answer is dropped, so the copies
// share a single answered state.
TEST(Resolver, AnswersExactlyOnceFromAnyThread) {
  std::atomic<int> answers{0};
  fw::Resolver r([&](fw::CommandAnswer a) {
    EXPECT_EQ(a.kind(), fw::CommandAnswer::Kind::json);
    ++answers;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([copy = r] { copy.resolve(fw::CommandAnswer::json(1)); });
  for (auto& t : threads) t.join();
  r.resolve(fw::CommandAnswer::error("late"));
  EXPECT_EQ(answers.load(), 1);
  EXPECT_TRUE(r.answered());
}

TEST(OsErrorText, SystemMessageWithCode) {
  // The system message is followed by the errno in parentheses: 2 for ENOENT and 13 for EACCES on
  // Linux. Both an int and a std::error_code are accepted.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}
