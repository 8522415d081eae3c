// The engine-pack download end to end: the page command, the worker and a loopback server with fault modes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ai/folder.hpp"
#include "aiget/fixture.hpp"
#include "aiget/get.hpp"
#include "aiget/worker.hpp"
#include "support/harness.hpp"
#include "support/owner.hpp"
#include "support/pack_server.hpp"

using namespace qel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PackServer;

namespace {

// Sizes below are built from these. 256 * KiB, for one, is where a dropping server cuts a body, so
// the n-th resumed request of such a file asks for bytes=n*262144-.
constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

// A small pack on the loopback server: the engine archive and two model files, each also on the mirror.
struct PackSite {
  // Each PackSite has its own loopback server, so building a fresh site in every loop pass gives
  // each case its own request log and its own served files.
  PackServer server;
  // The bodies exactly as served. Tests compare the files left in the folder against these byte
  // for byte.
  std::string engine, model, mmproj;
  // Lower-case SHA-256 hex of each body. The first 12 digits of engine_pin name both the engine's
  // mirror path and its unpacked folder.
  std::string engine_pin, model_pin, mmproj_pin;

  // Of the five archive entries, only libggml.so and llama-server are expected in the unpacked
  // engine folder after a run. The other three, one of them with a space in its name, must be left
  // out.
  PackSite() {
    engine = test::zip_bytes({{"build/bin/llama-server", "#!/bin/sh\necho engine\n"},
                              {"build/bin/libggml.so", "lib"},
                              {"build/bin/LICENSE", "MIT"},
                              {"build/bin/llama-cli", "tool"},
                              {"build/bin/my app.so", "x"}});
    // Two patterned bodies from different seeds. The mmproj's extra 17 bytes give it a length that
    // is no multiple of the 32 or 64 KiB blocks the slow server modes send.
    model = test::pattern_bytes(3 * MiB, 1);
    mmproj = test::pattern_bytes(2 * MiB + 17, 2);
    engine_pin = test::sha256_hex(engine);
    model_pin = test::sha256_hex(model);
    mmproj_pin = test::sha256_hex(mmproj);
    // Every body is reachable at its own address and at its mirror address, so a fault planted on
    // one of the two leaves the other working.
    for (const auto& [own, mirror, body] :
         {std::tuple{"/gh/engine.zip", "/mirror/engine-" + engine_pin.substr(0, 12) + ".zip", engine},
          {"/hf/model.gguf", "/mirror/1/model.gguf", model},
          {"/hf/mmproj.gguf", "/mirror/1/mmproj.gguf", mmproj}}) {
      server.put(own, {.body = body});
      server.put(mirror, {.body = body});
    }
  }

  // The manifest total, which status reports as done and total once everything is in place: engine
  // size + 3 MiB + (2 MiB + 17).
  std::uint64_t total() const { return engine.size() + model.size() + mmproj.size(); }
  // For a pin whose first twelve hex digits are d, this gives "e-" followed by d. After a good
  // run, engine.ok holds exactly this text.
  std::string engine_dir() const { return "e-" + engine_pin.substr(0, 12); }

  // An empty engine_sha keeps the real pin. Tests pass an upper-case pin, a 63-digit pin or the
  // pin of another archive through it.
  std::string manifest(std::string engine_sha = {}) const {
    fw::Json j = {
        {"pack", "1"},
        {"mirror", server.url("/mirror")},
        {"engine",
         {{"url", server.url("/gh/engine.zip")},
          {"sha256", engine_sha.empty() ? engine_pin : engine_sha},
          {"size", engine.size()}}},
        {"files",
         {{{"as", "model.gguf"}, {"url", server.url("/hf/model.gguf")}, {"sha256", model_pin}, {"size", model.size()}},
          {{"as", "mmproj.gguf"},
           {"url", server.url("/hf/mmproj.gguf")},
           {"sha256", mmproj_pin},
           {"size", mmproj.size()}}}},
    };
    return j.dump(2);
  }
};

// Builds options whose app builder registers the manifest text and the wait step the download
// reads. The failure tests show each wait lasting 20 steps times the attempt number, so the
// default of 1 ms keeps retries short.
test::Harness::Options with_pack(std::string manifest, std::chrono::milliseconds step = 1ms) {
  test::Harness::Options o;
  o.edit_builder = [manifest = std::move(manifest), step](fw::AppBuilder& b) {
    b.manage<aiget::GetTestSettings>(std::make_shared<aiget::GetTestSettings>(aiget::GetTestSettings{manifest, step}));
  };
  return o;
}

// An error answer fails the current test, but the value is still returned, so callers go on and
// report what follows.
fw::Json ai_get(test::Harness& h, const std::string& action) {
  auto a = h.call("qel_ai_get", {{"action", action}});
  EXPECT_FALSE(a.is_error()) << a.error_text();
  return a.value();
}

// Polls every 5 ms until the limit, then checks once more, so a predicate that turns true right at
// the deadline still passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The status once no worker runs.
fw::Json settled(test::Harness& h) {
  // Waits on the shared running flag rather than on a state string, since a finished run may end
  // in ready, paused or error.
  EXPECT_TRUE(eventually([&] { return !h.app().state<aiget::Get>().running->load(); })) << "the worker never ended";
  return ai_get(h, "status");
}

// The app's own AI folder under the data home. Its first part matches the configured identifier,
// which one case below changes to switch the download off.
fs::path own_dir(test::Harness& h) { return h.data_home() / "com.velmorworks.qelsketch" / "ai"; }

// Missing or unreadable files read as 0, so polls can start before the part exists.
std::uint64_t length_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// All four keys always appear: an error-free status still carries an empty error text, and a
// whole-JSON comparison needs it.
fw::Json status_of(std::string state, std::uint64_t done, std::uint64_t total, std::string error = "") {
  return fw::Json{{"state", state}, {"done", done}, {"total", total}, {"error", error}};
}

}  // namespace

// A full run from an empty folder (measuring, fetching, verifying and unpacking), then a check of
// the files and requests it leaves behind.
TEST(PackDownload, FromNothingToReady) {
  PackSite site;
  test::Harness h(with_pack(site.manifest()));
  const auto t = site.total();
  // Before any request, the total already comes from the manifest sizes, and done is 0.
  EXPECT_EQ(ai_get(h, "status"), status_of("none", 0, t));
  auto started = ai_get(h, "start");
  // The worker may have finished before the answer was built, so ready is accepted too.
  EXPECT_TRUE(started["state"] == "getting" || started["state"] == "ready") << started.dump();
  EXPECT_EQ(settled(h), status_of("ready", t, t));

  fs::path own = own_dir(h);
  EXPECT_EQ(test::read_file(own / "model.gguf"), site.model);
  EXPECT_EQ(test::read_file(own / "mmproj.gguf"), site.mmproj);
  EXPECT_EQ(test::read_file(own / "engine.ok"), site.engine_dir());  // no line end
  std::vector<std::string> left;
  // After success only the lock file, the engine folder, its name file and the two models remain:
  // no part files and no pause marker.
  for (auto& e : fs::directory_iterator(own)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"download.lock", site.engine_dir(), "engine.ok", "mmproj.gguf", "model.gguf"}));
  std::vector<std::string> engine_files;
  for (auto& e : fs::directory_iterator(own / site.engine_dir())) engine_files.push_back(e.path().filename().string());
  std::sort(engine_files.begin(), engine_files.end());
  // Only the engine and its library are unpacked from the archive's five entries.
  EXPECT_EQ(engine_files, (std::vector<std::string>{"libggml.so", "llama-server"}));
  // The unpacked engine must be executable by this user.
  EXPECT_EQ(::access((own / site.engine_dir() / "llama-server").c_str(), X_OK), 0);
  EXPECT_EQ(h.call("qel_ai_ready").value().dump(), R"({"ready":true,"vision":true})");

  // A HEAD for every file on its own address, then one plain GET each; nothing but Range is ever added.
  auto seen = site.server.requests();
  // Three HEADs, one per file, then three GETs with the engine first. With no faults, neither the
  // mirror nor a resume is ever asked for.
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i].method, "HEAD");
  EXPECT_EQ(seen[3].path, "/gh/engine.zip");
  for (const auto& s : seen) {
    EXPECT_EQ(s.range, "") << s.path;
    EXPECT_EQ(s.user_agent, "") << s.path;
    EXPECT_EQ(s.accept, "") << s.path;
    EXPECT_EQ(s.accept_encoding, "") << s.path;
  }
  // Ready: a start starts nothing.
  EXPECT_EQ(ai_get(h, "start"), status_of("ready", t, t));
  EXPECT_EQ(site.server.requests().size(), 6u);
}

