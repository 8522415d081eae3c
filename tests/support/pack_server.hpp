#pragma once
// A loopback HTTP server for downloads: serves files with HEAD and "bytes=N-" ranges, with fault modes a test sets
// per path (a status, a missing or zero Content-Length, ranges ignored, a connection dropped mid-body, a slow
// body, validators and If-Range, a false Content-Range, a file that changes between requests), and records every
// request it gets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qel::test {

class PackServer {
 public:
  struct File {
    std::string body = {};
    int head_status = 200;
    int get_status = 0;  // 0: 200, or 206 for a range
    enum class Length { real, missing, zero } head_length = Length::real;
    std::optional<std::string> head_length_text = {};  // a Content-Length of its own for HEAD
    bool ignore_ranges = false;
    // The next `drops` GETs close the connection after `drop_after` bytes of their body.
    int drops = 0;
    std::size_t drop_after = 0;
    // Body pace: blocks of `block` bytes with `delay` before each.
    std::size_t block = 65536;
    std::chrono::milliseconds delay{0};
    // Validators sent with every answer when not empty. A range asked with an If-Range that names neither gets the
    // whole file (200), unless `if_range` is false: then the range is sent all the same.
    std::string etag = {}, last_modified = {};
    bool if_range = true;
    std::optional<std::string> content_range = {};  // a Content-Range of its own for 206 answers
    // Applied to the file once a GET was answered (the next request sees a new version, say).
    std::function<void(File&)> after_get = {};
  };
  struct Seen {
    std::string method, path, range, user_agent, accept, accept_encoding, if_range;
    std::chrono::steady_clock::time_point at;
  };

  PackServer();
  ~PackServer();
  PackServer(const PackServer&) = delete;
  PackServer& operator=(const PackServer&) = delete;

  std::string url(const std::string& path) const;
  void put(const std::string& path, File file);
  void edit(const std::string& path, const std::function<void(File&)>& change);
  std::vector<Seen> requests() const;
  // Requests with this method, optionally for one path only.
  std::vector<Seen> requests(const std::string& method, const std::string& path = {}) const;
  // The most GETs of one path that were in flight at once.
  int max_parallel_gets() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::test
