#pragma once
// Files of an AI folder, reached through the folder's open descriptor. Others may write the folder: a name is opened
// without following a link and without blocking, and only a plain file is used.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace qel::ai {

// Opens `name` in the folder `dir` as a plain file. Answers an invalid descriptor with errno set: the open's own
// (ELOOP for a link), EISDIR for a folder, ESPIPE for anything else that is not a plain file (a FIFO, a device).
fw::UniqueFd open_file_at(int dir, const std::string& name, int flags, unsigned mode = 0);

// The length of an open file; 0 when it cannot be examined.
std::uint64_t open_file_length(int fd);

// What a writer of an AI folder answers while another program holds the folder's lock, and while a writer of this
// program does.
inline constexpr std::string_view folder_busy_text = "another program is filling this AI folder";
inline constexpr std::string_view folder_download_text = "a download is filling this AI folder";
inline constexpr std::string_view folder_adoption_text = "an AI folder is being copied into this AI folder";

// Who in this program holds a folder's lock: what another writer is told meanwhile.
enum class FolderWriter { download, adoption };

// A folder's lock, held until the object goes.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(fw::UniqueFd fd, unsigned long long dev, unsigned long long ino);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept;
  ~FolderLock();

 private:
  void release();
  fw::UniqueFd fd_;
  unsigned long long dev_ = 0, ino_ = 0;
};

// One writer per AI folder, also across the programs of the family: the download and the adoption of a folder each
// hold this lock while they work. It is taken without waiting on the folder's "download.lock", a plain file opened
// for reading and writing (flock on NFS needs that), made when missing. While another holds it: folder_busy_text, or
// the text of the writer of this program that holds it.
Result<FolderLock> lock_ai_folder(int dir, FolderWriter who);

}  // namespace qel::ai
