#pragma once
// Path operations shared by the opened-file registry, the per-user lists and the PDF commands. Paths are compared
// by their components, so letter case counts and "a//b/" equals "a/b".
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace qel::pdffile {

namespace fs = std::filesystem;

using TypeTable = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 5> OpenableTypes{"pdf", "jpg", "jpeg", "png", "zip"};
inline constexpr std::array<std::string_view, 3> PictureTypes{"jpg", "jpeg", "png"};

// Component-wise equality: repeated and trailing separators and inner "." components do not count.
bool paths_equal(const fs::path& a, const fs::path& b);
// A text that two paths share exactly when paths_equal holds for them, to look paths up by.
std::string path_equal_key(const fs::path& p);

// What a file is, whatever the spelling of its path: device and inode, links followed. None when it does not exist.
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id_of(const fs::path& p);
// Equal paths, or two spellings (a linked folder, "..") of one existing file.
bool same_file(const fs::path& a, const fs::path& b);

// The path as UTF-8, every invalid sequence replaced by U+FFFD.
std::string path_text(const fs::path& p);
// True when the path's bytes are valid UTF-8 (only then can it be stored in a JSON list).
bool path_is_unicode(const fs::path& p);

// Name parts. None when the path ends in a root, "." or ".." or is empty.
std::optional<fs::path> file_name_of(const fs::path& p);
// The part after the last dot of the file name, unless that dot starts the name.
std::optional<std::string> extension_of(const fs::path& p);
// The file name without dot and extension (the whole name when it has none).
std::optional<std::string> stem_text(const fs::path& p);
// None for a root or an empty path; a bare file name has the empty path as parent.
std::optional<fs::path> parent_of(const fs::path& p);

// The path with its extension replaced by ext, or added when it has none; unchanged without a file name.
fs::path with_extension(const fs::path& p, std::string_view ext);
bool ascii_iequal(std::string_view a, std::string_view b);

// The path exists and, following links, is not a folder.
bool is_file(const fs::path& p);
// The path exists and, following links, is a folder.
bool is_folder(const fs::path& p);

bool has_extension_in(const fs::path& p, TypeTable table);
bool is_openable_file(const fs::path& p);
// The canonical form of p when that names a regular file with an openable extension. Both tests are made on the
// canonical path, so a link counts by what it leads to, never by its own name.
std::optional<fs::path> openable_canonical(const fs::path& p);

// FNV-1a 64 over the path's text, as 16 lowercase hex digits.
std::string path_key(const fs::path& p);
Result<fs::path> parent_folder(const fs::path& p);
std::string file_name_text(const fs::path& p);
// Orders picture lists: file names after full Unicode lower-casing, by their UTF-8 bytes.
bool compare_file_names(const fs::path& a, const fs::path& b);

// Modification time in milliseconds since 1970, none for an earlier time.
std::optional<std::uint64_t> modified_ms(const fs::path& p);

// Walks command-line style argument lists: the first argument (the program path) is skipped by default.
struct ArgCursor {
  std::span<const std::string> args;
  fs::path working_dir;
  std::size_t pos = 1;
};
// The next argument that, joined to the working folder, names an openable file, in canonical form. An empty
// working folder leaves each argument as it is: this process's own folder is the one it was started in.
std::optional<fs::path> next_startup_file(ArgCursor& c);
// The same over the arguments and working folder that a second launch forwarded; without a forwarded folder
// (empty, or not absolute) relative arguments are skipped, since this process's folder is not the launch's.
std::optional<fs::path> next_forwarded_file(ArgCursor& c);

struct RecentEntry {
  std::string key;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t at = 0;
};
struct PathCursor {
  std::span<const fs::path> paths;
  std::size_t pos = 0;
};
// The next recent path that is still an openable file with a name and a time from 1970 on.
std::optional<RecentEntry> next_recent_entry(PathCursor& c);

struct FolderCursor {
  explicit FolderCursor(fs::path folder);
  fs::path folder;
  std::error_code error;  // set when the listing could not be started
  fs::directory_iterator it;
};
// The next picture of the folder, in canonical form.
std::optional<fs::path> next_picture(FolderCursor& c);

}  // namespace qel::pdffile