// For each way a HEAD on the model's own address can fail, the mirror answers the probe and also
// serves the body.
TEST(PackDownload, MirrorTakesOverWhenTheOwnAddressCannotBeMeasured) {
  struct Case {
    const char* why;
    std::function<void(PackServer::File&)> fault;
  } cases[] = {
      {"404", [](PackServer::File& f) { f.head_status = 404; }},
      {"no Content-Length", [](PackServer::File& f) { f.head_length = PackServer::File::Length::missing; }},
      {"Content-Length 0", [](PackServer::File& f) { f.head_length = PackServer::File::Length::zero; }},
      {"Content-Length not a number", [](PackServer::File& f) { f.head_length_text = "12abc"; }},
  };
  // A fresh site and harness each pass, so request counts start at zero.
  for (const auto& c : cases) {
    PackSite site;
    site.server.edit("/hf/model.gguf", c.fault);
    test::Harness h(with_pack(site.manifest()));
    ai_get(h, "start");
    EXPECT_EQ(settled(h)["state"], "ready") << c.why;
    auto heads = site.server.requests("HEAD");
    // HEAD order is engine, the model's own address, the model's mirror, then the mmproj: at least
    // four in all.
    ASSERT_GE(heads.size(), 4u) << c.why;
    EXPECT_EQ(heads[1].path, "/hf/model.gguf") << c.why;
    EXPECT_EQ(heads[2].path, "/mirror/1/model.gguf") << c.why;
    // The body is fetched only from the address that was measured.
    EXPECT_TRUE(site.server.requests("GET", "/hf/model.gguf").empty()) << c.why;
    EXPECT_EQ(site.server.requests("GET", "/mirror/1/model.gguf").size(), 1u) << c.why;
  }
}

// Both addresses of the mmproj fail their HEAD, so the run ends before any GET, and its error text
// is the one the mirror, tried last, gave.
TEST(PackDownload, ProbeFailuresEndTheRunWithTheLastAddressText) {
  struct Case {
    std::function<void(PackServer::File&)> fault;
    std::string error;
  } cases[] = {
      {[](PackServer::File& f) { f.head_status = 404; }, "not found (404)"},
      {[](PackServer::File& f) { f.head_length = PackServer::File::Length::missing; }, "no size"},
  };
  for (const auto& c : cases) {
    PackSite site;
    site.server.edit("/hf/mmproj.gguf", c.fault);
    site.server.edit("/mirror/1/mmproj.gguf", c.fault);
    test::Harness h(with_pack(site.manifest()));
    ai_get(h, "start");
    auto s = settled(h);
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["error"], c.error);
    EXPECT_TRUE(site.server.requests("GET").empty()) << "fetched before every file was measured";
    // The failure stands through a pause; a start clears it.
    EXPECT_EQ(ai_get(h, "pause")["state"], "error");
    // Only the own address is healed while the mirror keeps its fault, so the next run succeeds
    // through the own address alone.
    site.server.put("/hf/mmproj.gguf", {.body = site.mmproj});
    auto again = ai_get(h, "start");
    EXPECT_EQ(again["error"], "");
    EXPECT_EQ(settled(h)["state"], "ready");
  }
  {
    PackSite site;  // no server at the addresses at all
    site.server.stop();
    test::Harness h(with_pack(site.manifest()));
    ai_get(h, "start");
    auto s = settled(h);
    EXPECT_EQ(s["state"], "error");
    // The connection error names the loopback host it could not reach.
    EXPECT_NE(s["error"].get<std::string>().find("127.0.0.1"), std::string::npos) << s.dump();
  }
}

// Seven drops, each after 256 KiB, make eight GETs, the i-th resumed at i * 262144; the third, for
// example, asks bytes=524288-.
TEST(PackDownload, DroppedConnectionsResumeFromThePartOnTheSameAddress) {
  PackSite site;
  // More drops than the failure limit: each one grew the part, so none counts as a failure.
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) {
    f.drops = 7;
    f.drop_after = 256 * KiB;
  });
  test::Harness h(with_pack(site.manifest()));
  ai_get(h, "start");
  EXPECT_EQ(settled(h)["state"], "ready");
  EXPECT_EQ(test::read_file(own_dir(h) / "model.gguf"), site.model);
  auto gets = site.server.requests("GET", "/hf/model.gguf");
  ASSERT_EQ(gets.size(), 8u);
  EXPECT_EQ(gets[0].range, "");
  for (std::size_t i = 1; i < gets.size(); ++i) EXPECT_EQ(gets[i].range, fmt::format("bytes={}-", i * 256 * KiB));
  // Drops that grew the part never switch the fetch to the mirror.
  EXPECT_TRUE(site.server.requests("GET", "/mirror/1/model.gguf").empty());
}

// A stale 1 MiB part meets a server that answers a range request with the whole file. The one GET
// still asks bytes=1048576-, and the worker must then rewrite the part from the start of the
// answer.
TEST(PackDownload, ServerIgnoringRangesRestartsThePart) {
  PackSite site;
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) { f.ignore_ranges = true; });
  test::Harness h(with_pack(site.manifest()));
  // A part from an earlier run whose bytes are not the file's: appending to it would end in a damaged file.
  test::write_file(own_dir(h) / "model.gguf.part", std::string(MiB, 'x'));
  ai_get(h, "start");
  EXPECT_EQ(settled(h)["state"], "ready");
  EXPECT_EQ(test::read_file(own_dir(h) / "model.gguf"), site.model);
  auto gets = site.server.requests("GET", "/hf/model.gguf");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, fmt::format("bytes={}-", MiB));
}

