#pragma once
// Where a downloaded installer waits until it runs: a new private folder "update-XXXXXX" (mode 0700) in the
// stage root, the application's cache folder, where the user may run programs (a temporary folder is often
// mounted without that right). The installer file is made there exclusively, without following links, filled
// through its descriptor and closed before it runs.
//
// The stage root and each stage folder must be the user's own and writable by nobody else, checked on descriptors
// opened without following links (a root that only its group may write to, as a umask of 002 makes it, has that
// taken away by its owner first); everything in them is then reached through those descriptors, and the installer
// is run through its folder's descriptor, so nobody else can put another program where the verified one lies.
//
// A stage folder in use is locked: whoever uses it holds an exclusive flock on its plain file "lock" (open for
// reading and writing, as flock on NFS needs), this program while it downloads and checks the update, then the
// installer, which inherits the lock's descriptor, for as long as it runs. The clean-up at start removes only
// folders whose lock it can take, so a second instance of the program or a start during the installation never
// removes a folder under its user.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace qel::fw {

class StagedInstaller {
 public:
  static constexpr const char* program_name = "installer";
  static constexpr const char* lock_name = "lock";

  // Makes the stage root (0700) when it is missing, checks it, and makes a new stage folder in it, locked, with the
  // empty installer file.
  static Result<StagedInstaller> create(const std::filesystem::path& root);

  StagedInstaller(StagedInstaller&& o) noexcept;
  StagedInstaller& operator=(StagedInstaller&&) = delete;
  StagedInstaller(const StagedInstaller&) = delete;
  // Removes the stage folder, unless kept for the installer that runs from it, and lets go of the lock.
  ~StagedInstaller();

  Status append(std::span<const std::uint8_t> bytes);
  std::uint64_t size() const { return size_; }
  // The open installer file, until close(); reads go through pread.
  int fd() const { return fd_.get(); }
  // Flushes and closes the file: the installer must be complete and closed before it runs (an open writer makes
  // exec fail with "text file busy").
  Status close();

  // The folder's path, for showing; everything is done through its descriptor.
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path program() const { return folder_ / program_name; }
  // The descriptor of the lock file, held while the folder is in use.
  int lock_fd() const { return lock_.get(); }
  // Starts the closed installer detached, through the folder's descriptor, with `args`. It gets the lock as
  // descriptor 3 and holds it while it runs, and its folder as descriptor 4 (a script is read as
  // /dev/fd/4/installer).
  Result<pid_t> start(std::span<const std::string> args) const;
  // Leaves the folder behind for the installer started from it; the first clean-up after it ended removes it.
  void keep() { keep_ = true; }

 private:
  StagedInstaller() = default;
  std::filesystem::path folder_;
  std::string name_;  // the folder's name in the root
  UniqueFd root_;
  UniqueFd dir_;
  UniqueFd lock_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool keep_ = false;
};

// Removes the stage folders that earlier updates left in `root`; a folder whose lock is held (an update in
// progress, an installer still running) is left alone, nothing else there is touched, and links are removed, not
// followed. A root that fails the checks of create() is not touched.
void remove_stale_stages(const std::filesystem::path& root);

}  // namespace qel::fw
