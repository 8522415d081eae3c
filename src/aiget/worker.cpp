#include "aiget/worker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "ai/folder.hpp"
#include "ai/folder_files.hpp"
#include "aiget/digest.hpp"
#include "aiget/http.hpp"
#include "aiget/unpack.hpp"
#include "documents/pieces.hpp"
#include "framework/fd.hpp"

namespace qel::aiget {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view paused_text = "paused";
constexpr std::string_view replaced_text = "the part file was replaced during its check";
constexpr std::string_view folder_removed_text = "the AI folder was removed";
constexpr int wait_steps_per_failure = 20;
constexpr std::size_t max_validator = 256;  // a longer ETag or date is no validator here

// The length of a plain file; 0 for anything else (missing, a link, a FIFO), which holds nothing of the pack.
std::uint64_t file_length(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool same_text_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A usable Content-Length: visible ASCII and tabs only, an unsigned decimal, not 0.
std::optional<std::uint64_t> measured_size(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  auto n = documents::parse_unsigned_decimal(*header);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// The validator a resumed GET sends as If-Range: a strong ETag, else Last-Modified; empty when the answer had
// neither (or one that is no plain header text).
std::string validator_of(const HttpClient::Head& h) {
  auto usable = [](const std::optional<std::string>& v) {
    return v && !v->empty() && v->size() <= max_validator && std::all_of(v->begin(), v->end(), [](char c) {
             auto u = static_cast<unsigned char>(c);
             return u == '\t' || (u >= 0x20 && u <= 0x7E);
           });
  };
  if (usable(h.etag) && !h.etag->starts_with("W/")) return *h.etag;
  if (usable(h.last_modified)) return *h.last_modified;
  return {};
}

// Whether a 206 answer carries the bytes from `from` on of the file of `size` bytes: "bytes A-B/C" with A = from,
// B within the file and C the size (or "*").
bool range_fits(const std::optional<std::string>& header, std::uint64_t from, std::uint64_t size) {
  if (!header || !header->starts_with("bytes ")) return false;
  std::string_view v = std::string_view(*header).substr(6);
  auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto first = documents::parse_unsigned_decimal(v.substr(0, dash));
  auto last = documents::parse_unsigned_decimal(v.substr(dash + 1, slash - dash - 1));
  std::string_view complete = v.substr(slash + 1);
  if (!first || !last || *first != from || *last < *first || *last >= size) return false;
  if (complete == "*") return true;
  auto n = documents::parse_unsigned_decimal(complete);
  return n && *n == size;
}

// The validator of the file whose start a part holds, kept with the part itself, so that a later run, also after a
// restart, resumes that file only. Where the file system keeps no such attribute, the run's HEAD answer stands in.
constexpr const char* part_validator_attr = "user.qel.validator";

std::string stored_validator(int fd) {
  char text[max_validator];
  ssize_t n = ::fgetxattr(fd, part_validator_attr, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

void store_validator(int fd, const std::string& v) {
  // Failures leave the resume to the HEAD answer's validator.
  if (v.empty())
    ::fremovexattr(fd, part_validator_attr);
  else
    ::fsetxattr(fd, part_validator_attr, v.data(), v.size(), 0);
}

// A part file opened for reading and writing, made when `create` is set. Only a plain file with no other name takes
// the pack's bytes: through a second name they would land in another file.
fw::UniqueFd open_part(int dir, const std::string& name, bool create) {
  fw::UniqueFd fd = ai::open_file_at(dir, name, O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0644);
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 1) {
    fd = fw::UniqueFd();
    errno = EMLINK;
  }
  return fd;
}

// A small file replaced in one step: written beside, flushed, renamed over. Whatever stands under the temporary
// name is removed first, never written through.
Status replace_file(int dir, const std::string& name, std::string_view content) {
  const std::string tmp = part_file_name(name);
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  {
    fw::UniqueFd fd = ai::open_file_at(dir, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return fail(os_error_text(errno));
    if (auto s = fw::write_all(fd.get(), content.data(), content.size()); !s) return s;
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

class Run {
 public:
  explicit Run(DownloadJob& job) : job_(job), progress_(*job.progress) {}

  // Empty on success, else the run's end text ("paused" among them).
  Status go() {
    std::error_code ec;
    fs::create_directories(job_.folder, ec);
    if (ec) return fail(os_error_text(ec));
    // The folder as the job names it (links followed: it is the user's own path); all else happens beneath it.
    dir_ = fw::UniqueFd(::open(job_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) return fail(os_error_text(errno));
    if (::fstat(dir_.get(), &dir_id_) != 0) return fail(os_error_text(errno));
    if (auto s = lock_folder(); !s) return s;
    auto client = HttpClient::create();
    if (!client) return fail(client.error());
    client_ = &*client;
    items_ = job_.items;  // the probe reorders the addresses for this run only
    if (auto s = probe(); !s) return s;

    std::uint64_t sum = 0;
    for (auto n : sizes_) sum = n > max_pack_bytes - std::min(sum, max_pack_bytes) ? max_pack_bytes + 1 : sum + n;
    if (sum == 0 || sum > max_pack_bytes) return fail("bad size");
    progress_.total.store(sum);
    progress_.done.store(present_total(items_.size()));

    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (has_pack_file(job_.folder, items_[i])) continue;
      if (auto s = fetch(i); !s) return s;
    }
    return {};
  }

 private:
  // One writer per folder, also across the programs of the family: the lock lasts as long as this run.
  Status lock_folder() {
    auto lock = ai::lock_ai_folder(dir_.get(), ai::FolderWriter::download);
    if (!lock) return fail(lock.error());
    lock_ = std::move(*lock);
    return {};
  }

  Status probe() {
    sizes_.assign(items_.size(), 0);
    validators_.assign(items_.size(), {});
    for (std::size_t i = 0; i < items_.size(); ++i) {
      auto& urls = items_[i].urls;
      std::string err = "no address";
      bool measured = false;
      for (std::size_t u = 0; u < urls.size() && !measured; ++u) {
        auto head = client_->head(urls[u]);
        if (!head) {
          err = head.error();
        } else if (head->status < 200 || head->status > 299) {
          err = fmt::format("not found ({})", head->status);
        } else if (auto n = measured_size(head->content_length); !n) {
          err = "no size";
        } else {
          sizes_[i] = *n;
          validators_[i] = validator_of(*head);
          std::vector<std::string> ordered{urls[u]};
          for (const auto& other : urls)
            if (other != urls[u]) ordered.push_back(other);
          urls = std::move(ordered);
          measured = true;
        }
      }
      if (!measured) return fail(err);
    }
    return {};
  }

  // The bytes present of every item but `except` (all items when it is out of range).
  std::uint64_t present_total(std::size_t except) const {
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < items_.size(); ++j)
      if (j != except) sum += present_bytes(job_.folder, items_, sizes_, j);
    return sum;
  }

  bool paused() const { return progress_.paused.load(); }

  // The folder held open is still the one its path names: removed, or put aside, it takes no more bytes.
  Status folder_present() const {
    struct stat held {
    }, named{};
    if (::fstat(dir_.get(), &held) != 0 || held.st_nlink == 0) return fail(std::string(folder_removed_text));
    if (::stat(job_.folder.c_str(), &named) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(std::string(folder_removed_text));
      return {};  // not to be looked at just now: the descriptor's word stands
    }
    if (named.st_dev != dir_id_.st_dev || named.st_ino != dir_id_.st_ino) return fail(std::string(folder_removed_text));
    return {};
  }

  Status fetch(std::size_t i) {
    const DownloadItem& item = items_[i];
    const std::uint64_t others = present_total(i);
    const std::uint64_t size = sizes_[i];
    const std::string part = part_file_name(item.name);
    if (paused()) return fail(std::string(paused_text));

    fw::UniqueFd out;  // the part file, once there is one
    int fails = 0;
    std::size_t u = 0;
    while (true) {
      Status attempt = folder_present();
      if (!attempt) return attempt;
      if (!out) {
        out = open_part(dir_.get(), part, false);
        if (!out && errno != ENOENT) attempt = fail(os_error_text(errno));
        if (out && !resume_judged(i, out.get(), size)) return fail(os_error_text(errno));
      }
      std::uint64_t have = out ? ai::open_file_length(out.get()) : 0;
      if (attempt) {
        if (have > size) {
          // No use to resume: fetched again from the start, which needs the file emptied first.
          if (::ftruncate(out.get(), 0) != 0) return fail(os_error_text(errno));
          have = 0;
        }
        progress_.done.store(others + have);
        if (have == size) break;
        restart_ = false;
        attempt = fetch_body(i, item.urls[u % item.urls.size()], out, part, have, size, others);
        if (attempt) {
          fails = 0;
          if (paused()) return fail(std::string(paused_text));
          continue;
        }
        if (attempt.error() == paused_text || attempt.error() == folder_removed_text) return attempt;
        if (restart_) {
          // The server's file is no longer the one the part holds the start of: from the start, at once.
          if (::ftruncate(out.get(), 0) != 0) return fail(os_error_text(errno));
          continue;
        }
      }
      if (out && ai::open_file_length(out.get()) > have) {
        fails = 0;
      } else {
        ++fails;
        ++u;
        if (fails >= max_failed_attempts) return attempt;
      }
      // Also after growth: a mirror that keeps dropping the connection is not asked again at once.
      for (int step = 0; step < std::max(fails, 1) * wait_steps_per_failure; ++step) {
        if (paused()) return fail(std::string(paused_text));
        if (auto s = folder_present(); !s) return s;
        std::this_thread::sleep_for(job_.wait_step);
      }
      if (paused()) return fail(std::string(paused_text));
    }
    if (auto s = folder_present(); !s) return s;
    return check(item, out.get(), part, others);
  }

  // A part from an earlier run holds the start of the file its validator names: when the server's file is another
  // one now, the part starts over at once; else the resume names the part's file. A complete part is left to its
  // pin. False, with errno set, when the part cannot be emptied.
  bool resume_judged(std::size_t i, int fd, std::uint64_t size) {
    const std::uint64_t have = ai::open_file_length(fd);
    if (have == 0 || have >= size) return true;
    const std::string kept = stored_validator(fd);
    if (kept.empty()) return true;
    if (!validators_[i].empty() && kept != validators_[i]) return ::ftruncate(fd, 0) == 0;
    validators_[i] = kept;
    return true;
  }

  // One GET into the part file, made when missing. An answer that ends without error but leaves the part no longer
  // than it was fails, so that a server answering empty bodies, or the same short file again to every range, is
  // retried with waits instead of at once, forever.
  // A resumed GET asks for the rest only of the file whose start the part holds (If-Range): a 206 must carry
  // exactly those bytes of that file, and anything else restarts the file (restart_).
  Status fetch_body(std::size_t i, const std::string& url, fw::UniqueFd& out, const std::string& part,
                    std::uint64_t have, std::uint64_t size, std::uint64_t others) {
    std::uint64_t start = 0, written = 0;
    bool full = false;
    HttpClient::BodySink sink;
    sink.on_head = [&](const HttpClient::Head& head) -> Status {
      const long status = head.status;
      if (status != 200 && status != 206) return fail(fmt::format("not found ({})", status));
      if (status == 206) {
        const std::string now = validator_of(head);
        const bool changed = !validators_[i].empty() && !now.empty() && now != validators_[i];
        if (changed || !range_fits(head.content_range, have, size)) {
          restart_ = have > 0;
          return fail("the server's answer does not continue the file");
        }
      } else {
        // The whole file anew: its bytes are what a later resume must continue.
        validators_[i] = validator_of(head);
      }
      if (!out) out = open_part(dir_.get(), part, true);
      if (!out) return fail(os_error_text(errno));
      bool append = status == 206 && have > 0;
      start = written = append ? have : 0;
      if (!append && ::ftruncate(out.get(), 0) != 0) return fail(os_error_text(errno));
      if (!append) store_validator(out.get(), validators_[i]);
      if (::lseek(out.get(), static_cast<off_t>(start), SEEK_SET) < 0) return fail(os_error_text(errno));
      progress_.done.store(others + written);
      return {};
    };
    sink.on_block = [&](std::span<const char> block) -> Status {
      if (paused()) return fail(std::string(paused_text));
      if (auto s = folder_present(); !s) return s;
      // Bytes past the measured size cannot belong to the file: stop there and let the check judge it.
      std::size_t n = block.size();
      if (n > size - written) {
        n = static_cast<std::size_t>(size - written);
        full = true;
      }
      if (auto s = fw::write_all(out.get(), block.data(), n); !s) return s;
      written += n;
      progress_.done.store(others + written, std::memory_order_relaxed);
      if (full) return fail("full");
      return {};
    };
    auto got = client_->get(url, have, sink, have > 0 ? validators_[i] : std::string());
    if (!got && !full) return fail(got.error());
    if (written <= have && !full) return fail("empty answer");
    return {};
  }

  // Checks the part file open as `fd` and moves it into place.
  Status check(const DownloadItem& item, int fd, const std::string& part, std::uint64_t others) {
    const int dir = dir_.get();
    auto digest = fd_sha256(fd);
    if (!digest) return fail(digest.error());
    if (!same_text_ignoring_ascii_case(format_digest_hex(*digest), item.sha256)) {
      ::unlinkat(dir, part.c_str(), 0);
      progress_.done.store(others);
      return fail("damaged file");
    }
    if (item.name == engine_archive_name) {
      std::string name = engine_dir_name(item.sha256);
      const UnpackLimits limits{unpack_bound(ai::open_file_length(fd)), &progress_.paused};
      if (auto s = unpack_engine_at(fd, dir, name, limits); !s) return s;
      if (auto s = replace_file(dir, std::string(ai::engine_marker_name), name); !s) return s;
      ::unlinkat(dir, part.c_str(), 0);
    } else {
      // The bytes reach the disk before the finished name does.
      if (::fsync(fd) != 0) return fail(os_error_text(errno));
      // Only the file just checked is moved: never whatever was put under its name meanwhile.
      struct stat mine {
      }, named{};
      if (::fstat(fd, &mine) != 0 || ::fstatat(dir, part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(os_error_text(errno));
      if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return fail(std::string(replaced_text));
      struct stat st {};
      if (::fstatat(dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        ::unlinkat(dir, item.name.c_str(), AT_REMOVEDIR);
      if (::renameat(dir, part.c_str(), dir, item.name.c_str()) != 0) return fail(os_error_text(errno));
    }
    (void)::fsync(dir);
    return {};
  }

  DownloadJob& job_;
  GetProgress& progress_;
  fw::UniqueFd dir_;     // the target folder
  ai::FolderLock lock_;  // holds the folder's lock for the run
  HttpClient* client_ = nullptr;
  std::vector<DownloadItem> items_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::string> validators_;  // of each item's file as the server last sent it whole, or measured it
  struct stat dir_id_ {};                // the target folder as it was opened
  bool restart_ = false;                 // the last answer did not continue the part's file
};

}  // namespace

std::string part_file_name(std::string_view name) { return fmt::format("{}.part", name); }

fs::path make_part_path(const fs::path& folder, std::string_view name) { return folder / part_file_name(name); }

std::uint64_t present_bytes(const fs::path& folder, std::span<const DownloadItem> items,
                            std::span<const std::uint64_t> sizes, std::size_t i) {
  if (has_pack_file(folder, items[i])) return sizes[i];
  return std::min(file_length(make_part_path(folder, items[i].name)), sizes[i]);
}

void pack_download_worker(DownloadJob job) {
  while (true) {
    Status end = Run(job).go();
    std::lock_guard control(*job.control);
    if (end) {
      job.again->store(false);
      job.running->store(false);
      return;
    }
    if (end.error() == paused_text) {
      if (job.again->exchange(false)) {
        // A start came while this run stopped for the pause: run again on this thread.
        job.progress->paused.store(false);
        continue;
      }
      job.running->store(false);
      return;
    }
    job.error->set(std::move(end.error()));
    job.again->store(false);
    job.running->store(false);
    return;
  }
}

}  // namespace qel::aiget
