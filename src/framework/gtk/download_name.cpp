/*
 * Picks and reserves a download's file: download_destination falls back to the home folder,
 * claim_download_file creates the first free name exclusively and records its device and inode,
 * and release_download_file later removes it only while it is that same empty file.
 */
#include "framework/gtk/download_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qel::fw::gtk {

namespace fs = std::filesystem;

namespace {
constexpr int max_number = 9999;
}

fs::path numbered_name(const fs::path& wanted, int k) {
  const std::string name = wanted.filename().string();
  std::size_t dot = name.rfind('.');
  // "report.tar.gz" with k 2 gives "report.tar (2).gz"; ".bashrc" gives ".bashrc (1)".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return wanted.parent_path() / (name.substr(0, dot) + " (" + std::to_string(k) + ")" + name.substr(dot));
}

Result<ClaimedFile> claim_download_file(const fs::path& wanted) {
  // Tries the plain name and then 1 to 9999; when every one exists, fails with the EEXIST text.
  for (int k = 0; k <= max_number; ++k) {
    fs::path p = k == 0 ? wanted : numbered_name(wanted, k);
    // O_EXCL: an existing entry of any kind, a link included, is never opened, only counted as taken.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat st {};
      ::fstat(fd, &st);
      ::close(fd);
      return ClaimedFile{std::move(p), st.st_dev, st.st_ino};
    }
    // Any other error, such as a missing folder, stops at once.
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

fs::path download_destination(const fs::path& wanted, const fs::path& home) {
  std::error_code ec;
  fs::path folder = wanted.parent_path();
  if (!folder.empty() && fs::is_directory(folder, ec)) return wanted;
  fs::path name = wanted.filename();
  // Keeps home / name from naming home itself or its parent.
  if (name.empty() || name == "." || name == "..") name = "download";
  return home / name;
}

void release_download_file(const ClaimedFile& claimed) {
  struct stat st {};
  // lstat does not follow a link put at the path.
  if (::lstat(claimed.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_dev == claimed.dev &&
      st.st_ino == claimed.ino)
    ::unlink(claimed.path.c_str());
}

}  // namespace qel::fw::gtk
