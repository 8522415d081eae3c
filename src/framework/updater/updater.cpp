/*
 * Checks update endpoints for a JSON manifest that offers a newer version, downloads the installer
 * it names into a locked stage folder, verifies the file's minisign signature against the
 * configured key, then starts the installer detached and ends this process. Updater::create checks
 * every endpoint address and decodes the key and the install mode before anything is fetched. The
 * calls go in order: check() gives an UpdateOffer, download() streams it into a StagedInstaller
 * under a size bound, verify() takes that installer and returns a VerifiedUpdate only when the
 * signature holds, and install() runs it. The plugin checks the install mode at start and clears
 * stale stage folders.
 */
#include "framework/updater/updater.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "framework/updater/fetch.hpp"
#include "framework/updater/minisign.hpp"
#include "framework/updater/process.hpp"

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

bool is_loopback_host(const Url& url) {
  if (!url.host) return false;
  const std::string& h = *url.host;
  if (h == "[::1]") return true;
  // The parser normalises IPv4 literals, so a dotted quad starting "127." is the whole 127.0.0.0/8.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// "1 MiB", "4 GiB": a bound in the unit it was set in.
std::string size_text(std::uint64_t n) {
  // Picks the largest unit that divides n exactly: 3·2^20 gives "3 MiB", 1.5 MiB gives "1536 KiB",
  // and 0 falls through to "0 bytes".
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) return fmt::format("{} GiB", n >> 30);
  if (n >= (1ull << 20) && n % (1ull << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1ull << 10) && n % (1ull << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

// Reads the file back through its descriptor in pieces; `size` bytes must be there.
template <class F>
Status read_back(int fd, std::uint64_t size, F&& each) {
  // One 256 KiB buffer is reused for every read, so a span handed to `each` is valid only until
  // the next pread.
  std::vector<std::uint8_t> buffer(1 << 18);
  for (std::uint64_t at = 0; at < size;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("the staged update cannot be read: " + os_error_text(errno));
    // End of file before `size` bytes means the file holds less than append() counted.
    if (n == 0) return fail("the staged update cannot be read: it is shorter than its download");
    each(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A prehashed signature: the file's BLAKE2b-512 hash, streamed, so memory stays small whatever its size.
Status verify_prehashed_file(const minisign::PublicKey& key, const minisign::Signature& sig, int fd,
                             std::uint64_t size) {
  minisign::Prehash hash;
  // A read error comes back before finish() is reached.
  if (auto s = read_back(fd, size, [&](std::span<const std::uint8_t> piece) { hash.update(piece); }); !s) return s;
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  return minisign::verify_prehashed(key, sig, *digest);
}

// A legacy signature covers the file itself, which Ed25519 must see whole: the file is mapped, not read into
// memory, so its pages stay those of the file.
Status verify_whole_file(const minisign::PublicKey& key, const minisign::Signature& sig, int fd, std::uint64_t size) {
  // mmap refuses a zero length, so an empty file is verified as an empty span.
  if (size == 0) return minisign::verify(key, sig, {});
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail("the staged update cannot be read: " + os_error_text(errno));
  // The mapping is released whatever the verification returned.
  auto s = minisign::verify(key, sig, {static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(size)});
  ::munmap(map, static_cast<std::size_t>(size));
  return s;
}

// Missing or null gives an empty string, as does a present "", so callers that must tell these
// apart look at the key again.
Result<std::string> optional_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

// Null counts as missing here.
Result<std::string> required_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fail(fmt::format("\"{}\" is missing or not a string", key));
  return it->get<std::string>();
}

}  // namespace

// Plain http passes only for a loopback host; every other scheme or host fails with the full
// address.
Status check_update_address(const Url& url) {
  if (url.scheme == "https") return {};
  if (url.scheme == "http" && is_loopback_host(url)) return {};
  return fail(fmt::format("the update address {} is not https", url.href()));
}

Result<std::optional<UpdateOffer>> read_manifest(std::string_view body, const SemVer& current,
                                                 std::string_view platform_key) {
  auto bad = [](std::string_view why) { return fail(fmt::format("the update answer cannot be read: {}", why)); };
  // With exceptions off, invalid JSON yields a discarded value instead of throwing.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return bad("not JSON");
  if (!j.is_object()) return bad("not an object");
  auto version_text = required_text(j, "version");
  if (!version_text) return bad(version_text.error());
  // Release pipelines often tag versions "v1.2.3".
  std::string_view v = *version_text;
  // Only one leading 'v' is dropped: "vv1.0.0" still fails to parse.
  if (v.starts_with('v')) v.remove_prefix(1);
  auto version = SemVer::parse(v);
  if (!version) return bad(version.error());
  auto notes = optional_text(j, "notes");
  if (!notes) return bad(notes.error());
  auto pub_date = optional_text(j, "pub_date");
  if (!pub_date) return bad(pub_date.error());

  // Without "platforms", url and signature come from the top level; with it, they come only from
  // the entry for this platform, and a top-level url is ignored.
  const nlohmann::json* target = &j;
  if (auto p = j.find("platforms"); p != j.end()) {
    if (!p->is_object()) return bad("\"platforms\" is not an object");
    auto entry = p->find(platform_key);
    if (entry == p->end() || !entry->is_object())
      return bad(fmt::format("no \"{}\" entry in \"platforms\"", platform_key));
    target = &*entry;
  }
  auto url = required_text(*target, "url");
  if (!url) return bad(url.error());
  auto signature = required_text(*target, "signature");
  if (!signature) return bad(signature.error());
  auto parsed = parse_url(*url);
  // These errors are reported even for a manifest that is not newer, since the version comparison
  // comes after them.
  if (!parsed) return bad(parsed.error());

  // Equal or older means no offer and no error; the address check below is then skipped too.
  if (version->compare(current) != std::strong_ordering::greater) return std::optional<UpdateOffer>();
  // An offer the download would refuse is none to make: it is never asked about or fetched.
  if (auto s = check_update_address(*parsed); !s) return bad(s.error());
  UpdateOffer offer;
  offer.version = version->text();
  // Presence is checked again so that an absent or null field stays unset, while a present empty
  // string is kept.
  if (j.contains("notes") && !j["notes"].is_null()) offer.notes = *notes;
  if (j.contains("pub_date") && !j["pub_date"].is_null()) offer.pub_date = *pub_date;
  // The offer holds the normalised address, which download() parses again.
  offer.url = parsed->href();
  offer.signature = *signature;
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::vector<std::string>> installer_args(std::string_view install_mode) {
  // Empty and "passive" both give "--passive"; "basicUi" passes no argument; names are matched
  // exactly, case included.
  if (install_mode.empty() || install_mode == "passive") return std::vector<std::string>{"--passive"};
  if (install_mode == "quiet") return std::vector<std::string>{"--quiet"};
  if (install_mode == "basicUi") return std::vector<std::string>{};
  return fail(fmt::format("unknown install mode \"{}\"", install_mode));
}

Result<Updater> Updater::create(const UpdaterSettings& settings, const SemVer& current, fs::path stage_root) {
  Updater u;
  if (settings.endpoints.empty()) return fail("no update endpoint is configured");
  // Each endpoint is filled with target, architecture and the current version and checked; the
  // first bad one fails the whole creation, and the rest keep their configured order for check().
  for (const auto& e : settings.endpoints) {
    auto url = fill_update_url(e, update_target, update_arch, current.text());
    if (!url) return fail(url.error());
    if (auto s = check_update_address(*url); !s) return fail(s.error());
    u.endpoints_.push_back(std::move(*url));
  }
  if (settings.pubkey.empty()) return fail("no update public key is configured");
  auto key = minisign::decode_public_key(settings.pubkey);
  if (!key) return fail(fmt::format("the update public key cannot be used: {}", key.error()));
  u.key_ = *key;
  auto args = installer_args(settings.install_mode);
  if (!args) return fail(args.error());
  u.installer_args_ = std::move(*args);
  u.current_ = current;
  u.stage_root_ = std::move(stage_root);
  return u;
}

Result<Updater> Updater::for_app(const App& app) {
  auto settings = app.config().updater();
  if (!settings) return fail(settings.error());
  auto root = app.paths().app_cache_dir();
  if (!root) return fail(root.error());
  return create(*settings, app.package_info().version, std::move(*root));
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  // The same "target-arch" form names the entry looked up in "platforms".
  const std::string platform_key = fmt::format("{}-{}", update_target, update_arch);
  std::string last_error = "no update endpoint answered";
  // One time limit for the whole check, whichever endpoints it asks.
  const auto deadline = std::chrono::steady_clock::now() + limits_.check_time;
  for (const auto& endpoint : endpoints_) {
    // The remaining time becomes this request's limit; once it is used up, the loop ends and the
    // last failure seen is returned, or the default text when no endpoint was asked.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::string body;
    bool too_large = false;
    // `too_large` tells a transfer stopped for its size from other failures; it fails the check at
    // once, without trying further endpoints.
    auto fits = [&](std::uint64_t n) {
      if (n <= limits_.manifest_bytes) return true;
      too_large = true;
      return false;
    };
    auto answer = updater_http::get(
        endpoint.href(), "application/json", {left, 1, std::chrono::seconds(60)},
        [&](const updater_http::Answer& a) {
          // The body of a failure status is not read: the next endpoint gets what is left of the time.
          const bool success = a.status >= 200 && a.status <= 299;
          // A missing Content-Length counts as zero, leaving the bound to the piece callback.
          return success && fits(a.content_length.value_or(0));
        },
        [&](std::string_view piece) {
          if (!fits(body.size() + piece.size())) return false;
          body.append(piece);
          return true;
        });
    if (too_large)
      return fail(
          fmt::format("the update answer cannot be read: it is larger than {}", size_text(limits_.manifest_bytes)));
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    // 204 means no update; its body is not read.
    if (answer->status == 204) return std::optional<UpdateOffer>();
    if (answer->status < 200 || answer->status > 299) {
      last_error = fmt::format("the update endpoint answered {}", updater_http::status_text(answer->status));
      continue;
    }
    // The first successful answer decides: a manifest that cannot be read is not retried at
    // another endpoint.
    return read_manifest(body, current_, platform_key);
  }
  return fail(last_error);
}

Result<StagedInstaller> Updater::download(const UpdateOffer& offer, const DownloadHandlers& handlers) const {
  auto url = parse_url(offer.url);
  if (!url) return fail(url.error());
  if (auto s = check_update_address(*url); !s) return fail(s.error());
  auto staged = StagedInstaller::create(stage_root_);
  if (!staged) return fail(staged.error());
  std::optional<std::uint64_t> announced;
  bool too_large = false;
  Status stored;
  auto fits = [&](std::uint64_t n) {
    if (n <= limits_.download_bytes) return true;
    too_large = true;
    return false;
  };
  auto answer = updater_http::get(
      url->href(), "application/octet-stream",
      {std::chrono::milliseconds(0), limits_.download_min_speed, limits_.download_speed_window},
      [&](const updater_http::Answer& a) {
        announced = a.content_length;
        // A missing Content-Length stays empty in `announced` and is passed to on_piece as
        // unknown.
        return a.status >= 200 && a.status <= 299 && fits(announced.value_or(0));
      },
      [&](std::string_view piece) {
        // The bound is checked before appending, so the stored file never exceeds download_bytes.
        if (!fits(staged->size() + piece.size())) return false;
        stored = staged->append({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        if (!stored) return false;
        if (handlers.on_piece) handlers.on_piece(piece.size(), announced);
        return true;
      });
  // The size and storage reasons are checked before `answer`, so they are reported ahead of
  // whatever the stopped transfer returned; on every failure `staged` is destroyed, which removes
  // its stage folder.
  if (too_large)
    return fail(fmt::format("the update download failed: the update is larger than {}",
                            size_text(limits_.download_bytes)));
  if (!stored) return fail(stored.error());
  if (!answer) return fail(fmt::format("the update download failed: {}", answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("`Download request failed with status: {}`", updater_http::status_text(answer->status)));
  if (handlers.on_finish) handlers.on_finish();
  return std::move(*staged);
}

// `staged` is taken by value: on any failure it is destroyed here and its folder removed.
Result<VerifiedUpdate> Updater::verify(const UpdateOffer& offer, StagedInstaller staged) const {
  auto sig = minisign::decode_signature(offer.signature);
  if (!sig) return fail(sig.error());
  // Both paths read through the still-open descriptor; close() cannot come first, because it
  // releases that descriptor.
  auto verified = sig->prehashed ? verify_prehashed_file(key_, *sig, staged.fd(), staged.size())
                                 : verify_whole_file(key_, *sig, staged.fd(), staged.size());
  if (!verified) return fail(verified.error());
  // start() refuses a file that is still open, so closing is part of a successful verification.
  if (auto s = staged.close(); !s) return fail(s.error());
  return VerifiedUpdate(std::move(staged));
}

Status Updater::install(App& app, const VerifiedUpdate& update) const {
  // The clean-up runs before the start, so when an error comes back it has already happened.
  app.cleanup_before_exit();
  // The stage folder stays for the installer that runs from it, locked by the descriptor it inherits; the first
  // start after the installer ended removes it.
  auto pid = update.staged().start(installer_args_);
  if (!pid) return fail(fmt::format("the installer could not be started: {}", pid.error()));
  std::fflush(nullptr);
  // std::_Exit runs no destructors, so the StagedInstaller inside `update` is never destroyed and
  // its folder and lock remain for the installer; stdio is flushed above because _Exit does not
  // flush it.
  std::_Exit(0);
}

Plugin updater_plugin() {
  return {"updater", [](App& app) -> Status {
            // A bad configuration or install mode fails the start; a cache folder that cannot be
            // found only skips the clean-up.
            auto settings = app.config().updater();
            if (!settings) return fail(settings.error());
            if (auto args = installer_args(settings->install_mode); !args) return fail(args.error());
            // An installer that ran has replaced the program by now; what it ran from goes, but not a folder still
            // in use by another instance's update or a running installer.
            if (auto root = app.paths().app_cache_dir()) remove_stale_stages(*root);
            return {};
          }};
}

}  // namespace qel::fw
