#include "pdffile/opened.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "framework/paths.hpp"
#include "framework/replace_file.hpp"
#include "framework/text.hpp"

namespace qel::pdffile {

namespace {

bool contains(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& e) { return paths_equal(e, p); });
}

// The same name in the same folder, however the folder's path is spelt: a name not yet written has no file of its
// own to compare.
bool same_place(const fs::path& a, const fs::path& b) {
  if (paths_equal(a, b)) return true;
  auto na = file_name_of(a), nb = file_name_of(b);
  auto pa = parent_of(a), pb = parent_of(b);
  return na && nb && *na == *nb && pa && pb && same_file(pa->empty() ? "." : *pa, pb->empty() ? "." : *pb);
}

bool exists_on_disk(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_designated_now(const fs::path& p) {
  auto r = session_copies().entries.with([&](std::vector<fs::path>& list) {
    return std::any_of(list.begin(), list.end(), [&](const fs::path& e) { return same_place(e, p); });
  });
  return r && *r;
}

// The free copy name, given the run's designated copies (the caller holds or has copied them).
std::optional<fs::path> first_free_name(const fs::path& folder, std::string_view stem,
                                        const std::vector<fs::path>* designated) {
  for (int i = 1; i <= 999; ++i) {
    const std::string ending = i == 1 ? std::string(" - QEL.pdf") : fmt::format(" - QEL {}.pdf", i);
    // A long stem is cut (whole characters) so that the copy's name is one the folder can hold.
    const std::string name = fmt::format("{}{}", fw::cut_utf8(stem, NAME_MAX - ending.size()), ending);
    fs::path candidate = folder / name;
    if (exists_on_disk(candidate)) continue;
    const auto here = [&](const fs::path& e) { return same_place(e, candidate); };
    if (designated ? std::any_of(designated->begin(), designated->end(), here) : is_designated_now(candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> list_file(const fw::App& app, const char* name) {
  auto dir = app.paths().app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

std::vector<fs::path> load_list(const std::optional<fs::path>& file) {
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  // A byte-order mark is not JSON white space. Nor is a NUL byte anything in JSON, but the parser takes it for the
  // end of the input and would pass over what follows (a crash can leave a NUL and junk after the array).
  if (content.starts_with("\xEF\xBB\xBF") || content.find('\0') != std::string::npos) return {};
  auto j = nlohmann::json::parse(content, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<fs::path> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    // A string holding an escaped NUL is no path: the whole list is unreadable.
    auto p = fw::path_from_text(e.get_ref<const std::string&>());
    if (!p) return {};
    out.push_back(std::move(*p));
  }
  return out;
}

void store_list(const std::optional<fs::path>& file, const std::vector<fs::path>& list) {
  if (!file) return;
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  auto j = nlohmann::json::array();
  for (const auto& p : list) {
    // Such a path cannot be a JSON string: keep the file as it is.
    if (!path_is_unicode(p)) return;
    j.push_back(p.native());
  }
  (void)fw::replace_file(*file, j.dump());  // a failure leaves the old list: silent, as every list failure
}

void remove_equal(std::vector<fs::path>& list, const fs::path& p) {
  std::erase_if(list, [&](const fs::path& e) { return paths_equal(e, p); });
}

}  // namespace

SessionCopies& session_copies() {
  static SessionCopies copies;
  return copies;
}

std::vector<std::size_t> add_opened(Opened& registry, std::span<const fs::path> paths) {
  auto r = registry.entries.with([&](std::vector<fs::path>& list) {
    std::vector<std::size_t> numbers;
    numbers.reserve(paths.size());
    // By key, the first entry of each path: a launch of tens of thousands of files is not looked up one by one
    // against every entry.
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(list.size() + paths.size());
    for (std::size_t i = 0; i < list.size(); ++i) at.emplace(path_equal_key(list[i]), i);
    for (const auto& p : paths) {
      auto [it, added] = at.emplace(path_equal_key(p), list.size());
      if (added) list.push_back(p);
      numbers.push_back(it->second);
    }
    return numbers;
  });
  return r ? std::move(*r) : std::vector<std::size_t>{};
}

std::vector<fs::path> opened_copy(Opened& registry) {
  auto r = registry.entries.with([](std::vector<fs::path>& list) { return list; });
  return r ? std::move(*r) : std::vector<fs::path>{};
}

Result<fs::path> get_opened(Opened& registry, std::optional<std::size_t> n) {
  std::size_t i = n.value_or(0);
  auto r = registry.entries.with([&](std::vector<fs::path>& list) -> Result<fs::path> {
    if (i >= list.size()) return fail("no file");
    return list[i];
  });
  if (!r) return fail(r.error());
  return std::move(*r);
}

bool is_made_now(const fs::path& p) {
  auto r = session_copies().entries.with([&](std::vector<fs::path>& list) { return contains(list, p); });
  return r && *r;
}

bool is_made(const fw::App& app, const fs::path& p) { return is_made_now(p) || contains(load_made_list(app), p); }

std::optional<fs::path> free_made_name(const fs::path& folder, std::string_view stem) {
  return first_free_name(folder, stem, nullptr);
}

Result<std::optional<fs::path>> reserve_made_name(const fs::path& folder, std::string_view stem) {
  return session_copies().entries.with([&](std::vector<fs::path>& list) {
    auto name = first_free_name(folder, stem, &list);
    if (name) list.push_back(*name);
    return name;
  });
}

Status record_session_copy(const fs::path& p) {
  return session_copies().entries.with([&](std::vector<fs::path>& list) { list.push_back(p); });
}

std::size_t session_copies_mark() {
  return session_copies().entries.with([](std::vector<fs::path>& list) { return list.size(); }).value_or(0);
}

Result<std::optional<fs::path>> reserve_chosen_path(const fs::path& p, std::string_view fallback_stem,
                                                    std::size_t mark) {
  return session_copies().entries.with([&](std::vector<fs::path>& list) -> std::optional<fs::path> {
    std::optional<fs::path> chosen = p;
    const auto since = list.begin() + static_cast<std::ptrdiff_t>(std::min(mark, list.size()));
    const bool reserved_meanwhile =
        std::any_of(since, list.end(), [&](const fs::path& e) { return paths_equal(e, p); });
    if (reserved_meanwhile && !exists_on_disk(p)) {
      auto folder = parent_of(p);
      chosen = folder ? first_free_name(*folder, fallback_stem, &list) : std::nullopt;
    }
    if (chosen) list.push_back(*chosen);
    return chosen;
  });
}

std::optional<fs::path> recent_list_path(const fw::App& app) { return list_file(app, "recent-pdf.json"); }
std::optional<fs::path> made_list_path(const fw::App& app) { return list_file(app, "made-pdf.json"); }
// The lists are changed from more than one thread (a last upload piece is handled off the window's thread): two
// changes at once would each read the old list, and the later store would drop the other's entry.
namespace {
std::mutex& lists_mu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::vector<fs::path> load_recent_list(const fw::App& app) {
  std::lock_guard lock(lists_mu());
  return load_list(recent_list_path(app));
}
std::vector<fs::path> load_made_list(const fw::App& app) {
  std::lock_guard lock(lists_mu());
  return load_list(made_list_path(app));
}

void add_recent(const fw::App& app, const std::vector<fs::path>& paths) {
  auto file = recent_list_path(app);
  if (!file) return;
  std::lock_guard lock(lists_mu());
  std::vector<fs::path> list = load_list(file);
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    remove_equal(list, *it);
    list.insert(list.begin(), *it);
  }
  if (list.size() > recent_list_limit) list.resize(recent_list_limit);
  store_list(file, list);
}

void add_made(const fw::App& app, const fs::path& p) {
  if (!is_made_now(p)) return;
  auto file = made_list_path(app);
  if (!file) return;
  std::lock_guard lock(lists_mu());
  std::vector<fs::path> list = load_list(file);
  remove_equal(list, p);
  list.insert(list.begin(), p);
  if (list.size() > made_list_limit) list.resize(made_list_limit);
  store_list(file, list);
}

}  // namespace qel::pdffile
