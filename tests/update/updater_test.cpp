// The updater against a loopback endpoint: the filled endpoint, the address rule, the manifest and the download.
#include "framework/updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "framework/updater/fetch.hpp"
#include "framework/updater/process.hpp"
#include "support/harness.hpp"
#include "update/update_server.hpp"

namespace {

using namespace qel;
namespace fs = std::filesystem;

fw::SemVer version(const char* text) { return *fw::SemVer::parse(text); }

fw::UpdaterSettings settings_for(std::string endpoint) { return {{std::move(endpoint)}, "cHVia2V5", "passive"}; }

TEST(Updater, EndpointIsFilledInPlainAndEncodedForm) {
  auto u = fw::Updater::create(
      settings_for("https://example.com/api/{{target}}-sketch/%7B%7Barch%7D%7D/{{current_version}}?v={{arch}}"),
      version("1.0.1-beta.2"));
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->endpoints().at(0).href(), "https://example.com/api/linux-sketch/x86_64/1.0.1-beta.2?v=x86_64");
}

TEST(Updater, OnlyHttpsOrHttpToALoopbackAddressIsUsed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/u", true},
      {"http://127.0.0.1:8080/u", true},
      {"http://127.200.3.4/u", true},
      {"http://[::1]:9/u", true},
      {"http://0x7f.1/u", true},  // the parser normalises it to 127.0.0.1
      {"http://localhost/u", false},
      {"http://example.com/u", false},
      {"http://127.0.0.1.example.com/u", false},
      {"http://128.0.0.1/u", false},
      {"http://[::2]/u", false},
      {"ftp://127.0.0.1/u", false},
      {"file:///tmp/u", false},
  };
  for (const auto& c : cases) {
    auto u = fw::Updater::create(settings_for(c.url), version("1.0.1"));
    EXPECT_EQ(u.has_value(), c.allowed) << c.url;
  }
}

TEST(Updater, SettingsThatCannotWork) {
  EXPECT_FALSE(fw::Updater::create({{}, "k", "passive"}, version("1.0.1")));
  EXPECT_FALSE(fw::Updater::create({{"https://e.com/u"}, "", "passive"}, version("1.0.1")));
  EXPECT_FALSE(fw::Updater::create({{"https://e.com/u"}, "k", "loud"}, version("1.0.1")));
  EXPECT_FALSE(fw::Updater::create({{"not a url"}, "k", "passive"}, version("1.0.1")));
}

TEST(Manifest, OffersOnlyAGreaterVersion) {
  const std::string platforms = R"("platforms":{"linux-x86_64":{"url":"https://e.com/u.bin","signature":"c2ln"},
                                 "windows-x86_64":{"url":"https://e.com/w.exe","signature":"d"}})";
  struct Case {
    std::string body;
    const char* current;
    std::optional<std::string> offered;  // none: no update
  };
  const Case cases[] = {
      {R"({"version":"1.0.2","notes":"Fixes",)" + platforms + "}", "1.0.1", "1.0.2"},
      {R"({"version":"v1.1.0",)" + platforms + "}", "1.0.1", "1.1.0"},
      {R"({"version":"1.0.1",)" + platforms + "}", "1.0.1", std::nullopt},
      {R"({"version":"1.0.1+build.7",)" + platforms + "}", "1.0.1", std::nullopt},
      {R"({"version":"1.0.0",)" + platforms + "}", "1.0.1", std::nullopt},
      {R"({"version":"1.0.2-rc.1",)" + platforms + "}", "1.0.1", "1.0.2-rc.1"},
      {R"({"version":"1.0.1-rc.1",)" + platforms + "}", "1.0.1", std::nullopt},
      {R"({"version":"1.0.1",)" + platforms + "}", "1.0.1-rc.2", "1.0.1"},
      {R"({"version":"1.0.1-rc.10",)" + platforms + "}", "1.0.1-rc.9", "1.0.1-rc.10"},
      {R"({"version":"1.0.2","url":"https://e.com/flat.bin","signature":"c2ln"})", "1.0.1", "1.0.2"},
  };
  for (const auto& c : cases) {
    auto r = fw::read_manifest(c.body, version(c.current), "linux-x86_64");
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.offered.has_value()) << c.body;
    if (c.offered) {
      EXPECT_EQ((*r)->version, *c.offered);
    }
  }
  auto full =
      fw::read_manifest(R"({"version":"1.0.2","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",)" + platforms + "}",
                        version("1.0.1"), "linux-x86_64");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->notes, "Fixes");
  EXPECT_EQ((*full)->url, "https://e.com/u.bin");
  EXPECT_EQ((*full)->signature, "c2ln");
  auto flat = fw::read_manifest(R"({"version":"1.0.2","url":"https://e.com/f","signature":"s"})", version("1.0.1"),
                                "linux-x86_64");
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->notes, std::nullopt);
}

