#pragma once
// Work beneath the documents root through descriptors. A path is walked one name at a time from an open descriptor
// of the root; every step opens the next name relative to the folder reached so far and never follows a link by
// itself. Links are read and followed by the walk, which keeps its own way back up, so ".." and links can move
// about inside the root but never out of it, whatever another process renames meanwhile. Commands then act with
// openat / unlinkat / mkdirat / renameat on the descriptor they hold, never on a path text looked up again.
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/fd.hpp"
#include "framework/paths.hpp"
#include "framework/result.hpp"

namespace qel::documents {

// Opens one name in the folder `dir` without following a link in it (a link opens as itself with O_PATH, and
// fails with ELOOP otherwise), and never beneath anything but `dir`. Answers the descriptor or -1 with errno set.
int open_beneath(int dir, const char* name, int flags, unsigned mode = 0);

// Creates `name` in the folder `dir` as a new plain file, open for writing. A plain file of that name goes first and
// is never written into (a hard link there would carry the bytes into another file, a FIFO would block); a link
// there is refused with ELOOP; the name is then created exclusively, so nothing that appears meanwhile is opened.
// Answers the descriptor or -1 with errno set.
int create_fresh_beneath(int dir, const char* name, unsigned mode);

// Whether the path's canonical form can be made. Only for choosing the text of a refusal: nothing is done through it.
bool has_canonical_form(const std::filesystem::path& p);

// The documents root, found again (see docs_root) and held open.
struct OpenRoot {
  fw::UniqueFd fd;             // O_PATH | O_DIRECTORY
  std::filesystem::path path;  // canonical
};
Result<OpenRoot> open_docs_root(const fw::PathResolver& paths);

// How a walk down a relative folder path ended.
struct Walk {
  enum class End { reached, missing, outside, failed };
  End end = End::failed;
  fw::UniqueFd fd;    // the folder reached (O_PATH | O_DIRECTORY) when `reached`
  int err = 0;        // errno when `failed` (ENOTDIR for an entry on the way that is no folder)
  bool last = false;  // `failed` at the very last entry of the path
};
// Walks `rel` (plain relative components) down from the root. Links are followed while they stay inside the root;
// one that leads out, by an absolute target elsewhere or by ".." above the root, ends the walk as `outside`. With
// `create`, missing folders named by `rel` itself are made on the way (those named by a link's target are not).
Walk walk_beneath(const OpenRoot& root, const std::filesystem::path& rel, bool create);

// A page path resolved beneath the root: the open folder that holds the target, and the target's name in it.
struct DocTarget {
  fw::UniqueFd dir;            // O_PATH | O_DIRECTORY, beneath the root
  std::string name;            // one plain component
  std::filesystem::path path;  // the root joined with the relative path, for those who need a path text
};
// The checks and answers of resolve_doc_path, with the target's folder held open.
Result<DocTarget> open_doc_target(const fw::PathResolver& paths, std::string_view text, bool create_parents);
// The same, but what the target's name holds is not looked at: for a caller that opens it without following a link
// and answers a link there itself.
Result<DocTarget> open_doc_place(const fw::PathResolver& paths, std::string_view text, bool create_parents);

}  // namespace qel::documents
