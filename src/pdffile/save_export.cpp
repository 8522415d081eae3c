#include "pdffile/save_export.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "documents/files.hpp"
#include "documents/pieces.hpp"
#include "framework/text.hpp"
#include "pdffile/commands.hpp"
#include "pdffile/opened.hpp"
#include "pdffile/paths.hpp"

namespace qel::pdffile {

namespace {

using fw::CommandAnswer;

bool forbidden(UChar32 c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Code points of a UTF-8 text with their byte spans; invalid bytes count as U+FFFD.
template <class F>
void each_code_point(std::string_view s, F f) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) c = 0xFFFD;
    f(c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

std::string trim_white(std::string_view s) {
  struct Piece {
    bool white;
    std::string_view bytes;
  };
  std::vector<Piece> pieces;
  each_code_point(s, [&](UChar32 c, std::string_view b) { pieces.push_back({u_isUWhiteSpace(c) != 0, b}); });
  auto first = std::find_if(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.white; });
  auto last = std::find_if(pieces.rbegin(), pieces.rend(), [](const Piece& p) { return !p.white; }).base();
  std::string out;
  for (auto it = first; it < last; ++it) out += it->bytes;
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The number of an equal entry, or the number of the path appended now.
Result<std::size_t> find_or_append(Opened& reg, const fs::path& p) {
  return reg.entries.with([&](std::vector<fs::path>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const fs::path& e) { return paths_equal(e, p); });
    if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
    list.push_back(p);
    return list.size() - 1;
  });
}

// The entry equal to p, else the first that is the same file under another spelling.
std::optional<fs::path> registered_as(const std::vector<fs::path>& entries, const fs::path& p) {
  auto equal = std::find_if(entries.begin(), entries.end(), [&](const fs::path& e) { return paths_equal(e, p); });
  if (equal != entries.end()) return *equal;
  auto id = file_id_of(p);
  if (!id) return std::nullopt;
  auto same = std::find_if(entries.begin(), entries.end(), [&](const fs::path& e) { return file_id_of(e) == id; });
  if (same != entries.end()) return *same;
  return std::nullopt;
}

// A name the file system can hold.
bool name_fits(const fs::path& p) {
  auto name = file_name_of(p);
  return !name || name->native().size() <= NAME_MAX;
}

// The user confirmed the name they typed. When the program completed it to another name that exists, the file
// written is one the user never saw: it is replaced only when the user says so in a question naming it.
fw::Task<bool> replace_confirmed(fw::App& app, const fs::path& chosen, const fs::path& picked) {
  std::error_code ec;
  if (paths_equal(chosen, picked) || !fs::exists(fs::symlink_status(picked, ec))) co_return true;
  fw::Dialogs* dialogs = &app.dialogs();
  const fs::path* file = &picked;
  co_return co_await app.runtime().blocking([dialogs, file] { return dialogs->confirm_replace(*file); });
}

}  // namespace

std::string clean_file_name(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  each_code_point(text, [&](UChar32 c, std::string_view b) {
    if (!forbidden(c)) kept += b;
  });
  return trim_white(kept);
}

std::string decode_hex_text(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    char a = text[i], b = text[i + 1];
    int value;
    if (a == '+') {
      value = fw::hex_value(b);
    } else {
      int hi = fw::hex_value(a), lo = fw::hex_value(b);
      value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    if (value >= 0) bytes += static_cast<char>(value);
  }
  return fw::utf8_lossy(bytes);
}

std::string decode_hex_name(const fw::Request& req) {
  auto h = fw::read_header_text(req, "x-qel-name");
  return h ? decode_hex_text(*h) : std::string();
}

std::optional<fs::path> save_as_dialog(fw::Dialogs& dialogs, const fs::path& folder, const std::string& name) {
  return dialogs.save_file(fw::SaveDialogSpec{folder, name, "PDF", "pdf"});
}

std::optional<fs::path> export_save_dialog(fw::Dialogs& dialogs, const fs::path& folder, const std::string& name,
                                           const std::string& ext) {
  return dialogs.save_file(fw::SaveDialogSpec{folder, name, upper_ascii(ext), ext});
}