// A resumed GET names the file whose start the part holds (If-Range, with the strong ETag, else Last-Modified), and
// its answer must continue that file: a server whose file changed meanwhile, or whose 206 does not continue it, makes
// the part start over at once, not after the whole file was fetched and failed its pin.
TEST(PackDownload, ResumeContinuesOnlyTheSameFile) {
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT", later = "Wed, 16 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* what;
    std::string etag, last_modified;  // of the first version
    bool if_range = true;             // the server honours If-Range
    bool changes = true;              // the file is replaced after the first GET
    std::optional<std::string> content_range = {};
    std::string sent;                 // the If-Range of the resumed GET
    std::vector<std::string> ranges;  // of every GET, in order
  };
  const std::string at = fmt::format("bytes={}-", 256 * KiB);
  // In the ETag and Last-Modified rows, the server honours If-Range and answers the changed file
  // whole, so two GETs suffice. A server that ignores If-Range sends a 206 of the new file, which
  // is refused and followed by a plain third GET. A weak ETag cannot go into If-Range, so
  // Last-Modified is sent instead. A Content-Range starting at 0 does not continue a 256 KiB part,
  // so a plain third GET follows.
  const Case cases[] = {
      {"changed, the ETag tells", "\"v1\"", date, true, true, {}, "\"v1\"", {"", at}},
      {"changed, Last-Modified tells", "", date, true, true, {}, date, {"", at}},
      {"changed, the server ignores If-Range", "\"v1\"", "", false, true, {}, "\"v1\"", {"", at, ""}},
      {"unchanged, a weak ETag: Last-Modified is sent", "W/\"v1\"", date, true, false, {}, date, {"", at}},
      {"a 206 that does not continue the part",
       "",
       "",
       true,
       false,
       "bytes 0-100/" + std::to_string(3 * MiB),
       "",
       {"", at, ""}},
  };
  for (const auto& c : cases) {
    PackSite site;
    // Same length as the model, so size alone cannot tell the two versions apart.
    const std::string old = test::pattern_bytes(site.model.size(), 9);  // another version of the same length
    // The first version drops once after 256 KiB, so exactly one resumed GET follows the first.
    site.server.put("/hf/model.gguf", {.body = c.changes ? old : site.model,
                                       .drops = 1,
                                       .drop_after = 256 * KiB,
                                       .etag = c.etag,
                                       .last_modified = c.last_modified,
                                       .if_range = c.if_range,
                                       .content_range = c.content_range});
    // After the first GET the server swaps in the real model and new validators, so the resume
    // asks against a changed file. Only the validator kinds the row set are changed.
    if (c.changes)
      site.server.edit("/hf/model.gguf", [&](PackServer::File& f) {
        f.after_get = [model = site.model, later](PackServer::File& now) {
          now.body = model;
          if (!now.etag.empty()) now.etag = "\"v2\"";
          if (!now.last_modified.empty()) now.last_modified = later;
        };
      });
    test::Harness h(with_pack(site.manifest()));
    ai_get(h, "start");
    auto st = settled(h);
    EXPECT_EQ(st["state"], "ready") << c.what << ": " << st.dump();
    auto gets = site.server.requests("GET", "/hf/model.gguf");
    std::vector<std::string> ranges;
    for (const auto& g : gets) ranges.push_back(g.range);
    EXPECT_EQ(ranges, c.ranges) << c.what;
    // Guards the indexing below in case a row sent fewer GETs than expected.
    if (gets.size() >= 2) {
      EXPECT_EQ(gets[0].if_range, "") << c.what;
      EXPECT_EQ(gets[1].if_range, c.sent) << c.what;
    }
    // In every row the finished file is the current version, never a mix of the two.
    EXPECT_EQ(test::read_file(own_dir(h) / "model.gguf"), site.model) << c.what;
  }
}

// The part keeps the validator of its file: after a pause and a restart of the program, it resumes only when the
// server still has that file, and starts over at once when the file changed meanwhile.
TEST(PackDownload, PartFromAnEarlierRunResumesOnlyItsFile) {
  // Runs twice: one restart where the server's file is unchanged, and one where it now carries
  // another ETag.
  for (const bool changed : {false, true}) {
    PackSite site;
    // When changed, the first run fetches other bytes of the same length under ETag v1.
    const std::string first = changed ? test::pattern_bytes(site.model.size(), 9) : site.model;
    // 32 KiB blocks every 10 ms keep the first run slow enough to pause midway.
    site.server.put("/hf/model.gguf", {.body = first, .block = 32 * KiB, .delay = 10ms, .etag = "\"v1\""});
    test::TempDir home;
    auto options = with_pack(site.manifest());
    // A shared home keeps the folder and its part across the two harnesses.
    options.home = home.path();
    std::uint64_t kept = 0;
    {
      test::Harness h(options);
      ai_get(h, "start");
      ASSERT_TRUE(eventually([&] { return length_of(own_dir(h) / "model.gguf.part") >= 256 * KiB; }));
      ai_get(h, "pause");
      ASSERT_EQ(settled(h)["state"], "paused");
      kept = length_of(own_dir(h) / "model.gguf.part");
    }
    // Between runs the server goes to full speed with the real model, and in the changed case with
    // a new ETag.
    site.server.edit("/hf/model.gguf", [&](PackServer::File& f) {
      f.delay = 0ms;
      f.body = site.model;
      if (changed) f.etag = "\"v2\"";
    });
    test::Harness h(options);  // the program started again
    ai_get(h, "start");
    EXPECT_EQ(settled(h)["state"], "ready") << changed;
    auto gets = site.server.requests("GET", "/hf/model.gguf");
    // One GET per run. The second either resumes from the kept length with If-Range v1 or, when
    // the file changed, starts over with no range and no If-Range.
    ASSERT_EQ(gets.size(), 2u) << changed;
    EXPECT_EQ(gets[1].range, changed ? "" : fmt::format("bytes={}-", kept)) << changed;
    EXPECT_EQ(gets[1].if_range, changed ? "" : "\"v1\"") << changed;
    EXPECT_EQ(test::read_file(own_dir(h) / "model.gguf"), site.model) << changed;
  }
}

// The AI folder taken away while a file is fetched: the worker notices at its next block and stops, and writes
// nothing more anywhere.
TEST(PackDownload, RemovedFolderStopsTheRun) {
  // A slow body, so the folder can be removed while model.gguf is still being written.
  PackSite site;
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) {
    f.block = 32 * KiB;
    f.delay = 20ms;
  });
  test::Harness h(with_pack(site.manifest()));
  const fs::path own = own_dir(h);
  ai_get(h, "start");
  // The whole AI folder is removed once bytes of the model reach disk.
  ASSERT_TRUE(eventually([&] { return length_of(own / "model.gguf.part") > 0; }));
  fs::remove_all(own);
  auto st = settled(h);
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "the AI folder was removed");
  // The model never completed, and the mmproj was never asked for.
  EXPECT_LT(h.app().state<aiget::Get>().progress->done.load(), site.engine.size() + site.model.size());
  EXPECT_TRUE(site.server.requests("GET", "/hf/mmproj.gguf").empty());
  // The worker did not recreate the folder after the removal.
  EXPECT_FALSE(fs::exists(own));
}

// A server that ignores ranges and whose file is shorter than its HEAD said sends the same bytes again and again:
// an answer that leaves the part no longer than before is a failure, with its waits, not a success followed at once.
TEST(PackDownload, AnswerThatBringsNothingNewCountsAsAFailure) {
  // Both addresses answer every request with the whole model while their HEAD claims 4096 bytes
  // more. The part therefore reaches the model's size, and no later answer can grow it past that.
  PackSite site;
  for (auto path : {"/hf/model.gguf", "/mirror/1/model.gguf"})
    site.server.edit(path, [&](PackServer::File& f) {
      f.ignore_ranges = true;
      f.head_length_text = std::to_string(site.model.size() + 4096);
    });
  test::Harness h(with_pack(site.manifest()));
  ai_get(h, "start");
  // A 20 s bound, so a worker that kept asking does not hold the test for the full default minute.
  const bool ended = eventually([&] { return !h.app().state<aiget::Get>().running->load(); }, 20s);
  // Stops a runaway worker before the harness is destroyed.
  if (!ended) {
    ai_get(h, "pause");
    ASSERT_TRUE(eventually([&] { return !h.app().state<aiget::Get>().running->load(); }));
  }
  EXPECT_TRUE(ended) << "asked again and again: " << site.server.requests("GET").size() << " requests";
  auto s = ai_get(h, "status");
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], "empty answer");
  std::vector<PackServer::Seen> gets;
  for (const auto& r : site.server.requests("GET"))
    if (r.path.ends_with("model.gguf")) gets.push_back(r);
  // One GET that filled the part, then max_failed_attempts answers that brought nothing new,
  // counted across both addresses.
  EXPECT_EQ(gets.size(), 1u + aiget::max_failed_attempts);
  EXPECT_EQ(length_of(own_dir(h) / "model.gguf.part"), site.model.size());
}

