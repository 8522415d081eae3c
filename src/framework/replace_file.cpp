#include "framework/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/fd.hpp"
#include "framework/fresh_folder.hpp"

namespace qel::fw {

Status replace_file_at(int dir, const std::string& name, std::string_view content, mode_t mode) {
  // A name of its own for each writer: two writers never rename each other's half-written file into place.
  std::string tmp;
  UniqueFd fd;
  for (int taken = 0; !fd; ++taken) {
    tmp = fresh_name("." + name.substr(0, 200) + ".");
    fd = UniqueFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && (errno != EEXIST || taken == 100)) return fail(os_error_text(errno));
  }
  auto drop = [&](int err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(os_error_text(err));
  };
  if (auto w = write_all(fd.get(), content.data(), content.size()); !w) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return w;
  }
  if (::fsync(fd.get()) != 0) return drop(errno);
  if (::close(fd.release()) != 0) return drop(errno);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return drop(errno);
  // The rename itself reaches the disk only with the folder.
  if (::fsync(dir) != 0 && errno != EINVAL) return fail(os_error_text(errno));
  return {};
}

Status replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  const std::filesystem::path folder = file.parent_path();
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error_text(errno));
  return replace_file_at(dir.get(), file.filename().string(), content, mode);
}

}  // namespace qel::fw
