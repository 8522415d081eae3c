#pragma once
// The output folder of a split is replaced whole: the new pieces are written into a fresh hidden folder beside it,
// ".<folder>.split-XXXXXX", which is swapped in when every piece is complete. Until then the earlier pieces stay as
// they are, also when the split fails or the disk fills; a split that fails removes what it wrote. The hidden folder
// is locked while a split uses it, so that a clean-up of what a crashed split left never takes one in use.
#include <string>

#include "framework/fresh_folder.hpp"
#include "framework/result.hpp"

namespace qel::ifcsplit {

class NewPieces {
 public:
  // A fresh hidden folder for the pieces of the folder `name` in the folder open as `parent`.
  static Result<NewPieces> create(int parent, const std::string& name);

  NewPieces(NewPieces&&) noexcept = default;
  NewPieces& operator=(NewPieces&&) = delete;
  NewPieces(const NewPieces&) = delete;
  // Removes the folder with what was written into it, unless it was swapped in.
  ~NewPieces();

  int fd() const { return folder_.dir.get(); }

  // Puts the folder in the place of `name` in one exchange (a plain rename where there is none yet), then removes
  // the earlier set: its plain files go, its folders and links move into the new folder (a link whose name a piece
  // took goes, as a piece written over it would have replaced it).
  Status swap_in();

 private:
  NewPieces(int parent, std::string name, fw::LockedFolder folder)
      : parent_(parent), name_(std::move(name)), folder_(std::move(folder)) {}
  int parent_;
  std::string name_;
  fw::LockedFolder folder_;
  bool swapped_ = false;
};

// Removes the hidden folders that earlier splits of the folder `name` in `parent` left when they were stopped: only
// folders of this user named as this program names them, and only those whose lock nobody holds (a split running in
// another program holds its own). Folders and links found in them move into `name`.
void remove_stale_pieces(int parent, const std::string& name);

}  // namespace qel::ifcsplit
