/*
 * Runs a loopback httplib server on its own thread that answers each request from a per-path table
 * of File entries, applying that entry's fault settings. Impl keeps the table, the request log and
 * the in-flight counters under one mutex. handle() logs the request, copies the File and advances
 * its drop count and after_get under that lock, then builds the answer from the copy without the
 * lock. The constructor binds a free port before the thread starts, so url() works once
 * construction returns.
 */
#include "support/pack_server.hpp"

#include <httplib.h>

#include <atomic>
#include <stdexcept>

namespace qel::test {

struct PackServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, File> files;
  std::vector<Seen> seen;
  // Per path, the GET bodies still being streamed; max_parallel is the highest count any path has
  // reached.
  std::map<std::string, int> in_flight;
  int max_parallel = 0;

  void handle(const httplib::Request& req, httplib::Response& res) {
    // This server answers ranges itself; httplib would otherwise cut every body it is given.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Only a Get route is registered; httplib hands HEAD requests to Get handlers, so both arrive
    // here.
    const bool head = req.method == "HEAD";
    File f;
    {
      std::lock_guard lock(mu);
      // Every request is logged before the lookup, including one for an unknown path.
      seen.push_back({req.method, req.path, req.get_header_value("Range"), req.get_header_value("User-Agent"),
                      req.get_header_value("Accept"), req.get_header_value("Accept-Encoding"),
                      req.get_header_value("If-Range"), std::chrono::steady_clock::now()});
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      // f is a snapshot: the copy keeps the drop count this GET applies while the stored entry
      // counts down. Example: with drops=2 the copies see 2 and then 1, so both GETs drop; the
      // third copy gets 0. A stored count of zero or less is forced to 0 in the copy.
      f = it->second;
      if (!head && it->second.drops > 0)
        --it->second.drops;
      else if (!head)
        f.drops = 0;
      // after_get changes the stored entry only after f was copied, so this answer still serves
      // the old version and the next request sees the new one.
      if (!head && it->second.after_get) it->second.after_get(it->second);
    }
    if (!f.etag.empty()) res.set_header("ETag", f.etag);
    if (!f.last_modified.empty()) res.set_header("Last-Modified", f.last_modified);
    // HEAD answers have no body. The length comes from head_length_text first, then a chunked
    // provider that ends at once (so no Content-Length), then zero, then the real size.
    if (head) {
      res.status = f.head_status;
      if (f.head_length_text) {
        res.set_header("Content-Length", *f.head_length_text);
      } else if (f.head_length == File::Length::missing) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
          sink.done();
          return true;
        });
      } else if (f.head_length == File::Length::zero) {
        res.set_header("Content-Length", "0");
      } else {
        res.set_header("Content-Length", std::to_string(f.body.size()));
      }
      return;
    }
    std::size_t from = 0;
    std::string range = req.get_header_value("Range");
    const std::string if_range = req.get_header_value("If-Range");
    // The range is honored when there is no If-Range, when the file ignores If-Range, or when
    // If-Range equals a non-empty ETag or Last-Modified; otherwise the whole file goes out as 200.
    const bool same_file = if_range.empty() || !f.if_range || (!f.etag.empty() && if_range == f.etag) ||
                           (!f.last_modified.empty() && if_range == f.last_modified);
    // Only the open form bytes=N- is parsed. Example: bytes=100- on a 1000-byte body gives
    // from=100, status 206 and bytes 100-999/1000. A from equal to the size sends an empty 206
    // body; a larger one gets 416.
    if (!f.ignore_ranges && same_file && range.starts_with("bytes=") && range.ends_with("-")) {
      from = std::stoull(range.substr(6, range.size() - 7));
      if (from > f.body.size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     f.content_range.value_or("bytes " + std::to_string(from) + "-" +
                                              std::to_string(f.body.size() - 1) + "/" + std::to_string(f.body.size())));
    } else {
      res.status = 200;
    }
    // get_status replaces 200 or 206, but the body and Content-Range stay as computed.
    if (f.get_status) res.status = f.get_status;
    // The body is shared into the provider because httplib calls the provider after handle()
    // returns.
    auto body = std::make_shared<std::string>(f.body.substr(from));
    const std::string path = req.path;
    {
      std::lock_guard lock(mu);
      // Counted before streaming starts and lowered by the release callback when httplib is done
      // with the body, so overlapping GETs of one path raise max_parallel.
      max_parallel = std::max(max_parallel, ++in_flight[path]);
    }
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [body, f](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // drop_after counts bytes of this answer's body, starting from the range start. Each
          // write is shortened to end exactly at drop_after, and the next call returns false.
          // Example: drop_after=1000 and block=65536 give one 1000-byte write, then the close.
          if (f.drops > 0 && offset >= f.drop_after) return false;  // closes the connection
          std::size_t n = std::min(length, f.block);
          if (f.drops > 0) n = std::min(n, f.drop_after - offset);
          // The delay comes before every block, so a body takes about its size divided by block
          // delays.
          if (f.delay.count() > 0) std::this_thread::sleep_for(f.delay);
          return sink.write(body->data() + offset, n);
        },
        [this, path](bool) {
          std::lock_guard lock(mu);
          --in_flight[path];
        });
  }
};

PackServer::PackServer() : impl_(std::make_unique<Impl>()) {
  // The pattern .* sends every path to handle(); a path with no File gets 404 there.
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  // Binding before the thread starts means the port is known as soon as the constructor returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the pack server cannot listen");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

PackServer::~PackServer() { stop(); }

void PackServer::stop() {
  // joinable is false after the first stop, so the destructor's call after an explicit stop()
  // returns at once.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

std::string PackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void PackServer::put(const std::string& path, File file) {
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = std::move(file);
}

// at() throws for an unknown path. The change runs under the lock, so it never interleaves with a
// request's snapshot.
void PackServer::edit(const std::string& path, const std::function<void(File&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->files.at(path));
}

// Returns a copy, so callers can read it without the lock.
std::vector<PackServer::Seen> PackServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<PackServer::Seen> PackServer::requests(const std::string& method, const std::string& path) const {
  std::vector<Seen> out;
  // An empty path matches every path.
  for (auto& s : requests())
    if (s.method == method && (path.empty() || s.path == path)) out.push_back(s);
  return out;
}

int PackServer::max_parallel_gets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_parallel;
}

}  // namespace qel::test