// A single flipped bit in the middle of the model keeps the size but changes the hash.
TEST(PackDownload, DamagedFileIsDeletedAndFetchedAgainFromTheStart) {
  PackSite site;
  std::string bad = site.model;
  bad[bad.size() / 2] ^= 1;
  site.server.put("/hf/model.gguf", {.body = bad});
  test::Harness h(with_pack(site.manifest()));
  ai_get(h, "start");
  auto s = settled(h);
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], "damaged file");
  // The refused bytes are deleted, under the part name and the final name alike.
  EXPECT_FALSE(fs::exists(own_dir(h) / "model.gguf.part"));
  EXPECT_FALSE(fs::exists(own_dir(h) / "model.gguf"));
  EXPECT_TRUE(fs::exists(own_dir(h) / "engine.ok"));                                 // what was verified before stays
  EXPECT_EQ(h.app().state<aiget::Get>().progress->done.load(), site.engine.size());  // the refused file is gone

  // With the server healed, the model is fetched again from zero, while the verified engine is not
  // fetched again.
  site.server.put("/hf/model.gguf", {.body = site.model});
  ai_get(h, "start");
  EXPECT_EQ(settled(h)["state"], "ready");
  auto gets = site.server.requests("GET", "/hf/model.gguf");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].range, "");
  EXPECT_EQ(site.server.requests("GET", "/gh/engine.zip").size(), 1u);
}

// Pauses during a slow model body; a new harness on the same home must then resume the part where
// the pause left it.
TEST(PackDownload, PauseStopsASlowBodyAndSurvivesARestart) {
  PackSite site;
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) {
    f.block = 32 * KiB;
    f.delay = 10ms;
  });
  test::TempDir home;
  auto options = with_pack(site.manifest());
  options.home = home.path();
  fs::path part;
  std::uint64_t stopped_at = 0;
  {
    test::Harness h(options);
    part = own_dir(h) / "model.gguf.part";
    ai_get(h, "start");
    // Waits for at least 256 KiB on disk before pausing.
    ASSERT_TRUE(eventually([&] { return length_of(part) >= 256 * KiB; }));
    std::uint64_t at_pause = length_of(part);
    auto paused = ai_get(h, "pause");
    EXPECT_EQ(paused["state"], "paused");
    auto s = settled(h);
    EXPECT_EQ(s["state"], "paused");
    EXPECT_EQ(s["error"], "");
    stopped_at = length_of(part);
    // The worker stops at its next read: at most the block in hand is written after the pause.
    EXPECT_LE(stopped_at, at_pause + 2 * 256 * KiB);
    // The pause landed before the model was complete.
    EXPECT_LT(stopped_at, site.model.size());
    // The pause is kept as a marker file in the folder, which carries it across the restart.
    EXPECT_TRUE(fs::exists(own_dir(h) / "paused"));
    // Without a worker, done is what lies in the folder: the part and the engine's name file.
    EXPECT_EQ(s["done"], stopped_at + length_of(own_dir(h) / "engine.ok"));
  }
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) { f.delay = 0ms; });
  test::Harness h(options);  // the program started again
  // The new program reads paused from the marker alone.
  EXPECT_EQ(ai_get(h, "status")["state"], "paused");
  // Start removes the marker and reports getting.
  EXPECT_EQ(ai_get(h, "start")["state"], "getting");
  EXPECT_FALSE(fs::exists(own_dir(h) / "paused"));
  EXPECT_EQ(settled(h)["state"], "ready");
  auto gets = site.server.requests("GET", "/hf/model.gguf");
  ASSERT_EQ(gets.size(), 2u);
  // The resume asks from exactly the length the pause left.
  EXPECT_EQ(gets[1].range, fmt::format("bytes={}-", stopped_at));
  EXPECT_EQ(test::read_file(own_dir(h) / "model.gguf"), site.model);
}

// Twenty alternating starts and pauses with growing gaps (0, 3, ... 57 ms) must never produce an
// error or a second worker.
TEST(PackDownload, StartsAndPausesInAnyOrderKeepOneWorker) {
  PackSite site;
  for (auto path : {"/gh/engine.zip", "/hf/model.gguf", "/hf/mmproj.gguf"})
    site.server.edit(path, [](PackServer::File& f) {
      f.block = 64 * KiB;
      f.delay = 2ms;
    });
  test::Harness h(with_pack(site.manifest()));
  for (int i = 0; i < 20; ++i) {
    auto s = ai_get(h, i % 2 ? "pause" : "start");
    EXPECT_NE(s["state"], "error") << s.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
  }
  // On a slow machine the loop above may outlast the whole download.
  const auto last = ai_get(h, "start")["state"];
  EXPECT_TRUE(last == "getting" || last == "ready") << last;
  EXPECT_EQ(settled(h)["state"], "ready");
  // The server never saw two GETs in flight at once.
  EXPECT_EQ(site.server.max_parallel_gets(), 1);
  EXPECT_EQ(test::read_file(own_dir(h) / "mmproj.gguf"), site.mmproj);
}

// Drives the worker directly on this thread, with the same shared pieces a Get holds, to check how
// the paused and again flags end or repeat a run.
TEST(PackDownload, WorkerStoppingForAPauseRunsAgainWhenAStartCameMeanwhile) {
  PackSite site;
  test::TempDir folder;
  aiget::Get get;
  auto pack = aiget::read_pack(site.manifest());
  ASSERT_TRUE(pack);
  // Each call builds a fresh job from the manifest's download list. The shared progress, control
  // and flags persist between calls.
  auto job = [&] {
    return aiget::DownloadJob{aiget::build_download_list(*pack).first,
                              folder.path(),
                              get.progress,
                              get.control,
                              get.again,
                              get.error,
                              get.running,
                              1ms};
  };
  // The pause is seen before the first fetch and no start came: the run ends, "paused" is no error.
  get.progress->paused = true;
  // The caller sets running before the worker runs, and the worker clears it on the way out.
  get.running->store(true);
  aiget::pack_download_worker(job());
  EXPECT_FALSE(get.running->load());
  EXPECT_TRUE(get.progress->paused.load());
  EXPECT_EQ(get.error->get(), "");
  EXPECT_TRUE(site.server.requests("GET").empty());
  // The paused run still measured all three files before stopping.
  EXPECT_EQ(site.server.requests("HEAD").size(), 3u);

  // The same, with a start that came while the run was ending: the thread starts over and finishes.
  get.running->store(true);
  get.again->store(true);
  // paused is still set from before, so this call first ends a run at the pause, sees again,
  // clears both flags and runs once more: 3 earlier HEADs plus 3 plus 3 make 9.
  aiget::pack_download_worker(job());
  EXPECT_FALSE(get.running->load());
  EXPECT_FALSE(get.again->load());
  EXPECT_FALSE(get.progress->paused.load());
  EXPECT_EQ(get.error->get(), "");
  EXPECT_EQ(site.server.requests("HEAD").size(), 9u);  // a new probe for the new run
  EXPECT_EQ(test::read_file(folder.path() / "model.gguf"), site.model);

  // Everything in place: the run still measures, fetches nothing and succeeds.
  get.running->store(true);
  aiget::pack_download_worker(job());
  // Three more HEADs and no GET: verified files are kept as they are.
  EXPECT_EQ(site.server.requests("HEAD").size(), 12u);
  EXPECT_EQ(site.server.requests("GET").size(), 3u);
  EXPECT_EQ(get.error->get(), "");
  // After a run that fetched nothing, done and total both equal the manifest total.
  EXPECT_EQ(get.progress->done.load(), site.total());
  EXPECT_EQ(get.progress->total.load(), site.total());
}

