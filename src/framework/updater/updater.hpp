#pragma once
// The updater: asks the configured endpoint for an update, downloads it with progress, verifies its minisign
// signature and hands over to the installer it holds.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/result.hpp"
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
// "platforms"["<target>-<arch>"] or at the top. None when the version is not above the running one.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view body, const SemVer& current,
                                                 std::string_view platform_key);

// Command-line arguments of the installer for an install mode ("passive" when none is set).
Result<std::vector<std::string>> installer_args(std::string_view install_mode);

// A downloaded body whose signature was verified; only Updater::verify makes one.
class VerifiedUpdate {
 public:
  const std::vector<std::uint8_t>& body() const { return body_; }

 private:
  friend class Updater;
  explicit VerifiedUpdate(std::vector<std::uint8_t> body) : body_(std::move(body)) {}
  std::vector<std::uint8_t> body_;
};

struct DownloadHandlers {
  // Every piece: its length and the announced size (none when the answer announced none).
  std::function<void(std::size_t length, std::optional<std::uint64_t> announced)> on_piece;
  // Once, after the last piece.
  std::function<void()> on_finish;
};

class Updater {
 public:
  // The endpoints filled for this build and the running version; every one must pass check_update_address.
  static Result<Updater> create(const UpdaterSettings& settings, const SemVer& current);

  const std::vector<Url>& endpoints() const { return endpoints_; }

  // One request per endpoint until one answers: 204 is no update, otherwise the manifest.
  Result<std::optional<UpdateOffer>> check() const;
  // The whole body; its address must pass check_update_address.
  Result<std::vector<std::uint8_t>> download(const UpdateOffer& offer, const DownloadHandlers& handlers) const;
  Result<VerifiedUpdate> verify(const UpdateOffer& offer, std::vector<std::uint8_t> body) const;
  // Writes the installer into a private temporary folder, runs the framework's clean-up, starts the installer
  // detached with the install mode's arguments and ends the process with status 0. Comes back only with an error.
  Status install(App& app, const VerifiedUpdate& update) const;

 private:
  Updater() = default;
  std::vector<Url> endpoints_;
  std::string pubkey_;
  std::vector<std::string> installer_args_;
  SemVer current_;
};

// The platform service: checks the settings when the app is built.
Plugin updater_plugin();

}  // namespace qel::fw
