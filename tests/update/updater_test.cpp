// The updater against a loopback endpoint: the filled endpoint, the address rule, the manifest and the download.
#include "framework/updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

#include "framework/open_files.hpp"
#include "framework/updater/fetch.hpp"
#include "framework/updater/process.hpp"
#include "framework/updater/stage.hpp"
#include "support/failing_locks.hpp"
#include "support/harness.hpp"
#include "update/update_server.hpp"

namespace {

using namespace qel;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

fw::SemVer version(const char* text) { return *fw::SemVer::parse(text); }

// A public-key file in the configured form: "Ed", the key id, the key.
std::string pubkey_setting(const std::string& algorithm = "Ed", size_t key_bytes = 32) {
  std::string raw = algorithm + std::string(8, '\x11') + std::string(key_bytes, '\x22');
  return test::base64_encode("untrusted comment: minisign public key\n" + test::base64_encode(raw) + "\n");
}

fw::UpdaterSettings settings_for(std::string endpoint) { return {{std::move(endpoint)}, pubkey_setting(), "passive"}; }

const fs::path no_stage = "/nonexistent/stage";
// A user that is not this one, to own a folder as (when the tests run as root).
constexpr uid_t other_uid = 65534;

TEST(Updater, EndpointIsFilledInPlainAndEncodedForm) {
  auto u = fw::Updater::create(
      settings_for("https://example.com/api/{{target}}-sketch/%7B%7Barch%7D%7D/{{current_version}}?v={{arch}}"),
      version("1.0.1-beta.2"), no_stage);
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
    auto u = fw::Updater::create(settings_for(c.url), version("1.0.1"), no_stage);
    EXPECT_EQ(u.has_value(), c.allowed) << c.url;
  }
}