fw::Task<CommandAnswer> run_pdf_save_as(fw::App& app, fw::Request req) {
  auto n = fw::arg_opt_index(req, "n");
  if (!n) co_return CommandAnswer::error(n.error());
  auto given = fw::arg_opt_string(req, "name");
  if (!given) co_return CommandAnswer::error(given.error());
  auto& reg = app.state<Opened>();

  auto source = get_opened(reg, *n);
  if (!source) co_return CommandAnswer::error(source.error());
  auto folder = parent_folder(*source);
  if (!folder) co_return CommandAnswer::error(folder.error());
  auto stem = stem_text(*source);
  if (!stem) co_return CommandAnswer::error("no name");

  std::string suggested;
  if (*given) {
    std::string base = clean_file_name(**given);
    while (base.ends_with(".pdf")) base.resize(base.size() - 4);
    base = trim_white(base);
    if (!base.empty()) suggested = base + ".pdf";
  }
  if (suggested.empty()) {
    auto free = free_made_name(*folder, *stem);
    suggested = free ? file_name_text(*free) : *stem + " - QEL.pdf";
  }

  // The dialog job captures only pointers into this frame, which lives while it waits: g++ 12 may destroy a
  // temporary of a co_await expression twice, harmless only for trivially destructible captures.
  const std::size_t mark = session_copies_mark();
  fw::Dialogs* dialogs = &app.dialogs();
  const fs::path* start = &*folder;
  const std::string* name_ptr = &suggested;
  std::optional<fs::path> chosen = co_await app.runtime().blocking(
      [dialogs, start, name_ptr] { return save_as_dialog(*dialogs, *start, *name_ptr); });
  if (!chosen) co_return CommandAnswer::json(nullptr);

  fs::path picked = *chosen;
  auto ext = extension_of(picked);
  if (!ext || !ascii_iequal(*ext, "pdf")) picked = with_extension(picked, "pdf");
  if (!name_fits(picked)) co_return CommandAnswer::error(os_error_text(ENAMETOOLONG));
  const fs::path completed = picked;

  auto entries = reg.entries.with([](std::vector<fs::path>& list) { return list; });
  if (!entries) co_return CommandAnswer::error(entries.error());
  // The source and the registered files count by what they are, whatever the spelling of the chosen path.
  const bool is_source = same_file(picked, *source);
  std::optional<fs::path> registered = registered_as(*entries, picked);
  bool made = false;
  if (registered && !is_source) {
    made = is_made(app, *registered) || is_made(app, picked);
    // A made copy that is registered answers its own number, also under another spelling.
    if (made) picked = *registered;
  }

  std::optional<fs::path> reserved;
  // Never overwrite the source or a file the user opened: a free copy name beside it takes its place.
  if (is_source || (registered && !made)) {
    auto folder2 = parent_folder(picked);
    if (!folder2) co_return CommandAnswer::error(folder2.error());
    std::string stem2 = stem_text(picked).value_or(*stem);
    auto r = reserve_made_name(*folder2, stem2);
    if (!r) co_return CommandAnswer::error(r.error());
    if (!*r) co_return CommandAnswer::error("no free name");
    reserved = **r;
  } else {
    auto asked = co_await replace_confirmed(app, *chosen, completed);
    if (!asked) co_return CommandAnswer::json(nullptr);
    auto r = reserve_chosen_path(picked, *stem, mark);
    if (!r) co_return CommandAnswer::error(r.error());
    if (!*r) co_return CommandAnswer::error("no free name");
    reserved = **r;
  }
  picked = *reserved;

  std::string name = file_name_text(picked);
  auto k = find_or_append(reg, picked);
  if (!k) co_return CommandAnswer::error(k.error());
  co_return CommandAnswer::json(fw::Json(write_opened_ref(*k, name)));
}

fw::Task<CommandAnswer> run_pdf_export(fw::App& app, fw::Request req) {
  if (!req.is_raw()) co_return CommandAnswer::error("raw body expected");
  if (req.raw().empty() || req.raw().size() > max_chunk_bytes) co_return CommandAnswer::error("bad size");
  std::string name = clean_file_name(decode_hex_name(req));
  auto raw_ext = extension_of(fs::path(name));
  std::string ext = raw_ext ? lower_ascii(*raw_ext) : std::string();
  if (std::find(ExportTypes.begin(), ExportTypes.end(), ext) == ExportTypes.end())
    co_return CommandAnswer::error("file type");
  std::uint64_t n = 0;
  if (auto h = fw::read_header_text(req, "x-qel-n")) n = documents::parse_unsigned_decimal(*h).value_or(0);

  auto start = app.state<Opened>().entries.with([&](std::vector<fs::path>& list) -> std::optional<fs::path> {
    if (n < list.size())
      if (auto parent = parent_of(list[static_cast<std::size_t>(n)])) return parent;
    auto docs = app.paths().document_dir();
    if (docs) return *docs;
    return std::nullopt;
  });
  if (!start) co_return CommandAnswer::error(start.error());
  if (!*start) co_return CommandAnswer::error("no folder");

  // Pointers only, as in save-as.
  fw::Dialogs* dialogs = &app.dialogs();
  const fs::path* folder = &**start;
  const std::string* name_ptr = &name;
  const std::string* ext_ptr = &ext;
  std::optional<fs::path> chosen = co_await app.runtime().blocking(
      [dialogs, folder, name_ptr, ext_ptr] { return export_save_dialog(*dialogs, *folder, *name_ptr, *ext_ptr); });
  if (!chosen) co_return CommandAnswer::json(nullptr);

  fs::path picked = *chosen;
  auto picked_ext = extension_of(picked);
  if (!picked_ext || !ascii_iequal(*picked_ext, ext)) picked = fs::path(picked.native() + "." + ext);
  if (!name_fits(picked)) co_return CommandAnswer::error(os_error_text(ENAMETOOLONG));
  auto asked = co_await replace_confirmed(app, *chosen, picked);
  if (!asked) co_return CommandAnswer::json(nullptr);

  // Into its piece file, flushed, then moved over the target: a failed write never leaves a half file in its place.
  const fs::path* target = &picked;
  const fw::Bytes* body = &req.raw();
  Result<std::uint64_t> written =
      co_await app.runtime().blocking([target, body] { return documents::write_piece(*target, 0, true, *body); });
  if (!written) co_return CommandAnswer::error(written.error());
  co_return CommandAnswer::json(file_name_text(picked));
}

}  // namespace qel::pdffile