TEST(Manifest, UnreadableAnswersFail) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"notes":"no version","url":"https://e.com/u","signature":"s"})",
      R"({"version":"1.0","url":"https://e.com/u","signature":"s"})",
      R"({"version":2,"url":"https://e.com/u","signature":"s"})",
      R"({"version":"1.0.2","signature":"s"})",
      R"({"version":"1.0.2","url":"https://e.com/u"})",
      R"({"version":"1.0.2","url":"https://e.com/u","signature":7})",
      R"({"version":"1.0.2","url":"no url","signature":"s"})",
      R"({"version":"1.0.2","notes":5,"url":"https://e.com/u","signature":"s"})",
      R"({"version":"1.0.2","platforms":{"windows-x86_64":{"url":"https://e.com/u","signature":"s"}}})",
      R"({"version":"1.0.2","platforms":[]})",
      R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://e.com/u"}}})",
  };
  for (const char* body : cases) EXPECT_FALSE(fw::read_manifest(body, version("1.0.1"), "linux-x86_64")) << body;
}

struct Loopback : ::testing::Test {
  test::UpdateServer server;
  fw::Updater updater() {
    auto u = fw::Updater::create(settings_for(server.endpoint_template()), version("1.0.1"));
    if (!u) throw std::runtime_error(u.error());
    return std::move(*u);
  }
  fw::UpdateOffer offer() { return {"1.0.2", std::nullopt, std::nullopt, server.payload_url(), "sig"}; }
};

TEST_F(Loopback, CheckAsksTheFilledEndpoint) {
  server.set_manifest(204, "");
  auto none = updater().check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_EQ(server.manifest_requests().size(), 1u);
  EXPECT_EQ(server.manifest_requests()[0].path, "/update/linux/x86_64/1.0.1");

  server.set_manifest(200, test::manifest_json("1.0.2", "Notes", server.payload_url(), "c2ln"));
  auto offered = updater().check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "1.0.2");

  server.set_manifest(500, "{}");
  EXPECT_FALSE(updater().check());
  server.set_manifest(200, "<html>");
  EXPECT_FALSE(updater().check());
}

TEST_F(Loopback, DownloadReportsEveryPieceWithTheAnnouncedSize) {
  const std::string payload(300000, 'p');
  for (auto length : {test::UpdateServer::Length::announced, test::UpdateServer::Length::none}) {
    server.set_payload(payload, length, 200, 10000);
    std::uint64_t sum = 0;
    int pieces = 0, finishes = 0, finished_at_pieces = -1;
    std::vector<std::optional<std::uint64_t>> announced;
    fw::DownloadHandlers h;
    h.on_piece = [&](std::size_t n, std::optional<std::uint64_t> a) {
      sum += n;
      ++pieces;
      announced.push_back(a);
    };
    h.on_finish = [&] {
      ++finishes;
      finished_at_pieces = pieces;
    };
    auto body = updater().download(offer(), h);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(std::string(body->begin(), body->end()), payload);
    EXPECT_EQ(sum, payload.size());
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(finished_at_pieces, pieces);
    auto expected =
        length == test::UpdateServer::Length::announced ? std::optional<std::uint64_t>(payload.size()) : std::nullopt;
    for (auto a : announced) EXPECT_EQ(a, expected);
  }
  for (const auto& seen : server.payload_requests()) EXPECT_EQ(seen.accept, "application/octet-stream");
}