TEST(Updater, SettingsThatCannotWork) {
  const std::string k = pubkey_setting();
  ASSERT_TRUE(fw::Updater::create({{"https://e.com/u"}, k, "passive"}, version("1.0.1"), no_stage));
  ASSERT_TRUE(fw::Updater::create({{"https://e.com/u"}, k + "\n", "passive"}, version("1.0.1"), no_stage));
  EXPECT_FALSE(fw::Updater::create({{}, k, "passive"}, version("1.0.1"), no_stage));
  EXPECT_FALSE(fw::Updater::create({{"https://e.com/u"}, "", "passive"}, version("1.0.1"), no_stage));
  EXPECT_FALSE(fw::Updater::create({{"https://e.com/u"}, k, "loud"}, version("1.0.1"), no_stage));
  EXPECT_FALSE(fw::Updater::create({{"not a url"}, k, "passive"}, version("1.0.1"), no_stage));
  // A key that does not decode is found when the updater is built, not after a download.
  for (const std::string& bad : {std::string("k"), std::string("cHVia2V5"), pubkey_setting("ED"),
                                 pubkey_setting("Ed", 31), test::base64_encode("untrusted comment: x\n")}) {
    auto u = fw::Updater::create({{"https://e.com/u"}, bad, "passive"}, version("1.0.1"), no_stage);
    ASSERT_FALSE(u) << bad;
    EXPECT_TRUE(u.error().starts_with("the update public key cannot be used: invalid public key")) << u.error();
  }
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
      {R"({"version":"1.0.2","url":"http://127.0.0.1:9/u.bin","signature":"c2ln"})", "1.0.1", "1.0.2"},
      // Not offered, so its address does not matter.
      {R"({"version":"1.0.0","url":"http://example.com/u.bin","signature":"c2ln"})", "1.0.1", std::nullopt},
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
      // Offered, but the download would be refused.
      R"({"version":"1.0.2","url":"http://example.com/u","signature":"s"})",
      R"({"version":"1.0.2","url":"file:///tmp/u","signature":"s"})",
  };
  for (const char* body : cases) EXPECT_FALSE(fw::read_manifest(body, version("1.0.1"), "linux-x86_64")) << body;
}

// The stage folders in `root`.
std::vector<fs::path> stages_in(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

struct Loopback : ::testing::Test {
  test::UpdateServer server;
  test::TempDir dir;
  fs::path stage_root = dir.path() / "cache" / "com.example.app";
  fw::UpdateLimits limits;
  fw::Updater updater() {
    auto u = fw::Updater::create(settings_for(server.endpoint_template()), version("1.0.1"), stage_root);
    if (!u) throw std::runtime_error(u.error());
    u->set_limits(limits);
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
    auto staged = updater().download(offer(), h);
    ASSERT_TRUE(staged) << staged.error();
    // Streamed into a private folder of its own in the stage root, made for this download.
    EXPECT_EQ(staged->folder().parent_path(), stage_root);
    EXPECT_TRUE(staged->folder().filename().string().starts_with("update-")) << staged->folder();
    struct stat folder {
    }, file{};
    ASSERT_EQ(::lstat(staged->folder().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(staged->program().c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0700u);
    EXPECT_EQ(staged->size(), payload.size());
    EXPECT_EQ(test::read_file(staged->program()), payload);
    EXPECT_EQ(sum, payload.size());
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(finished_at_pieces, pieces);
    auto expected =
        length == test::UpdateServer::Length::announced ? std::optional<std::uint64_t>(payload.size()) : std::nullopt;
    for (auto a : announced) EXPECT_EQ(a, expected);
    // An installer that never ran leaves nothing behind.
    fs::path folder_path = staged->folder();
    staged = fail("dropped");
    EXPECT_FALSE(fs::exists(folder_path));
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
  EXPECT_TRUE(stages_in(stage_root).empty());
}

TEST_F(Loopback, AManifestBeyondItsBoundReadsAsABrokenOne) {
  limits.manifest_bytes = 64 * 1024;  // the bound scaled down, the same rule
  const std::string manifest = test::manifest_json("1.0.2", "", server.payload_url(), "c2ln");
  for (auto length : {test::UpdateServer::Length::announced, test::UpdateServer::Length::none}) {
    // Just within the bound: read.
    std::string padded = manifest;
    padded.insert(padded.size() - 1,
                  std::string(R"(,"pad":")") + std::string(limits.manifest_bytes - manifest.size() - 9, 'x') + "\"");
    ASSERT_EQ(padded.size(), limits.manifest_bytes);
    server.set_manifest(200, padded, length);
    auto within = updater().check();
    ASSERT_TRUE(within) << within.error();
    EXPECT_TRUE(*within);
    // One byte more, and far more: the check stops reading and fails as for an unreadable answer.
    for (size_t extra : {size_t(1), size_t(8) << 20}) {
      std::string large = padded;
      large.insert(large.size() - 2, std::string(extra, 'y'));
      server.set_manifest(200, large, length);
      auto r = updater().check();
      ASSERT_FALSE(r) << extra;
      EXPECT_EQ(r.error(), "the update answer cannot be read: it is larger than 64 KiB") << extra;
    }
  }
}

TEST_F(Loopback, ADownloadBeyondItsBoundStopsAndLeavesNothing) {
  limits.download_bytes = 1 << 20;  // the bound scaled down, the same rule
  for (auto length : {test::UpdateServer::Length::announced, test::UpdateServer::Length::none}) {
    server.set_payload(std::string((1 << 20) + 1, 'p'), length, 200, 64 * 1024);
    std::uint64_t received = 0;
    fw::DownloadHandlers h;
    h.on_piece = [&](std::size_t n, std::optional<std::uint64_t>) { received += n; };
    auto staged = updater().download(offer(), h);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "the update download failed: the update is larger than 1 MiB");
    EXPECT_LE(received, limits.download_bytes);
    EXPECT_TRUE(stages_in(stage_root).empty());
  }
  server.set_payload(std::string(1 << 20, 'p'));
  {
    auto exact = updater().download(offer(), {});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), 1u << 20);
  }

  // The bound of the build: an answer announcing more than 4 GiB is refused before its body is stored.
  limits = fw::UpdateLimits{};
  server.set_payload_claim((4ull << 30) + 1);
  bool piece_seen = false;
  fw::DownloadHandlers h;
  h.on_piece = [&](std::size_t, std::optional<std::uint64_t>) { piece_seen = true; };
  auto claimed = updater().download(offer(), h);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "the update download failed: the update is larger than 4 GiB");
  EXPECT_FALSE(piece_seen);
  EXPECT_TRUE(stages_in(stage_root).empty());
}

TEST_F(Loopback, ATricklingAnswerEndsAtItsLimitWithTheClientsText) {
  // The limits scaled down: 300 ms for the check, 1 KiB/s over 1 s for the download.
  limits.check_time = milliseconds(300);
  limits.download_speed_window = std::chrono::seconds(1);
  server.set_manifest(200, test::manifest_json("1.0.2", std::string(20000, 'n'), server.payload_url(), "c2ln"));
  server.set_payload(std::string(20000, 'p'));
  server.set_trickle(100, milliseconds(200));  // 500 bytes a second

  auto start = std::chrono::steady_clock::now();
  auto checked = updater().check();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("Operation timed out after ")) << checked.error();
  EXPECT_GE(took, milliseconds(250));  // the client keeps its own, coarser clock
  EXPECT_LT(took, std::chrono::seconds(20));

  start = std::chrono::steady_clock::now();
  auto staged = updater().download(offer(), {});
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().starts_with("the update download failed: Operation too slow. Less than 1024 bytes/sec"))
      << staged.error();
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(stages_in(stage_root).empty());

  // Fast enough, the same limits let it through.
  server.set_trickle(0, milliseconds(0));
  EXPECT_TRUE(updater().download(offer(), {}));
}