// Both model addresses answer 503. Attempts alternate own, mirror, own, mirror, own, and the fifth
// failure ends the run.
TEST(PackDownload, FiveFailuresWithoutGrowthEndTheRunAfterGrowingWaits) {
  PackSite site;
  for (auto path : {"/hf/model.gguf", "/mirror/1/model.gguf"})
    site.server.edit(path, [](PackServer::File& f) { f.get_status = 503; });
  constexpr auto step = 5ms;  // waits of 100, 200, 300 and 400 ms
  test::Harness h(with_pack(site.manifest(), step));
  ai_get(h, "start");
  auto s = settled(h);
  EXPECT_EQ(s["state"], "error");
  // The error text carries the last status code.
  EXPECT_EQ(s["error"], "not found (503)");
  std::vector<PackServer::Seen> gets;
  for (const auto& r : site.server.requests("GET"))
    if (r.path.ends_with("model.gguf")) gets.push_back(r);
  ASSERT_EQ(gets.size(), 5u);
  for (std::size_t i = 0; i < gets.size(); ++i) {
    EXPECT_EQ(gets[i].path, i % 2 ? "/mirror/1/model.gguf" : "/hf/model.gguf") << i;
    if (i > 0) {
      // The gap before attempt i is at least i * 20 steps: 100 ms before the second, up to 400 ms
      // before the fifth.
      EXPECT_GE(gets[i].at - gets[i - 1].at, static_cast<long>(i) * 20 * step) << i;
    }
  }
  // The run ended at the model, so the mmproj never got a part.
  EXPECT_FALSE(fs::exists(own_dir(h) / "mmproj.gguf.part"));
}

// A pause during a 2 s wait ends the run at once, before the mirror is tried.
TEST(PackDownload, PauseDuringAWaitEndsTheRun) {
  PackSite site;
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) { f.get_status = 500; });
  test::Harness h(with_pack(site.manifest(), 100ms));  // the first wait would last 2 s
  ai_get(h, "start");
  ASSERT_TRUE(eventually([&] { return !site.server.requests("GET", "/hf/model.gguf").empty(); }));
  ai_get(h, "pause");
  EXPECT_EQ(settled(h)["state"], "paused");
  EXPECT_TRUE(site.server.requests("GET", "/mirror/1/model.gguf").empty()) << "the wait was not cut short";
}

// Two pack totals one byte apart. The engine's HEAD claims whatever the two models leave, so the
// bound is checked against the measured total, not the manifest.
TEST(PackDownload, MeasuredTotalBounds) {
  for (std::uint64_t total : {std::uint64_t{12884901888}, std::uint64_t{12884901889}}) {
    PackSite site;
    // The engine's HEAD claims the rest of the total; its body stays small.
    std::uint64_t engine_claim = total - site.model.size() - site.mmproj.size();
    site.server.edit("/gh/engine.zip", [&](PackServer::File& f) { f.head_length_text = std::to_string(engine_claim); });
    test::Harness h(with_pack(site.manifest()));
    ai_get(h, "start");
    // Above aiget::max_pack_bytes the run must refuse before any GET; at or below it, it must
    // start fetching and report the measured total.
    if (total > aiget::max_pack_bytes) {
      auto s = settled(h);
      EXPECT_EQ(s["error"], "bad size");
      EXPECT_TRUE(site.server.requests("GET").empty());
    } else {
      ASSERT_TRUE(eventually([&] { return !site.server.requests("GET").empty(); }));
      // Pauses once fetching began, since the claimed engine size could never be served.
      ai_get(h, "pause");
      EXPECT_NE(settled(h)["error"], "bad size");
      EXPECT_EQ(h.app().state<aiget::Get>().progress->total.load(), total);
    }
  }
}

TEST(PackDownload, PartFilesOfEveryLength) {
  PackSite site;
  test::Harness h(with_pack(site.manifest()));
  // Longer than the file: thrown away and fetched whole. Exactly the file: verified without a request.
  test::write_file(own_dir(h) / "model.gguf.part", site.model + "tail");
  test::write_file(own_dir(h) / "mmproj.gguf.part", site.mmproj);
  // Before a run, status counts part bytes as found, the 4 extra bytes included: model + 4 +
  // mmproj.
  EXPECT_EQ(ai_get(h, "status")["done"], site.model.size() + 4 + site.mmproj.size());
  ai_get(h, "start");
  EXPECT_EQ(settled(h)["state"], "ready");
  auto model_gets = site.server.requests("GET", "/hf/model.gguf");
  ASSERT_EQ(model_gets.size(), 1u);
  // The too-long part is discarded and the model fetched whole, with no range.
  EXPECT_EQ(model_gets[0].range, "");
  // The complete mmproj part is verified and kept without a request.
  EXPECT_TRUE(site.server.requests("GET", "/hf/mmproj.gguf").empty());
  EXPECT_EQ(test::read_file(own_dir(h) / "model.gguf"), site.model);
}

// An engine pin in upper-case hex still matches the lower-case hash of the archive.
TEST(PackDownload, UpperCasePinsMatch) {
  PackSite site;
  std::string upper = site.engine_pin;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::Harness h(with_pack(site.manifest(upper)));
  ai_get(h, "start");
  EXPECT_EQ(settled(h)["state"], "ready");
  EXPECT_EQ(test::read_file(own_dir(h) / "engine.ok"), site.engine_dir());  // the folder name is lower case
  EXPECT_EQ(site.server.requests("HEAD")[0].path, "/gh/engine.zip");
}

// The archive matches its pin but holds no llama-server. The run fails but keeps the verified
// archive part, and a second start fails the same way without fetching it again.
TEST(PackDownload, ArchiveWithoutTheEngineKeepsItsPartForTheNextRun) {
  PackSite site;
  std::string no_engine = test::zip_bytes({{"build/bin/libggml.so", "lib"}, {"build/bin/LICENSE", "MIT"}});
  site.server.put("/gh/engine.zip", {.body = no_engine});
  test::Harness h(with_pack(site.manifest(test::sha256_hex(no_engine))));
  ai_get(h, "start");
  auto s = settled(h);
  EXPECT_EQ(s["error"], "no engine in the pack");
  EXPECT_TRUE(fs::exists(own_dir(h) / "engine.zip.part"));
  EXPECT_FALSE(fs::exists(own_dir(h) / "engine.ok"));
  ai_get(h, "start");
  EXPECT_EQ(settled(h)["error"], "no engine in the pack");
  EXPECT_EQ(site.server.requests("GET", "/gh/engine.zip").size(), 1u);
}

