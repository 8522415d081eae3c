#pragma once
// The updater: asks the configured endpoint for an update, downloads it with progress, verifies its minisign
// signature and hands over to the installer it holds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/result.hpp"
#include "framework/updater/minisign.hpp"
#include "framework/updater/stage.hpp"
#include "framework/url.hpp"

namespace qel::fw {

// What this build fills into the endpoint's "{{target}}" and "{{arch}}".
inline constexpr std::string_view update_target = "linux";
inline constexpr std::string_view update_arch = "x86_64";

struct UpdateOffer {
  std::string version;  // the offered version in its text form
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the download address
  std::string signature;  // Base64 of the minisign signature file
};

// An update address: https, or http to a loopback address (127.0.0.0/8, ::1).
Status check_update_address(const Url& url);

// Reads the endpoint's answer: "version", "notes", "pub_date", and "url" and "signature" either in
// "platforms"["<target>-<arch>"] or at the top. None when the version is not above the running one; an error for an
// offer whose download address check_update_address refuses.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view body, const SemVer& current,
                                                 std::string_view platform_key);

// Command-line arguments of the installer for an install mode ("passive" when none is set).
Result<std::vector<std::string>> installer_args(std::string_view install_mode);

// The bounds of the updater's requests. Only tests set other values than these.
struct UpdateLimits {
  std::uint64_t manifest_bytes = 1ull << 20;  // a larger answer reads as a broken one
  std::uint64_t download_bytes = 4ull << 30;
  std::chrono::milliseconds check_time{std::chrono::seconds(60)};  // the whole check request
  long download_min_speed = 1024;                                   // bytes a second ...
  std::chrono::seconds download_speed_window{60};                   // ... over this long
};

// A downloaded installer, in its stage folder and closed, whose signature was verified; only Updater::verify
// makes one.
class VerifiedUpdate {
 public:
  const StagedInstaller& staged() const { return staged_; }

 private:
  friend class Updater;
  explicit VerifiedUpdate(StagedInstaller staged) : staged_(std::move(staged)) {}
  StagedInstaller staged_;
};

struct DownloadHandlers {
  // Every piece: its length and the announced size (none when the answer announced none).
  std::function<void(std::size_t length, std::optional<std::uint64_t> announced)> on_piece;
  // Once, after the last piece.
  std::function<void()> on_finish;
};

class Updater {
 public:
  // The endpoints filled for this build and the running version; every one must pass check_update_address. The
  // public key must decode. Installers are staged in new folders inside `stage_root`.
  static Result<Updater> create(const UpdaterSettings& settings, const SemVer& current,
                                std::filesystem::path stage_root);
  // From the app's configuration, package version and cache folder.
  static Result<Updater> for_app(const App& app);

  const std::vector<Url>& endpoints() const { return endpoints_; }
  void set_limits(const UpdateLimits& limits) { limits_ = limits; }

  // One request per endpoint until one answers: 204 is no update, otherwise the manifest. An offer whose download
  // address would be refused is an error here, before anything is asked or fetched.
  Result<std::optional<UpdateOffer>> check() const;
  // The body, streamed into a new stage folder; its address must pass check_update_address.
  Result<StagedInstaller> download(const UpdateOffer& offer, const DownloadHandlers& handlers) const;
  // Checks the staged file's signature from the file and closes it.
  Result<VerifiedUpdate> verify(const UpdateOffer& offer, StagedInstaller staged) const;
  // Runs the framework's clean-up, starts the staged installer detached with the install mode's arguments and
  // ends the process with status 0. Comes back only with an error.
  Status install(App& app, const VerifiedUpdate& update) const;

 private:
  Updater() = default;
  std::vector<Url> endpoints_;
  minisign::PublicKey key_;
  std::vector<std::string> installer_args_;
  SemVer current_;
  std::filesystem::path stage_root_;
  UpdateLimits limits_;
};

// The platform service: checks the settings when the app is built and removes the stage folders that earlier
// updates left behind.
Plugin updater_plugin();

}  // namespace qel::fw
