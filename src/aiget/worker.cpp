#include "aiget/worker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "aiget/digest.hpp"
#include "aiget/http.hpp"
#include "aiget/unpack.hpp"
#include "documents/pieces.hpp"
#include "framework/fd.hpp"

namespace qel::aiget {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view paused_text = "paused";
constexpr int wait_steps_per_failure = 20;

std::uint64_t file_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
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

Status fsync_path(const fs::path& p, int flags) {
  fw::UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  return {};
}

// A small file replaced in one step: written beside, flushed, renamed over.
Status replace_file(const fs::path& target, std::string_view content) {
  fs::path tmp = make_part_path(target.parent_path(), target.filename().string());
  {
    fw::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(os_error_text(errno));
    if (auto s = fw::write_all(fd.get(), content.data(), content.size()); !s) return s;
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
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
  Status probe() {
    sizes_.assign(items_.size(), 0);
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

  Status fetch(std::size_t i) {
    const DownloadItem& item = items_[i];
    const std::uint64_t others = present_total(i);
    const std::uint64_t size = sizes_[i];
    const fs::path part = make_part_path(job_.folder, item.name);
    if (paused()) return fail(std::string(paused_text));

    int fails = 0;
    std::size_t u = 0;
    while (true) {
      std::uint64_t have = file_length(part);
      if (have > size) {
        ::unlink(part.c_str());
        have = 0;
      }
      progress_.done.store(others + have);
      if (have == size) break;

      auto attempt = fetch_body(item.urls[u % item.urls.size()], part, have, size, others);
      if (attempt) {
        fails = 0;
        if (paused()) return fail(std::string(paused_text));
        continue;
      }
      if (attempt.error() == paused_text) return attempt;
      if (file_length(part) > have) {
        fails = 0;
      } else {
        ++fails;
        ++u;
        if (fails >= max_failed_attempts) return attempt;
        for (int step = 0; step < std::max(fails, 1) * wait_steps_per_failure; ++step) {
          if (paused()) return fail(std::string(paused_text));
          std::this_thread::sleep_for(job_.wait_step);
        }
        if (paused()) return fail(std::string(paused_text));
      }
    }
    return check(item, part, others);
  }

  // One GET into the part file. An answer that ends without error but brings nothing fails, so that a server
  // answering empty bodies is retried with waits instead of at once, forever.
  Status fetch_body(const std::string& url, const fs::path& part, std::uint64_t have, std::uint64_t size,
                    std::uint64_t others) {
    fw::UniqueFd out;
    std::uint64_t start = 0, written = 0;
    bool full = false;
    HttpClient::BodySink sink;
    sink.on_head = [&](long status) -> Status {
      if (status != 200 && status != 206) return fail(fmt::format("not found ({})", status));
      bool append = status == 206 && have > 0;
      out = fw::UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644));
      if (!out) return fail(os_error_text(errno));
      start = written = append ? have : 0;
      progress_.done.store(others + written);
      return {};
    };
    sink.on_block = [&](std::span<const char> block) -> Status {
      if (paused()) return fail(std::string(paused_text));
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
    auto got = client_->get(url, have, sink);
    if (!got && !full) return fail(got.error());
    if (written == start && !full) return fail("empty answer");
    return {};
  }

  Status check(const DownloadItem& item, const fs::path& part, std::uint64_t others) {
    auto digest = file_sha256(part);
    if (!digest) return fail(digest.error());
    if (!same_text_ignoring_ascii_case(format_digest_hex(*digest), item.sha256)) {
      ::unlink(part.c_str());
      progress_.done.store(others);
      return fail("damaged file");
    }
    if (item.name == engine_archive_name) {
      std::string name = engine_dir_name(item.sha256);
      if (auto s = unpack_engine(part, job_.folder / name); !s) return s;
      if (auto s = replace_file(job_.folder / "engine.ok", name); !s) return s;
      ::unlink(part.c_str());
    } else {
      // The bytes reach the disk before the finished name does.
      if (auto s = fsync_path(part, O_RDONLY); !s) return s;
      fs::path target = job_.folder / item.name;
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(target, ec))) fs::remove(target, ec);
      if (::rename(part.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    }
    (void)fsync_path(job_.folder, O_RDONLY | O_DIRECTORY);
    return {};
  }

  DownloadJob& job_;
  GetProgress& progress_;
  HttpClient* client_ = nullptr;
  std::vector<DownloadItem> items_;
  std::vector<std::uint64_t> sizes_;
};

}  // namespace

fs::path make_part_path(const fs::path& folder, std::string_view name) { return folder / fmt::format("{}.part", name); }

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
