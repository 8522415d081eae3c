#pragma once
// Where a downloaded installer waits until it runs: a new private folder "update-XXXXXX" (mode 0700) in the
// stage root, the application's cache folder, where the user may run programs (a temporary folder is often
// mounted without that right). The installer file is made there exclusively, without following links, filled
// through its descriptor and closed before it runs.
#include <cstdint>
#include <filesystem>
#include <span>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace qel::fw {

class StagedInstaller {
 public:
  // Makes the stage root (0700) when it is missing, a new stage folder in it and the empty installer file.
  static Result<StagedInstaller> create(const std::filesystem::path& root);

  StagedInstaller(StagedInstaller&& o) noexcept;
  StagedInstaller& operator=(StagedInstaller&&) = delete;
  StagedInstaller(const StagedInstaller&) = delete;
  // Removes the stage folder, unless kept for the installer that runs from it.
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
  // Leaves the folder behind for the installer started from it; the next start removes it.
  void keep() { keep_ = true; }

 private:
  StagedInstaller() = default;
  std::filesystem::path folder_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool keep_ = false;
};

// Removes the stage folders that earlier updates left in `root`; nothing else there is touched, and links are
// removed, not followed.
void remove_stale_stages(const std::filesystem::path& root);

}  // namespace qel::fw
