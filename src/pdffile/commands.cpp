/*
 * Implements the page's synchronous file commands, which address files by their number in the
 * shared Opened registry. Each command reads its arguments and resolves the number through
 * get_opened, where an absent n means entry 0. It answers JSON or an error text. A copy is first
 * reserved under a name in SessionCopies, then written in pieces by cmd_pdf_write. Only after its
 * last piece is it entered in the made and recent lists.
 */
#include "pdffile/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "documents/files.hpp"
#include "documents/pieces.hpp"
#include "pdffile/opened.hpp"

namespace qel::pdffile {

namespace {

using fw::CommandAnswer;

CommandAnswer answer(const nlohmann::ordered_json& j) { return CommandAnswer::json(fw::Json(j)); }

// Appends without searching for an equal entry; answers the new number.
Result<std::size_t> append_entry(Opened& reg, const fs::path& p) {
  // The push and the size are read under one lock, so the answered number is the new entry's index
  // even while other threads append.
  return reg.entries.with([&](std::vector<fs::path>& list) {
    list.push_back(p);
    return list.size() - 1;
  });
}

}  // namespace

nlohmann::ordered_json write_opened_ref(std::uint64_t k, const std::string& name) {
  nlohmann::ordered_json j;
  j["n"] = k;
  j["name"] = name;
  return j;
}

CommandAnswer read_opened_chunk(fw::App& app, const fw::Request& req) {
  auto n = fw::arg_opt_index(req, "n");
  if (!n) return CommandAnswer::error(n.error());
  auto at = fw::arg_u64(req, "at");
  if (!at) return CommandAnswer::error(at.error());
  auto len = fw::arg_u64(req, "len");
  if (!len) return CommandAnswer::error(len.error());
  auto path = get_opened(app.state<Opened>(), *n);
  if (!path) return CommandAnswer::error(path.error());
  return CommandAnswer::from(documents::read_file_range(*path, *at, *len));
}

CommandAnswer reserve_copy(fw::App& app, const fw::Request& req) {
  auto n = fw::arg_opt_index(req, "n");
  if (!n) return CommandAnswer::error(n.error());
  auto& reg = app.state<Opened>();
  auto src = get_opened(reg, *n);
  if (!src) return CommandAnswer::error(src.error());
  // A copy of something that is already a copy answers the same entry instead of making a copy of
  // the copy. An absent n answers 0, matching get_opened.
  if (is_made(app, *src)) return answer(write_opened_ref(n->value_or(0), file_name_text(*src)));
  auto folder = parent_folder(*src);
  if (!folder) return CommandAnswer::error(folder.error());
  auto stem = stem_text(*src);
  if (!stem) return CommandAnswer::error("no name");
  // Choosing the name and recording it is one step, so a save-as at the same time cannot pick it too.
  auto copy = reserve_made_name(*folder, *stem);
  if (!copy) return CommandAnswer::error(copy.error());
  // The outer result reports the lock; an empty inner one means every name from " - QEL.pdf" to "
  // - QEL 999.pdf" is taken.
  if (!*copy) return CommandAnswer::error("no free name");
  // The reserved name gets a new number, appended without looking for an equal path already
  // listed.
  auto k = append_entry(reg, **copy);
  if (!k) return CommandAnswer::error(k.error());
  return answer(write_opened_ref(*k, file_name_text(**copy)));
}

CommandAnswer count_opened(fw::App& app, const fw::Request&) {
  auto count = app.state<Opened>().entries.with([](std::vector<fs::path>& list) { return list.size(); });
  return CommandAnswer::json(count.value_or(0));
}

CommandAnswer describe_opened(fw::App& app, const fw::Request& req) {
  auto n = fw::arg_opt_index(req, "n");
  if (!n) return CommandAnswer::error(n.error());
  auto path = get_opened(app.state<Opened>(), *n);
  struct stat st {};
  // An absent entry, a path that cannot be stat'ed, or one with no file name each answer null
  // rather than an error.
  if (!path || ::stat(path->c_str(), &st) != 0 || !file_name_of(*path)) return CommandAnswer::json(nullptr);
  nlohmann::ordered_json j;
  j["name"] = file_name_text(*path);
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  return answer(j);
}

CommandAnswer list_recent(fw::App& app, const fw::Request&) {
  auto paths = load_recent_list(app);
  auto out = nlohmann::ordered_json::array();
  PathCursor cur{paths};
  while (auto e = next_recent_entry(cur)) {
    nlohmann::ordered_json j;
    j["key"] = e->key;
    j["name"] = e->name;
    j["size"] = e->size;
    j["at"] = e->at;
    out.push_back(std::move(j));
  }
  return answer(out);
}

CommandAnswer cmd_pdf_reopen(fw::App& app, const fw::Request& req) {
  auto rec = fw::arg_string(req, "rec");
  if (!rec) return CommandAnswer::error(rec.error());
  auto paths = load_recent_list(app);
  auto it = std::find_if(paths.begin(), paths.end(),
                         [&](const fs::path& p) { return path_key(p) == *rec && is_openable_file(p); });
  if (it == paths.end()) return CommandAnswer::json(nullptr);
  fs::path path = *it;
  // Reopening finds the path's existing number or appends it, and moves the path to the front of
  // the recent list.
  auto numbers = add_opened(app.state<Opened>(), std::vector<fs::path>{path});
  add_recent(app, {path});
  if (numbers.empty()) return CommandAnswer::json(nullptr);
  return CommandAnswer::json(static_cast<std::uint64_t>(numbers.front()));
}

CommandAnswer cmd_pdf_reveal(fw::App& app, const fw::Request& req) {
  auto n = fw::arg_opt_index(req, "n");
  if (!n) return CommandAnswer::error(n.error());
  auto path = get_opened(app.state<Opened>(), *n);
  if (!path) return CommandAnswer::error(path.error());
  Status shown;
  if (is_file(*path)) {
    shown = app.opener().reveal_item(*path);
  } else if (auto parent = parent_of(*path); parent && is_folder(*parent)) {
    // A copy not written yet has no file to select: show its folder.
    shown = app.opener().open_path(*parent);
  } else {
    return CommandAnswer::error("no folder");
  }
  if (!shown) return CommandAnswer::error(shown.error());
  return CommandAnswer::json(nullptr);
}

CommandAnswer cmd_pdf_write(fw::App& app, const fw::Request& req) {
  auto body = documents::piece_body(req);
  if (!body) return CommandAnswer::error(body.error());
  auto offset = documents::piece_offset(req);
  if (!offset) return CommandAnswer::error(offset.error());
  const bool last = documents::piece_is_last(req);
  std::uint64_t n = 0;
  // A missing or unparsable n header means entry 0.
  if (auto h = fw::read_header_text(req, "x-qel-n"))
    n = documents::parse_unsigned_decimal(*h).value_or(0);
  auto target = get_opened(app.state<Opened>(), static_cast<std::size_t>(n));
  if (!target) return CommandAnswer::error(target.error());
  // Only a copy, designated in this run or listed in the made list, may be written; any other
  // opened file is refused.
  if (!is_made(app, *target)) return CommandAnswer::error("not a copy");
  // Checked before the piece file is touched, so a refused first piece leaves an earlier one as it was.
  static constexpr std::string_view magic = "%PDF-";
  if (*offset == 0 &&
      (body->size() < magic.size() || !std::equal(magic.begin(), magic.end(), body->begin())))
    return CommandAnswer::error("not a PDF");
  auto next = documents::write_piece(*target, *offset, last, *body);
  if (!next) return CommandAnswer::error(next.error());
  // Only the last piece records the copy. add_made keeps it only if it was designated in this run,
  // and the recent list puts it first.
  if (last) {
    add_made(app, *target);
    add_recent(app, {*target});
  }
  return CommandAnswer::json(*next);
}

CommandAnswer list_folder_pictures(fw::App& app, const fw::Request& req) {
  auto n = fw::arg_index(req, "n");
  if (!n) return CommandAnswer::error(n.error());
  auto& reg = app.state<Opened>();
  auto path = get_opened(reg, *n);
  if (!path) return CommandAnswer::error(path.error());
  if (!has_extension_in(*path, PictureTypes)) return CommandAnswer::error("not a picture");
  auto folder = parent_folder(*path);
  if (!folder) return CommandAnswer::error(folder.error());
  FolderCursor cur(*folder);
  if (cur.error) return CommandAnswer::error(os_error_text(cur.error));
  std::vector<fs::path> pictures;
  while (auto p = next_picture(cur)) pictures.push_back(std::move(*p));
  // Sorted before the cut, so the 2000 kept are the first by file name; the stable sort keeps the
  // listing order among equal names.
  std::stable_sort(pictures.begin(), pictures.end(), compare_file_names);
  constexpr std::size_t max_pictures = 2000;
  if (pictures.size() > max_pictures) pictures.resize(max_pictures);
  // The picture asked about goes first when the cut left it out, so the answer can hold 2001
  // numbers.
  if (std::none_of(pictures.begin(), pictures.end(), [&](const fs::path& p) { return paths_equal(p, *path); }))
    pictures.insert(pictures.begin(), *path);
  // Files already open keep their existing numbers, so the answered numbers need not be
  // consecutive.
  auto numbers = add_opened(reg, pictures);
  auto out = fw::Json::array();
  for (auto k : numbers) out.push_back(static_cast<std::uint64_t>(k));
  return CommandAnswer::json(std::move(out));
}

}  // namespace qel::pdffile