TEST_F(Loopback, TheCheckTimeBoundsAllEndpointsTogether) {
  // Three endpoints that trickle: one limit for the check, not one for each request.
  limits.check_time = std::chrono::seconds(1);
  server.set_manifest(200, test::manifest_json("1.0.2", std::string(20000, 'n'), server.payload_url(), "c2ln"));
  server.set_trickle(100, milliseconds(200));
  const std::string e = server.endpoint_template();
  auto u = fw::Updater::create({{e, e, e}, pubkey_setting(), "passive"}, version("1.0.1"), stage_root);
  ASSERT_TRUE(u) << u.error();
  u->set_limits(limits);
  auto start = std::chrono::steady_clock::now();
  auto checked = u->check();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("Operation timed out after ")) << checked.error();
  EXPECT_LT(took, limits.check_time * 2);  // one limit for each would be three
}

TEST_F(Loopback, AFailureAnswersBodyIsNotReadSoTheNextEndpointHasTheTime) {
  // The first endpoint fails with a body that would take 40 s to arrive; the second one answers.
  test::UpdateServer failing;
  failing.set_manifest(500, std::string(20000, 'e'));
  failing.set_trickle(100, milliseconds(200));
  server.set_manifest(200, test::manifest_json("1.0.2", "", server.payload_url(), "c2ln"));
  limits.check_time = std::chrono::seconds(10);
  auto u = fw::Updater::create({{failing.endpoint_template(), server.endpoint_template()}, pubkey_setting(), "passive"},
                               version("1.0.1"), stage_root);
  ASSERT_TRUE(u) << u.error();
  u->set_limits(limits);
  auto start = std::chrono::steady_clock::now();
  auto offered = u->check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version, "1.0.2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.check_time / 2);
  EXPECT_EQ(failing.manifest_requests().size(), 1u);
}

TEST_F(Loopback, DownloadFromAnAddressThatIsNotHttpsIsRefused) {
  auto o = offer();
  o.url = "http://example.com/payload";
  auto body = updater().download(o, {});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "the update address http://example.com/payload is not https");
}

TEST_F(Loopback, ARedirectMayNotLeaveHttps) {
  // The loopback address may be http; where it redirects to may not.
  server.set_payload("p");
  auto o = offer();
  o.url = server.base() + "/moved";
  auto staged = updater().download(o, {});
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().starts_with("the update download failed: Protocol \"http\" not supported"))
      << staged.error();
  EXPECT_TRUE(server.payload_requests().empty());
  EXPECT_TRUE(stages_in(stage_root).empty());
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

fw::StagedInstaller stage(const fs::path& root, const std::string& bytes) {
  auto staged = fw::StagedInstaller::create(root);
  if (!staged) throw std::runtime_error(staged.error());
  if (auto s = staged->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); !s)
    throw std::runtime_error(s.error());
  if (auto s = staged->close(); !s) throw std::runtime_error(s.error());
  return std::move(*staged);
}