TEST_F(Loopback, DownloadStatusOutsideSuccessIsAnError) {
  struct Case {
    int status;
    const char* error;
  };
  const Case cases[] = {
      {404, "`Download request failed with status: 404 Not Found`"},
      {500, "`Download request failed with status: 500 Internal Server Error`"},
      {304, "`Download request failed with status: 304 Not Modified`"},
  };
  for (const auto& c : cases) {
    server.set_payload("x", test::UpdateServer::Length::announced, c.status);
    bool finished = false;
    fw::DownloadHandlers h;
    h.on_finish = [&] { finished = true; };
    auto body = updater().download(offer(), h);
    ASSERT_FALSE(body) << c.status;
    EXPECT_EQ(body.error(), c.error);
    EXPECT_FALSE(finished);
  }
}

TEST_F(Loopback, DownloadFromAnAddressThatIsNotHttpsIsRefused) {
  auto o = offer();
  o.url = "http://example.com/payload";
  auto body = updater().download(o, {});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "the update address http://example.com/payload is not https");
}

TEST(ContentLength, OnlyAnUnsignedDecimalNumber) {
  EXPECT_EQ(fw::updater_http::parse_content_length("200000000"), 200000000u);
  EXPECT_EQ(fw::updater_http::parse_content_length("0"), 0u);
  for (const char* bad : {"", "-1", "+5", "12a", "0x10", "99999999999999999999"})
    EXPECT_EQ(fw::updater_http::parse_content_length(bad), std::nullopt) << bad;
}

// A script that records its arguments, its session and whether a descriptor of ours reached it.
std::string recorder(const fs::path& out, int fd) {
  return "#!/bin/sh\n"
         "read -r stat < /proc/$$/stat\n"
         "set -- \"$@\" \"$(echo \"$stat\" | cut -d' ' -f6)\" \"$$\"\n"
         "if [ -e /proc/$$/fd/" +
         std::to_string(fd) +
         " ]; then leak=yes; else leak=no; fi\n"
         "echo \"$* $leak\" > '" +
         out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n";
}

std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 400 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(p) ? test::read_file(p) : "<not written>";
}

TEST(Installer, StagedPrivatelyAndStartedDetachedWithoutOurDescriptors) {
  test::TempDir dir;
  fs::path out = dir.path() / "ran";
  // A descriptor without close-on-exec, as a library might leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  std::string script = recorder(out, leaked);
  auto staged = fw::stage_installer({reinterpret_cast<const std::uint8_t*>(script.data()), script.size()});
  ASSERT_TRUE(staged) << staged.error();
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(staged->parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(staged->c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0700u);
  EXPECT_EQ(test::read_file(*staged), script);

  const std::vector<std::string> args = {"--passive"};
  auto pid = fw::spawn_detached(*staged, args);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  ::waitpid(*pid, nullptr, 0);
  // Arguments, then its session id and its pid (equal: it leads its own session), then whether our fd leaked.
  std::string pid_text = std::to_string(*pid);
  EXPECT_EQ(wait_for_file(out), "--passive " + pid_text + " " + pid_text + " no\n");
  fs::remove_all(staged->parent_path());
}

TEST(Installer, AProgramThatCannotStartIsAnError) {
  test::TempDir dir;
  test::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  EXPECT_FALSE(fw::spawn_detached(dir.path() / "not-executable", {}));
  EXPECT_FALSE(fw::spawn_detached(dir.path() / "missing", {}));
  // Bytes that are no program at all.
  std::string junk = "\x01\x02 not a program";
  auto staged = fw::stage_installer({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()});
  ASSERT_TRUE(staged);
  EXPECT_FALSE(fw::spawn_detached(*staged, {}));
  fs::remove_all(staged->parent_path());
}

}  // namespace
