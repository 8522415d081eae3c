#pragma once
// The registry of opened files (the page's numbers), the run's designated copies, and the two per-user lists
// "recent-pdf.json" and "made-pdf.json".
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "pdffile/paths.hpp"

namespace qel::pdffile {

// Paths behind one lock. A holder that fails half-way (throws) leaves the list unusable, answered as "busy",
// so nobody works on a list in an unknown state.
class LockedPaths {
 public:
  LockedPaths() = default;
  explicit LockedPaths(std::vector<fs::path> start) : paths_(std::move(start)) {}

  template <class F>
  auto with(F&& f) -> Result<std::invoke_result_t<F&, std::vector<fs::path>&>> {
    using R = std::invoke_result_t<F&, std::vector<fs::path>&>;
    std::lock_guard lock(mu_);
    if (broken_) return fail("busy");
    try {
      if constexpr (std::is_void_v<R>) {
        f(paths_);
        return {};
      } else {
        return f(paths_);
      }
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  std::mutex mu_;
  bool broken_ = false;
  std::vector<fs::path> paths_;
};

// Shared state: the files the page addresses by number. Entries are only appended, so a number stays valid.
struct Opened {
  Opened() = default;
  explicit Opened(std::vector<fs::path> start) : entries(std::move(start)) {}
  LockedPaths entries;
};

// Every path designated during this run as a copy to be written, from the moment it was chosen.
struct SessionCopies {
  LockedPaths entries;
};
SessionCopies& session_copies();

// The numbers of the given paths in input order; paths not yet registered are appended. Empty when busy.
std::vector<std::size_t> add_opened(Opened& registry, std::span<const fs::path> paths);
// A copy of all entries, in number order (empty when busy): what the window setup hands to add_recent.
std::vector<fs::path> opened_copy(Opened& registry);
// A copy of entry n (0 when absent): "busy", "no file".
Result<fs::path> get_opened(Opened& registry, std::optional<std::size_t> n);

bool is_made_now(const fs::path& p);
bool is_made(const fw::App& app, const fs::path& p);

// The first of "{stem} - QEL.pdf", "{stem} - QEL 2.pdf" ... "{stem} - QEL 999.pdf" in the folder that neither
// exists nor was designated in this run. Reserves nothing.
std::optional<fs::path> free_made_name(const fs::path& folder, std::string_view stem);
// free_made_name and its recording in SessionCopies as one step, so that two callers never get the same name.
// None when all names are taken; "busy" when the copies' lock is unusable.
Result<std::optional<fs::path>> reserve_made_name(const fs::path& folder, std::string_view stem);
// Records a path the user chose as a copy to be written: "busy".
Status record_session_copy(const fs::path& p);
// How many copies this run has designated so far: taken when a save dialog opens, to tell the reservations made
// while it was open (0 when the copies' lock is unusable).
std::size_t session_copies_mark();
// Records a path the user chose, unless another command reserved that name after `mark` (while the dialog was
// open) and has not written it yet: then a free copy name in its folder, with the given stem, is reserved in its
// place. A name reserved before, such as the page's own earlier save-as, is the user's choice and stands. Choice
// and recording are one step. None when no free name is left; "busy" when the copies' lock is unusable.
Result<std::optional<fs::path>> reserve_chosen_path(const fs::path& p, std::string_view fallback_stem,
                                                    std::size_t mark);

std::optional<fs::path> recent_list_path(const fw::App& app);
std::optional<fs::path> made_list_path(const fw::App& app);
std::vector<fs::path> load_recent_list(const fw::App& app);
std::vector<fs::path> load_made_list(const fw::App& app);

// Puts the paths at the front of the recent list (once each, at most 30 kept). Failures are silent.
void add_recent(const fw::App& app, const std::vector<fs::path>& paths);
// Puts a copy designated in this run at the front of the made list (at most 500 kept). Failures are silent.
void add_made(const fw::App& app, const fs::path& p);

inline constexpr std::size_t recent_list_limit = 30;
inline constexpr std::size_t made_list_limit = 500;

}  // namespace qel::pdffile
