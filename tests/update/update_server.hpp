#pragma once
// A loopback update endpoint (cpp-httplib on 127.0.0.1): GET /update/<target>/<arch>/<version> answers the
// manifest, GET /payload the update, each as the test sets it; GET /moved redirects to /payload.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qel::test {

class UpdateServer {
 public:
  enum class Length { announced, none };

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  // The endpoint template for the updater settings.
  std::string endpoint_template() const { return base() + "/update/{{target}}/{{arch}}/{{current_version}}"; }
  std::string payload_url() const { return base() + "/payload"; }

  void set_manifest(int status, std::string body, Length length = Length::announced);
  // The payload's bytes, sent in pieces of `piece` bytes, with a Content-Length or chunked without one.
  void set_payload(std::string bytes, Length length = Length::announced, int status = 200,
                   std::size_t piece = 64 * 1024);

  // The payload announces `bytes` in its Content-Length and sends filler for as long as it is read; 0 ends that.
  void set_payload_claim(std::uint64_t bytes);
  // Every body goes out `bytes` at a time with a pause of `every` before each piece; 0 bytes sends at once.
  void set_trickle(std::size_t bytes, std::chrono::milliseconds every);

  struct Seen {
    std::string path;
    std::string accept;
  };
  std::vector<Seen> manifest_requests() const;
  std::vector<Seen> payload_requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  int manifest_status_ = 204;
  std::string manifest_;
  Length manifest_length_ = Length::announced;
  std::size_t trickle_bytes_ = 0;
  std::chrono::milliseconds trickle_every_{0};
  int payload_status_ = 200;
  std::string payload_;
  Length length_ = Length::announced;
  std::size_t piece_ = 64 * 1024;
  std::uint64_t claim_ = 0;
  std::vector<Seen> manifest_seen_, payload_seen_;
};

// A minisign key pair made by the real minisign tool in `dir`, and signatures made with it.
struct MinisignKey {
  MinisignKey(const std::string& dir, const std::string& name);
  std::string pubkey_base64;  // Base64 of the public-key file, as the updater is configured
  std::string public_file, secret_file;
  std::string dir;

  // Base64 of the signature file for `payload` (prehashed, or legacy with -l).
  std::string sign_base64(const std::string& payload, bool legacy = false) const;
  // The signature file's text.
  std::string sign_file_text(const std::string& payload, bool legacy = false) const;
};

std::string base64_encode(const std::string& bytes);

// A manifest in the platforms form for this build's target.
std::string manifest_json(const std::string& version, const std::string& notes, const std::string& url,
                          const std::string& signature);

}  // namespace qel::test