TEST(Installer, StagedPrivatelyAndStartedDetachedWithoutOurDescriptors) {
  test::TempDir dir;
  fs::path out = dir.path() / "ran";
  // A descriptor without close-on-exec, as a library might leave one (above those the installer is given).
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(null_fd, F_DUPFD, 20);
  ::close(null_fd);
  ASSERT_GE(leaked, 20);
  std::string script = recorder(out, leaked);
  // Neither the cache folder nor the application's folder in it exists yet.
  const fs::path root = dir.path() / "cache" / "com.example.app";
  auto staged = stage(root, script);
  struct stat folder {
  }, file{}, made{};
  ASSERT_EQ(::lstat(staged.folder().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(staged.program().c_str(), &file), 0);
  ASSERT_EQ(::lstat(root.c_str(), &made), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0700u);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_EQ(test::read_file(staged.program()), script);

  const std::vector<std::string> args = {"--passive"};
  auto pid = staged.start(args);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  ::waitpid(*pid, nullptr, 0);
  // Arguments, then its session id and its pid (equal: it leads its own session), then whether our fd leaked.
  std::string pid_text = std::to_string(*pid);
  EXPECT_EQ(wait_for_file(out), "--passive " + pid_text + " " + pid_text + " no\n");
}

TEST(Installer, EachStageIsANewFolderAndALinkIsNeverFollowed) {
  test::TempDir dir;
  const fs::path root = dir.path() / "app";
  auto a = stage(root, "a");
  auto b = stage(root, "b");
  EXPECT_NE(a.folder(), b.folder());
  EXPECT_EQ(test::read_file(a.program()), "a");

  // A link where the stage root belongs: refused, and nothing is written where it points.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, dir.path() / "linked");
  auto linked = fw::StagedInstaller::create(dir.path() / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "the installer cannot be stored in " + (dir.path() / "linked").string() +
                                ": Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Installer, TheUsersCacheFolderMayBeALinkToAFolder) {
  test::TempDir dir;
  const fs::path target = dir.path() / "disk" / "cache";
  fs::create_directories(target);
  fs::create_symlink(target, dir.path() / "cache");
  auto staged = stage(dir.path() / "cache" / "app", "a");
  EXPECT_EQ(test::read_file(target / "app" / staged.folder().filename() / "installer"), "a");
  // A link to something that is not a folder is still refused.
  test::write_file(dir.path() / "file", "f");
  fs::create_symlink(dir.path() / "file", dir.path() / "filelink");
  EXPECT_FALSE(fw::StagedInstaller::create(dir.path() / "filelink" / "app"));
}

TEST(Installer, StageFoldersOfEarlierUpdatesGoAndNothingElse) {
  test::TempDir dir;
  const fs::path root = dir.path() / "app", outside = dir.path() / "outside";
  fs::create_directories(root / "update-old1" / "nested");
  test::write_file(root / "update-old1" / "installer", "#!/bin/sh\n");
  fs::create_directories(outside);
  test::write_file(outside / "keep", "k");
  fs::create_symlink(outside, root / "update-link");
  fs::create_directories(root / "other");
  test::write_file(root / "notes", "n");

  fw::remove_stale_stages(root);
  EXPECT_FALSE(fs::exists(root / "update-old1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "update-link")));
  EXPECT_EQ(test::read_file(outside / "keep"), "k");  // the link went, not what it points at
  EXPECT_TRUE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::exists(root / "notes"));
  fw::remove_stale_stages(dir.path() / "missing");  // no folder yet: nothing to do
}

// A stage locked by a process of its own, as another instance of the program holds it: through its lock file, or,
// as an earlier version did, on the folder itself. It lets go when told (its pipe closes).
struct ForeignLock {
  pid_t pid = -1;
  int release = -1;
  explicit ForeignLock(const fs::path& locked) {
    const bool folder = fs::is_directory(fs::symlink_status(locked));
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      // Nothing else of the test's: the release pipe of another such child would keep that one waiting.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1] && fd != hold[0]) ::close(fd);
      int fd = folder ? ::open(locked.c_str(), O_RDONLY | O_DIRECTORY) : ::open(locked.c_str(), O_RDWR | O_CREAT, 0600);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release = hold[1];
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1 || ok != 'y') throw std::runtime_error("the lock was not taken");
    ::close(ready[0]);
  }
  void let_go() {
    if (pid < 0) return;
    ::close(release);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ForeignLock() { let_go(); }
};

// The folder `p` as this user's private one, whatever the umask made of it.
void make_private(const fs::path& p) {
  fs::create_directories(p);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(Installer, TheLockIsAPlainFileInTheStageThatASecondOpenCannotTake) {
  test::TempDir dir;
  auto staged = std::make_optional(stage(dir.path() / "app", "x"));
  const fs::path folder = staged->folder(), lock = folder / "lock";
  struct stat st {
  }, held{};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::fstat(staged->lock_fd(), &held), 0);
  EXPECT_EQ(held.st_ino, st.st_ino);
  EXPECT_EQ(::fcntl(staged->lock_fd(), F_GETFL) & O_ACCMODE, O_RDWR);  // as flock on NFS needs
  fw::UniqueFd second(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(second);
  EXPECT_NE(::flock(second.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Dropped unused, the stage goes with its lock file.
  staged.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Installer, AStageFolderInUseIsLeftAloneUntilItsUserLetsGo) {
  test::TempDir dir;
  const fs::path root = dir.path() / "app";
  auto mine = std::make_optional(stage(root, "mine"));
  const fs::path my_folder = mine->folder();
  fs::create_directories(root / "update-other" / "nested");
  test::write_file(root / "update-other" / "installer", "other");
  ForeignLock other(root / "update-other" / "lock");
  // An earlier version's stage, its installer still running: it holds the folder itself.
  fs::create_directories(root / "update-earlier");
  test::write_file(root / "update-earlier" / "installer", "earlier");
  ForeignLock earlier(root / "update-earlier");
  // Unused: an earlier version's without a lock file, and one whose lock file nobody holds.
  fs::create_directories(root / "update-unused" / "nested");
  test::write_file(root / "update-unused" / "installer", "unused");
  fs::create_directories(root / "update-unlocked");
  test::write_file(root / "update-unlocked" / "lock", "");
  test::write_file(root / "update-unlocked" / "installer", "unlocked");

  fw::remove_stale_stages(root);
  EXPECT_EQ(test::read_file(mine->program()), "mine");
  EXPECT_EQ(test::read_file(root / "update-other" / "installer"), "other");
  EXPECT_TRUE(fs::exists(root / "update-other" / "nested"));
  EXPECT_EQ(test::read_file(root / "update-earlier" / "installer"), "earlier");
  EXPECT_FALSE(fs::exists(root / "update-unused"));
  EXPECT_FALSE(fs::exists(root / "update-unlocked"));

  // Once its users are done (this one left the folder behind as if for an installer), the next clean-up takes it.
  other.let_go();
  earlier.let_go();
  mine->keep();
  mine.reset();
  EXPECT_TRUE(fs::exists(my_folder));
  fw::remove_stale_stages(root);
  EXPECT_FALSE(fs::exists(my_folder));
  EXPECT_FALSE(fs::exists(root / "update-other"));
  EXPECT_FALSE(fs::exists(root / "update-earlier"));
}

// The application's cache folder must be this user's own and writable by nobody else; one that is not is not used,
// neither for a new stage nor by the clean-up.
TEST(Installer, AStageRootThatIsNotTheUsersOwnIsRefused) {
  struct Case {
    const char* what;
    uid_t owner;
    fs::perms mode;
    const char* why;
  };
  std::vector<Case> cases = {
      {"writable by all", ::geteuid(), fs::perms::all, "other users can write to it"},
      {"writable by others, not by the group", ::geteuid(),
       fs::perms::owner_all | fs::perms::others_all | fs::perms::group_read, "other users can write to it"},
  };
  // Another user's folder can be made only by root.
  if (::geteuid() == 0) {
    cases.push_back({"another user's, writable by all", other_uid, fs::perms::all, "it belongs to another user"});
    cases.push_back({"another user's, private", other_uid, fs::perms::owner_all, "it belongs to another user"});
  }
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path root = dir.path() / "cache" / "app";
    fs::create_directories(root / "update-left");
    test::write_file(root / "update-left" / "installer", "left");
    fs::permissions(root, c.mode, fs::perm_options::replace);
    if (c.owner != ::geteuid()) {
      ASSERT_EQ(::chown(root.c_str(), c.owner, c.owner), 0) << c.what;
    }

    auto staged = fw::StagedInstaller::create(root);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error(), "the installer cannot be stored in " + root.string() + ": " + c.why) << c.what;
    fw::remove_stale_stages(root);
    EXPECT_EQ(stages_in(root), std::vector<fs::path>{root / "update-left"}) << c.what;
    EXPECT_EQ(test::read_file(root / "update-left" / "installer"), "left") << c.what;
  }
}

// Under umask 002 WebKit makes the application's cache folder writable by the user's group before the updater
// runs. Its owner takes that away, says so, and then uses it: at the clean-up and for a new stage alike.
TEST(Installer, AStageRootThatItsGroupMayWriteIsTakenBackAndUsed) {
  for (bool cleanup_first : {true, false}) {
    test::TempDir dir;
    const fs::path root = dir.path() / "app";
    fs::create_directories(root / "update-left");
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    testing::internal::CaptureStderr();
    if (cleanup_first) {
      fw::remove_stale_stages(root);
      EXPECT_TRUE(stages_in(root).empty());
    }
    auto staged = fw::StagedInstaller::create(root);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(said, root.string() +
                        ": its group may no longer write to it (mode 0755, was 0775): the updater stores "
                        "installers only where nobody else can write\n");
  }
}

// Where the file system has no locks (NFS without its lock manager), the update says so and what to do, and leaves
// no stage folder behind.
TEST(Installer, WithoutLocksTheUpdateSaysWhyAndLeavesNothing) {
  test::TempDir dir;
  const fs::path root = dir.path() / "app";
  test::FailingLocks no_locks(ENOLCK);
  auto staged = fw::StagedInstaller::create(root);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().starts_with("the installer cannot be stored in " + (root / "update-").string()))
      << staged.error();
  EXPECT_TRUE(staged.error().ends_with(
      ": this folder's file system cannot lock files: No locks available (os error 37); on NFS its lock manager must "
      "run (rpc.statd and lockd, from nfs-common), or use a folder on a local disk"))
      << staged.error();
  EXPECT_TRUE(fs::is_empty(root));
}

// The issue's swap: the verified stage folder renamed away and another installer put at its name. The one that runs
// is the verified one, started through its folder's descriptor.
TEST(Installer, TheVerifiedInstallerRunsNotOnePutInItsPlace) {
  test::TempDir dir;
  const fs::path root = dir.path() / "app", out = dir.path() / "ran";
  auto writes = [&](const std::string& word) {
    return "#!/bin/sh\necho " + word + " > '" + out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" +
           out.string() + "'\n";
  };
  auto staged = stage(root, writes("verified"));
  const fs::path folder = staged.folder();
  fs::rename(folder, root / "moved-away");
  make_private(folder);
  test::write_file(folder / "installer", writes("swapped"));
  fs::permissions(folder / "installer", fs::perms::owner_all, fs::perm_options::replace);

  const std::vector<std::string> args = {"--passive"};
  auto pid = staged.start(args);
  ASSERT_TRUE(pid) << pid.error();
  ::waitpid(*pid, nullptr, 0);
  EXPECT_EQ(wait_for_file(out), "verified\n");
  staged.keep();  // its folder is not where it was made any more; the test's folder goes as a whole
}

TEST(Installer, ARunningInstallerHoldsItsFolderAndItGoesAfterItEnded) {
  test::TempDir dir;
  const fs::path root = dir.path() / "app", go = dir.path() / "go", out = dir.path() / "fd3";
  // Waits until told (at most a minute), then reports what its descriptors 3 and 4 are, and how it was started.
  const std::string script = "#!/bin/sh\ni=0\nwhile [ ! -e '" + go.string() +
                             "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                             "{ readlink /proc/$$/fd/3 /proc/$$/fd/4; echo \"$0\"; } > '" +
                             out.string() + "'\n";
  auto staged = std::make_optional(stage(root, script));
  const fs::path folder = staged->folder();
  const std::vector<std::string> args = {"--passive"};
  auto pid = staged->start(args);
  ASSERT_TRUE(pid) << pid.error();
  // The program hands over and ends: its own descriptor goes, the installer's stays.
  staged->keep();
  staged.reset();

  fw::remove_stale_stages(root);
  EXPECT_EQ(test::read_file(folder / "installer"), script);

  test::write_file(go, "");
  int status = -1;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The lock file and its folder, through which the script was read.
  EXPECT_EQ(test::read_file(out), (folder / "lock").string() + "\n" + folder.string() + "\n/dev/fd/4/installer\n");
  EXPECT_TRUE(fs::exists(folder));
  fw::remove_stale_stages(root);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Installer, AProgramThatCannotStartIsAnError) {
  test::TempDir dir;
  test::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  EXPECT_FALSE(fw::spawn_detached(dir.path() / "not-executable", {}));
  EXPECT_FALSE(fw::spawn_detached(dir.path() / "missing", {}));
}

// The program raises its own open-files limit; the installer it hands over to gets the one the program was given.
// In a child, so that the test's own limit stays.
TEST(Installer, StartsWithTheOpenFilesLimitTheProgramWasGiven) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 300) GTEST_SKIP() << "hard limit too low to tell the two apart";
  test::TempDir dir;
  const fs::path said = dir.path() / "limit";
  const std::vector<std::string> args = {
      "-c", "ulimit -Sn > '" + said.string() + ".part' && mv '" + said.string() + ".part' '" + said.string() + "'"};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit given = mine;
    given.rlim_cur = 300;
    if (setrlimit(RLIMIT_NOFILE, &given) != 0 || !fw::raise_open_files_limit()) _exit(10);
    rlimit raised{};
    if (getrlimit(RLIMIT_NOFILE, &raised) != 0 || raised.rlim_cur != mine.rlim_max) _exit(11);
    _exit(fw::spawn_detached("/bin/sh", args) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10 lower and raise, 11 not raised, 12 not started";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(said) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(test::read_file(said), "300\n");
}

TEST_F(Loopback, BothSignatureFormsVerifyFromTheStagedFile) {
  test::MinisignKey key{dir.path().string(), "maker"};
  auto settings = settings_for(server.endpoint_template());
  settings.pubkey = key.pubkey_base64;
  auto u = fw::Updater::create(settings, version("1.0.1"), stage_root);
  ASSERT_TRUE(u) << u.error();
  // Larger than one piece of the read-back.
  std::string payload = "#!/bin/sh\n" + std::string(700000, 'x');
  std::string changed = payload;
  changed[600000] = 'y';
  for (bool legacy : {false, true}) {
    auto o = offer();
    o.signature = key.sign_base64(payload, legacy);
    server.set_payload(payload);
    auto staged = u->download(o, {});
    ASSERT_TRUE(staged) << staged.error();
    auto verified = u->verify(o, std::move(*staged));
    ASSERT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    EXPECT_EQ(verified->staged().fd(), -1);  // closed before anything runs it
    EXPECT_EQ(test::read_file(verified->staged().program()), payload);

    server.set_payload(changed);
    auto tampered = u->download(o, {});
    ASSERT_TRUE(tampered) << tampered.error();
    auto refused = u->verify(o, std::move(*tampered));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update's signature does not match its content") << legacy;
  }
}

// The hand-over's failure text, through the updater: a verified update that is no program at all.
TEST_F(Loopback, AnInstallerThatCannotStartIsTheUpdatersError) {
  test::MinisignKey key{dir.path().string(), "maker"};
  const std::string junk = "\x01\x02 not a program";
  server.set_payload(junk);
  auto settings = settings_for(server.endpoint_template());
  settings.pubkey = key.pubkey_base64;
  auto u = fw::Updater::create(settings, version("1.0.1"), stage_root);
  ASSERT_TRUE(u) << u.error();
  auto o = offer();
  o.signature = key.sign_base64(junk);
  auto staged = u->download(o, {});
  ASSERT_TRUE(staged) << staged.error();
  auto verified = u->verify(o, std::move(*staged));
  ASSERT_TRUE(verified) << verified.error();
  test::Harness h;
  auto installed = u->install(h.app(), *verified);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the installer could not be started: Exec format error (os error 8)");
}

}  // namespace
