/*
 * Serves a local HTTP update endpoint for tests and makes minisign keys and signatures with the
 * real tool. UpdateServer binds a free loopback port and runs httplib's loop on its own thread.
 * Its setters change, under mu_, what the /update/..., /payload and /moved handlers answer, and
 * each manifest or payload request is recorded with its path and Accept header. Bodies go out
 * through serve in pieces, optionally with a pause before each, with or without a Content-Length.
 * MinisignKey calls the minisign command for keys and signatures, and base64_encode and
 * manifest_json build the values a manifest carries.
 */
#include "update/update_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/harness.hpp"

namespace qel::test {

namespace {

// The body in pieces of `piece` bytes, each after `pause`, with a Content-Length or chunked without one.
void serve(httplib::Response& res, const std::string& body, const char* type, UpdateServer::Length length,
           std::size_t piece, std::chrono::milliseconds pause) {
  // httplib calls the providers after the handler returns, so the body is shared into the lambdas
  // rather than referenced.
  auto data = std::make_shared<std::string>(body);
  auto send = [data, piece, pause](std::size_t offset, httplib::DataSink& sink) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    // Sends at most `piece` bytes from `offset`. For example, a body of 150000 bytes with 64 KiB
    // pieces goes as 65536, 65536 and 18928 bytes.
    return sink.write(data->data() + offset, std::min(piece, data->size() - offset));
  };
  if (length == UpdateServer::Length::announced) {
    res.set_content_provider(data->size(), type,
                             [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return send(offset, sink);
                             });
  } else {
    // Without an announced length, the provider itself must call done() once the offset reaches
    // the end, or the response would not end.
    res.set_chunked_content_provider(type, [data, send](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= data->size()) {
        sink.done();
        return true;
      }
      return send(offset, sink);
    });
  }
}

}  // namespace

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/update/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    manifest_seen_.push_back({req.path, req.get_header_value("Accept")});
    res.status = manifest_status_;
    // A 204 answer carries no body at all.
    if (manifest_status_ == 204) return;
    // Zero trickle bytes means 64 KiB pieces; a trickle setting also applies its pause to the
    // manifest.
    std::size_t piece = trickle_bytes_ ? trickle_bytes_ : 64 * 1024;
    serve(res, manifest_, "application/json", manifest_length_, piece, trickle_every_);
  });
  server_->Get("/payload", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    payload_seen_.push_back({req.path, req.get_header_value("Accept")});
    res.status = payload_status_;
    // A status outside 2xx is sent with no body.
    if (payload_status_ < 200 || payload_status_ > 299) return;
    // A claim announces claim_ bytes and fills every requested range with 'z', regardless of what
    // set_payload stored.
    if (claim_) {
      res.set_content_provider(static_cast<std::size_t>(claim_), "application/octet-stream",
                               [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string filler(64 * 1024, 'z');
                                 return sink.write(filler.data(), std::min(filler.size(), length));
                               });
      return;
    }
    // Trickle bytes, when set, override the piece size given to set_payload.
    serve(res, payload_, "application/octet-stream", length_, trickle_bytes_ ? trickle_bytes_ : piece_,
          trickle_every_);
  });
  // A redirect to the payload, which is on plain http here.
  server_->Get("/moved", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(payload_url()); });
  // Listens on loopback only; the port is whichever one is free.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the update server cannot listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the loop runs, so the destructor would wait for ever on a server never asked.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server_->is_running()) throw std::runtime_error("the update server did not start");
}

// stop() ends the loop so that join() returns; both rely on the constructor having seen the server
// running.
UpdateServer::~UpdateServer() {
  server_->stop();
  thread_.join();
}

std::string UpdateServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Handlers read these fields on the server thread, so every setter takes mu_.
void UpdateServer::set_manifest(int status, std::string body, Length length) {
  std::lock_guard lock(mu_);
  manifest_status_ = status;
  manifest_ = std::move(body);
  manifest_length_ = length;
}

void UpdateServer::set_payload_claim(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  claim_ = bytes;
}

void UpdateServer::set_trickle(std::size_t bytes, std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  trickle_bytes_ = bytes;
  trickle_every_ = every;
}

void UpdateServer::set_payload(std::string bytes, Length length, int status, std::size_t piece) {
  std::lock_guard lock(mu_);
  payload_ = std::move(bytes);
  length_ = length;
  payload_status_ = status;
  piece_ = piece;
}

// Returns a copy taken under the lock, so the caller can read it while requests still arrive.
std::vector<UpdateServer::Seen> UpdateServer::manifest_requests() const {
  std::lock_guard lock(mu_);
  return manifest_seen_;
}

std::vector<UpdateServer::Seen> UpdateServer::payload_requests() const {
  std::lock_guard lock(mu_);
  return payload_seen_;
}

namespace {

// Output is discarded and stdin is /dev/null, so the command cannot wait for input. Any non-zero
// status throws with the command text.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

// Numbers the signed payload files across all keys in the process, so that no two signatures share
// a file.
std::atomic<int> counter{0};

}  // namespace

MinisignKey::MinisignKey(const std::string& d, const std::string& name)
    : public_file(d + "/" + name + ".pub"), secret_file(d + "/" + name + ".key"), dir(d) {
  run("minisign -G -W -p '" + public_file + "' -s '" + secret_file + "'");
  // Encodes the whole .pub file, comment line included; the verifier rejects a key without that
  // comment line.
  pubkey_base64 = base64_encode(read_file(public_file));
}

std::string MinisignKey::sign_file_text(const std::string& payload, bool legacy) const {
  // Each signature gets its own payload file and writes its .minisig next to it.
  std::string file = dir + "/payload-" + std::to_string(counter++);
  write_file(file, payload);
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret_file + "' -m '" + file + "' -x '" + file +
      ".minisig'");
  return read_file(file + ".minisig");
}

std::string MinisignKey::sign_base64(const std::string& payload, bool legacy) const {
  return base64_encode(sign_file_text(payload, legacy));
}

// Standard Base64 with padding. Each 3 bytes become 4 characters; a remaining 1 byte becomes 2
// characters plus "==", and a remaining 2 bytes become 3 characters plus "=". For example, "Ma"
// gives indices 19, 22 and 4, which is "TWE=".
std::string base64_encode(const std::string& bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The manifest has one platform entry, linux-x86_64, holding the url and Base64 signature. The
// publication date is fixed.
std::string manifest_json(const std::string& version, const std::string& notes, const std::string& url,
                          const std::string& signature) {
  nlohmann::json j = {{"version", version},
                      {"notes", notes},
                      {"pub_date", "2026-12-01T10:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", url}}}}}};
  return j.dump();
}

}  // namespace qel::test
