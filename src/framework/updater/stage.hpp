#pragma once
// Where a downloaded installer waits until it runs: a new private folder "update-XXXXXX" (mode 0700) in the
// stage root, the application's cache folder, where the user may run programs (a temporary folder is often
// mounted without that right). The installer file is made there exclusively, without following links, filled
// through its descriptor and closed before it runs.
//
// A stage folder in use is locked: whoever uses it holds an exclusive flock on the folder itself, this program
// while it downloads and checks the update, then the installer, which inherits the locked descriptor, for as long as
// it runs. The clean-up at start removes only folders whose lock it can take, so a second instance of the program
// or a start during the installation never removes a folder under its user.
#include <cstdint>
#include <filesystem>
#include <span>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace qel::fw {

class StagedInstaller {
 public:
  // Makes the stage root (0700) when it is missing, a new stage folder in it, locked, and the empty installer file.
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

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path program() const { return folder_ / "installer"; }
  // The stage folder's descriptor that holds its lock: the installer started from the folder inherits it.
  int lock_fd() const { return lock_.get(); }
  // Leaves the folder behind for the installer started from it; the first clean-up after it ended removes it.
  void keep() { keep_ = true; }

 private:
  StagedInstaller() = default;
  std::filesystem::path folder_;
  UniqueFd lock_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool keep_ = false;
};

// Removes the stage folders that earlier updates left in `root`; a folder whose lock is held (an update in
// progress, an installer still running) is left alone, nothing else there is touched, and links are removed, not
// followed.
void remove_stale_stages(const std::filesystem::path& root);

}  // namespace qel::fw