// Each case must leave the download off: every action answers off with zero counts, with no
// worker, no marker and no request to the server shared by all cases.
TEST(PackDownload, OffWhereTheDownloadIsNotAvailable) {
  PackSite site;
  const fw::Json off = status_of("off", 0, 0);
  struct Case {
    const char* why;
    test::Harness::Options options;
  } cases[] = {
      {"not a family build", with_pack(site.manifest())},
      {"no local data folder", with_pack(site.manifest())},
      {"a manifest that does not read", with_pack(R"({"pack":"1","pack":"1"})")},
      {"a pin of 63 digits", with_pack(site.manifest(site.engine_pin.substr(1)))},
  };
  // Case 0 runs under another app identifier; case 1 has no known data home.
  cases[0].options.edit_context = [](fw::GeneratedContext& c) { c.config.identifier = "com.velmorworks.qelother"; };
  cases[1].options.data_home_known = false;
  for (auto& c : cases) {
    test::Harness h(c.options);
    for (auto action : {"start", "pause", "status"}) EXPECT_EQ(ai_get(h, action), off) << c.why << " " << action;
    EXPECT_FALSE(h.app().state<aiget::Get>().running->load()) << c.why;
    EXPECT_FALSE(fs::exists(own_dir(h) / "paused")) << c.why;
  }
  EXPECT_TRUE(site.server.requests().empty());
}

// Without a worker, unknown or differently-cased actions answer the plain status and send nothing;
// only a missing action key is an error.
TEST(PackDownload, StatusWithoutAWorker) {
  PackSite site;
  test::Harness h(with_pack(site.manifest()));
  const auto t = site.total();
  for (auto action : {"status", "", "Start", "PAUSE"}) EXPECT_EQ(ai_get(h, action), status_of("none", 0, t)) << action;
  EXPECT_TRUE(site.server.requests().empty());
  auto missing = h.call("qel_ai_get", fw::Json::object());
  EXPECT_TRUE(missing.is_error());

  // A 1000-byte part is counted as done, and a pause without a worker writes the marker file.
  test::write_file(own_dir(h) / "model.gguf.part", std::string(1000, 'x'));
  EXPECT_EQ(ai_get(h, "pause"), status_of("paused", 1000, t));
  EXPECT_TRUE(fs::is_regular_file(own_dir(h) / "paused"));
  // A folder sum above the manifest total is capped at it.
  test::write_file(own_dir(h) / "big", std::string(t, '\0'));
  EXPECT_EQ(ai_get(h, "status"), status_of("paused", t, t));
}

// Folders of a sibling module under the same data home are used in place of the app's own.
TEST(PackDownload, ReadyAndPartlyReadyFoldersOfAnotherModule) {
  PackSite site;
  auto fill_engine = [&](const fs::path& dir, const std::string& name) {
    test::write_file(dir / "engine.ok", name + "\r\n");  // a line end by hand still matches
    test::write_file(dir / name / "llama-server", "#!/bin/sh\n");
    test::write_file(dir / "model.gguf", site.model);
  };
  {
    test::Harness h(with_pack(site.manifest()));
    fs::path papers = h.data_home() / "com.velmorworks.qelpapers" / "ai";
    fill_engine(papers, site.engine_dir());
    test::write_file(papers / "mmproj.gguf", "GGUF");
    // A complete sibling folder makes start answer ready with no request.
    EXPECT_EQ(ai_get(h, "start"), status_of("ready", site.total(), site.total()));
    EXPECT_TRUE(site.server.requests().empty());
  }
  {
    // Another engine and no picture part: the usable folder is completed in place.
    test::Harness h(with_pack(site.manifest()));
    fs::path papers = h.data_home() / "com.velmorworks.qelpapers" / "ai";
    fill_engine(papers, "e-000000000000");
    // An engine name that is not this pack's makes the folder not ready.
    EXPECT_EQ(ai_get(h, "status")["state"], "none");
    ai_get(h, "start");
    EXPECT_EQ(settled(h)["state"], "ready");
    // The engine name file now names this pack's engine, without a line end.
    EXPECT_EQ(test::read_file(papers / "engine.ok"), site.engine_dir());
    EXPECT_EQ(test::read_file(papers / "mmproj.gguf"), site.mmproj);
    // Nothing landed in the app's own folder, and the model already there was kept.
    EXPECT_FALSE(fs::exists(own_dir(h) / "model.gguf"));
    EXPECT_TRUE(site.server.requests("GET", "/hf/model.gguf").empty());
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Starting the worker thread fails in a forked child. The start must answer an error carrying the
// OS text and leave running false.
TEST(PackDownload, WorkerThreadThatCannotStartLeavesNoRunningFlag) {
  PackSite site;
  test::Harness h(with_pack(site.manifest()));
  // In a child process whose address space has no room for another thread's stack.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends only through _exit, so the test framework and harness copied into it never run
  // their teardown there.
  if (child == 0) {
    // The first field of statm is the program's size in pages.
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit limit{};
    // The address-space limit is the current size plus 64 MiB of headroom.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + 64 * MiB;
    // Exit code 2 marks a setup failure, which the parent sees as a failed test.
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    // New threads ask for a stack larger than the limit leaves (and than any stack the C library keeps cached).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A default stack of 2^36 bytes cannot fit under that limit.
    pthread_attr_setstacksize(&attr, std::size_t{1} << 36);
    if (pthread_setattr_default_np(&attr) != 0) ::_exit(2);
    auto& get = h.app().state<aiget::Get>();
    // The command is called directly rather than through the harness, so its answer text is parsed
    // here.
    auto answer = fw::Json::parse(aiget::cmd_ai_get(h.app(), get, "start"));
    bool ok = answer["state"] == "error" && !answer["error"].get<std::string>().empty() &&
              answer["error"].get<std::string>().find("(os error") != std::string::npos && !get.running->load();
    if (!ok) std::fprintf(stderr, "%s\n", answer.dump().c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have exited normally with 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

namespace {

// The status once no worker runs, or none when the worker did not end in time (blocked, for one).
std::optional<fw::Json> settled_within(test::Harness& h, std::chrono::seconds limit) {
  // Returns nullopt when the limit passes with the worker still running, so the caller can report
  // a blocked worker instead of waiting out the default minute.
  if (!eventually([&] { return !h.app().state<aiget::Get>().running->load(); }, limit)) return std::nullopt;
  return ai_get(h, "status");
}

// symlink_status looks at the link itself, so a link to nothing still counts; a failed lookup
// counts as no link.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Runs `call`. Should it block on the FIFO, someone opening it after a while releases it (again and again, until the
// call ends): true when nobody had to.
template <class F>
bool runs_without_blocking_on(const fs::path& fifo, F call) {
  std::atomic<bool> answered{false}, released{false};
  std::thread rescue([&] {
    // The rescue waits up to 10 s (1000 sleeps of 10 ms) before stepping in.
    for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(10ms);
    for (; !answered; std::this_thread::sleep_for(10ms)) {
      // Opening read-write without blocking gives a blocked opener of the FIFO its other end, so
      // it can proceed. This repeats every 10 ms until the call returns.
      released = true;
      ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
  });
  call();
  answered = true;
  rescue.join();
  // True only when the rescue never had to step in.
  return !released;
}

void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // A failed ASSERT returns only from this helper, and the calling test goes on with the FIFO
  // missing.
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

}  // namespace

// engine.ok names this pack's engine and both models are whole, but the engine folder is missing,
// empty or holds a dangling link. Status must say none, and a start must rebuild the engine
// folder, from the complete part when there is one, without fetching the models.
TEST(PackDownload, EngineNameWithoutItsFolderIsFetchedAndUnpackedAgain) {
  // A folder adopted from elsewhere brought "engine.ok" (and maybe the archive's part) but not the sub-folder.
  struct Case {
    const char* why;
    bool engine_part;                            // the whole archive lies in its part file
    std::function<void(const fs::path&)> plant;  // what stands under the sub-folder's name
    std::size_t engine_gets;
  } cases[] = {
      {"no sub-folder", false, [](const fs::path&) {}, 1},
      {"an empty sub-folder", false, [](const fs::path& sub) { fs::create_directories(sub); }, 1},
      {"the engine a link to nothing in the sub-folder", false,
       [](const fs::path& sub) {
         fs::create_directories(sub);
         fs::create_symlink(sub / "missing", sub / "llama-server");
       },
       1},
      {"no sub-folder, the archive's part complete", true, [](const fs::path&) {}, 0},
  };
  for (const auto& c : cases) {
    PackSite site;
    test::Harness h(with_pack(site.manifest()));
    fs::path own = own_dir(h);
    test::write_file(own / "engine.ok", site.engine_dir());
    test::write_file(own / "model.gguf", site.model);
    test::write_file(own / "mmproj.gguf", site.mmproj);
    if (c.engine_part) test::write_file(own / "engine.zip.part", site.engine);
    c.plant(own / site.engine_dir());
    EXPECT_EQ(ai_get(h, "status")["state"], "none") << c.why;
    ai_get(h, "start");
    EXPECT_EQ(settled(h)["state"], "ready") << c.why;
    EXPECT_EQ(site.server.requests("GET", "/gh/engine.zip").size(), c.engine_gets) << c.why;
    EXPECT_TRUE(site.server.requests("GET", "/hf/model.gguf").empty()) << c.why;
    EXPECT_TRUE(fs::is_regular_file(own / site.engine_dir() / "llama-server")) << c.why;
    // The archive's part is gone once it has been unpacked.
    EXPECT_FALSE(fs::exists(own / "engine.zip.part")) << c.why;
    EXPECT_EQ(h.call("qel_ai_ready").value().dump(), R"({"ready":true,"vision":true})") << c.why;
  }
}

// For each planted entry, the run either fails with the given OS error text or ends ready. It
// never writes outside the folder or leaves a link under a final name.
TEST(PackDownload, PlantedEntriesAreNeitherFollowedNorBlockedOn) {
  // Links lead to files and folders outside the AI folder; the run must leave them as they are.
  struct Case {
    const char* why;
    std::function<void(const fs::path& own, const fs::path& outside, const PackSite&)> plant;
    std::string error;  // empty: the run ends ready all the same
  } cases[] = {
      {"a part file that links elsewhere",
       [](const fs::path& own, const fs::path& outside, const PackSite&) {
         fs::create_directories(own);
         fs::create_symlink(outside / "precious", own / "model.gguf.part");
       },
       "Too many levels of symbolic links (os error 40)"},
      {"a part file with a second name elsewhere",
       [](const fs::path& own, const fs::path& outside, const PackSite&) {
         fs::create_directories(own);
         fs::create_hard_link(outside / "precious", own / "model.gguf.part");
       },
       "Too many links (os error 31)"},
      {"a part file that is a FIFO",
       [](const fs::path& own, const fs::path&, const PackSite&) { make_fifo(own / "model.gguf.part"); },
       "Illegal seek (os error 29)"},
      {"an engine sub-folder that links elsewhere",
       [](const fs::path& own, const fs::path& outside, const PackSite& site) {
         fs::create_directories(own);
         fs::create_symlink(outside / "folder", own / site.engine_dir());
       },
       "Not a directory (os error 20)"},
      {"the engine name file's temporary name linking elsewhere",
       [](const fs::path& own, const fs::path& outside, const PackSite&) {
         fs::create_directories(own);
         fs::create_symlink(outside / "precious", own / "engine.ok.part");
       },
       ""},
      {"the engine name file's temporary name a FIFO",
       [](const fs::path& own, const fs::path&, const PackSite&) { make_fifo(own / "engine.ok.part"); }, ""},
  };
  for (const auto& c : cases) {
    PackSite site;
    test::TempDir outside;
    test::write_file(outside.path() / "precious", "precious");
    fs::create_directories(outside.path() / "folder");
    test::Harness h(with_pack(site.manifest()));
    fs::path own = own_dir(h);
    c.plant(own, outside.path(), site);
    ai_get(h, "start");
    // A 30 s bound, so a worker blocked on a FIFO does not hold the wait for its full minute.
    auto s = settled_within(h, 30s);
    if (!s) {
      // A blocked case is recorded and the next one tried.
      ADD_FAILURE() << c.why << ": the worker blocked";
      continue;
    }
    if (c.error.empty()) {
      EXPECT_EQ((*s)["state"], "ready") << c.why << " " << s->dump();
    } else {
      EXPECT_EQ((*s)["state"], "error") << c.why;
      EXPECT_EQ((*s)["error"], c.error) << c.why;
    }
    // The outside file and folder must be unchanged.
    EXPECT_TRUE(test::read_file(outside.path() / "precious") == "precious") << c.why << ": a file outside was written";
    EXPECT_TRUE(fs::is_empty(outside.path() / "folder")) << c.why;
    for (auto name : {"model.gguf", "mmproj.gguf", "engine.ok"}) EXPECT_FALSE(is_link(own / name)) << c.why << name;
  }
}

// A pause marker that links to an outside file is not written through, and a FIFO in its place
// does not block the pause.
TEST(PackDownload, PauseMarkerIsNeitherFollowedNorBlockedOn) {
  PackSite site;
  test::TempDir outside;
  test::write_file(outside.path() / "precious", "precious");
  {
    test::Harness h(with_pack(site.manifest()));
    fs::create_directories(own_dir(h));
    fs::create_symlink(outside.path() / "precious", own_dir(h) / "paused");
    ai_get(h, "pause");
    EXPECT_EQ(test::read_file(outside.path() / "precious"), "precious");
  }
  {
    test::Harness h(with_pack(site.manifest()));
    fs::path marker = own_dir(h) / "paused";
    make_fifo(marker);
    fw::Json s;
    EXPECT_TRUE(runs_without_blocking_on(marker, [&] { s = ai_get(h, "pause"); })) << "the pause blocked on a FIFO";
    EXPECT_EQ(s["state"], "paused");
  }
}

// Three drops that grow the part, with a 20 ms step, make four GETs. Each resumes at the next 256
// KiB mark at least 400 ms after the one before.
TEST(PackDownload, ADropThatGrewThePartIsFollowedByAWait) {
  PackSite site;
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) {
    f.drops = 3;
    f.drop_after = 256 * KiB;
  });
  constexpr auto step = 20ms;  // a wait of 20 steps: 400 ms
  test::Harness h(with_pack(site.manifest(), step));
  ai_get(h, "start");
  EXPECT_EQ(settled(h)["state"], "ready");
  auto gets = site.server.requests("GET", "/hf/model.gguf");
  ASSERT_EQ(gets.size(), 4u);
  for (std::size_t i = 1; i < gets.size(); ++i) {
    // Each drop grew the part: the same address, resumed, after one wait (the failure count stays 0).
    EXPECT_EQ(gets[i].range, fmt::format("bytes={}-", i * 256 * KiB)) << i;
    EXPECT_GE(gets[i].at - gets[i - 1].at, 20 * step) << i;
  }
  EXPECT_TRUE(site.server.requests("GET", "/mirror/1/model.gguf").empty());
}

// Only one worker may fill a folder, whether the other one runs in this process or holds the lock
// from another process.
TEST(PackDownload, OneWriterPerFolder) {
  PackSite site;
  site.server.edit("/hf/model.gguf", [](PackServer::File& f) {
    f.block = 32 * KiB;
    f.delay = 5ms;
  });
  const std::string busy = "another program is filling this AI folder";
  {
    // A second worker on the same folder: it ends at once, asks for nothing, and names the download that fills it.
    test::Harness h(with_pack(site.manifest()));
    ai_get(h, "start");
    ASSERT_TRUE(eventually([&] { return length_of(own_dir(h) / "model.gguf.part") > 0; }));
    // A second Get with its own flags, pointed at the folder the first is filling.
    aiget::Get other;
    other.running->store(true);
    // Runs on this thread and must return at once with its own error text.
    aiget::pack_download_worker({aiget::build_download_list(*aiget::read_pack(site.manifest())).first, own_dir(h),
                                 other.progress, other.control, other.again, other.error, other.running, 1ms});
    EXPECT_EQ(other.error->get(), "a download is filling this AI folder");
    EXPECT_FALSE(other.running->load());
    EXPECT_EQ(settled(h)["state"], "ready");
    // Only the first run's three HEADs were seen, so the second worker asked for nothing.
    EXPECT_EQ(site.server.requests("HEAD").size(), 3u);
    EXPECT_EQ(site.server.max_parallel_gets(), 1);
    EXPECT_EQ(test::read_file(own_dir(h) / "model.gguf"), site.model);
  }
  {
    // Another process holds the folder's lock.
    PackSite site2;
    test::Harness h(with_pack(site2.manifest()));
    // The lock file the worker takes, which stays in the folder after a good run.
    fs::path lock = own_dir(h) / "download.lock";
    fs::create_directories(own_dir(h));
    // locked tells the parent the child holds the lock; release lets the child exit.
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
      // An exclusive flock held for as long as the child lives.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 1;
      if (::write(locked[1], &c, 1) != 1 || ::read(release[0], &c, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    char c = 0;
    // Waits until the child holds the lock before starting.
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    ai_get(h, "start");
    auto s = settled(h);
    EXPECT_EQ(s["state"], "error");
    // A lock held by another process gives a different text than one held in this process.
    EXPECT_EQ(s["error"], busy);
    EXPECT_TRUE(site2.server.requests().empty());
    // Lets the child go. Its exit frees the lock, and a new start then completes.
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
    ai_get(h, "start");
    EXPECT_EQ(settled(h)["state"], "ready");
  }
}

// Every manifest whose local name is not a single plain file name (a path, a separator, a dot
// name, an empty name or one with an embedded NUL) switches the download off with no request.
TEST(PackDownload, LocalNamesThatAreNoPlainFileNameMakeTheManifestUnusable) {
  for (const std::string& as : std::vector<std::string>{"../model.gguf", "/tmp/model.gguf", "sub/model.gguf", "a\\b",
                                                        "..", ".", "", std::string("model\0.gguf", 11)}) {
    PackSite site;
    auto manifest = fw::Json::parse(site.manifest());
    manifest["files"][0]["as"] = as;
    test::Harness h(with_pack(manifest.dump()));
    EXPECT_EQ(ai_get(h, "start"), status_of("off", 0, 0)) << as;
    EXPECT_FALSE(h.app().state<aiget::Get>().running->load()) << as;
    EXPECT_TRUE(site.server.requests().empty()) << as;
  }
  // Dots inside a name are a name all the same.
  PackSite site;
  auto manifest = fw::Json::parse(site.manifest());
  manifest["files"][0]["as"] = "...model.gguf";
  test::Harness h(with_pack(manifest.dump()));
  EXPECT_EQ(ai_get(h, "status")["state"], "none");
}

// Checks engine.ok as a FIFO, and as a link to a name file outside the folder.
TEST(PackDownload, EngineNameFileIsNeitherFollowedNorBlockedOn) {
  PackSite site;
  {
    test::Harness h(with_pack(site.manifest()));
    make_fifo(own_dir(h) / "engine.ok");
    test::write_file(own_dir(h) / "model.gguf", site.model);
    fw::Json ready, status;
    // Readiness and status must both return without waiting for a writer on the FIFO.
    EXPECT_TRUE(runs_without_blocking_on(own_dir(h) / "engine.ok", [&] {
      ready = h.call("qel_ai_ready").value();
      status = ai_get(h, "status");
    }));
    // A FIFO name file counts as no engine.
    EXPECT_EQ(ready.dump(), R"({"ready":false,"vision":false})");
    EXPECT_EQ(status["state"], "none");
  }
  for (const bool others : {false, true}) {
    // A name file that links to the user's own file counts as readiness counts it; one of another user as none.
    if (others && !test::can_give_away()) continue;
    test::Harness h(with_pack(site.manifest()));
    test::TempDir outside;
    test::write_file(outside.path() / "engine.ok", site.engine_dir());
    if (others) {
      ASSERT_TRUE(test::give_away(outside.path() / "engine.ok"));
    }
    fs::path own = own_dir(h);
    test::write_file(own / site.engine_dir() / "llama-server", "#!/bin/sh\n");
    test::write_file(own / "model.gguf", site.model);
    test::write_file(own / "mmproj.gguf", site.mmproj);
    fs::create_symlink(outside.path() / "engine.ok", own / "engine.ok");
    EXPECT_EQ(h.call("qel_ai_ready").value().dump(),
              others ? R"({"ready":false,"vision":false})" : R"({"ready":true,"vision":true})");
    EXPECT_EQ(ai_get(h, "status")["state"], others ? "none" : "ready");
  }
}

// The download reads "engine.ok" as readiness does: longer than its bound it names nothing, and a sparse file of a
// GiB is answered at once, without being read.
TEST(PackDownload, LongEngineNameFileNamesNothing) {
  PackSite site;
  const auto bound = static_cast<std::size_t>(ai::engine_marker_bound);
  struct Case {
    const char* what;
    std::size_t length;
    bool sparse;
    bool taken;
  } cases[] = {
      {"padded to the bound", bound, false, true},
      {"padded one byte past the bound", bound + 1, false, false},
      {"a sparse GiB", std::size_t{1} << 30, true, false},
  };
  for (const auto& c : cases) {
    test::Harness h(with_pack(site.manifest()));
    fs::path own = own_dir(h);
    test::write_file(own / site.engine_dir() / "llama-server", "#!/bin/sh\n");
    test::write_file(own / "model.gguf", site.model);
    test::write_file(own / "mmproj.gguf", site.mmproj);
    std::string marker = site.engine_dir();
    // Spaces pad the name to the exact length; padded to the bound, the name still counts.
    if (!c.sparse) marker.resize(c.length, ' ');
    test::write_file(own / "engine.ok", marker);
    if (c.sparse) {
      // truncate extends the file to 1 GiB without writing its bytes, leaving a sparse file.
      ASSERT_EQ(::truncate((own / "engine.ok").c_str(), static_cast<off_t>(c.length)), 0);
    }
    // Status and readiness must agree in every case.
    EXPECT_EQ(ai_get(h, "status")["state"], c.taken ? "ready" : "none") << c.what;
    EXPECT_EQ(h.call("qel_ai_ready").value().dump(),
              c.taken ? R"({"ready":true,"vision":true})" : R"({"ready":false,"vision":false})")
        << c.what;
  }
}
