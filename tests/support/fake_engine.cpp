// A stand-in for the llama.cpp server: takes its command line, its key from LLAMA_API_KEY and its port from
// LLAMA_ARG_PORT, answers GET /health and POST /v1/chat/completions on --host at that port, and refuses a request
// without "Authorization: Bearer <key>" (401). A key or a port on its command line is refused (status 2).
// It records each start in its working folder ("starts.log": pid and -ngl; "last-args.txt": one argument a line)
// and takes its orders from files there:
//   fake-exit         exit at once, saying so on stderr (with words in it: only when -ngl is one of them)
//   fake-noise        write this many bytes of numbered lines to stdout first
//   fake-health-503   /health answers 503 for this many milliseconds after the start
//   fake-chat         how chats are answered: echo (the default: the request body), chunked (the same, chunked),
//                     404, close-after-head, "barrier N" (echo once N chats are in flight together), "cut N"
//                     (announce 100000 bytes, send N of them and exit), chunked-cut (the first chunk, then exit
//                     without the last chunk), "huge N" or "huge-chunked N" (N bytes of x)
// Every /health request is counted in "health.log", one line each. Built as fake_engine_linked, its health answer
// comes from a shared library that it finds only beside itself, as llama.cpp's server finds its own.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifdef QEL_FAKE_ENGINE_LIBRARY
extern "C" const char* fake_engine_health();
#else
static const char* fake_engine_health() { return R"({"status":"ok"})"; }
#endif

namespace {

std::optional<std::string> order(const char* name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", ngl;
  int port = 0;
  {
    std::ofstream args("last-args.txt", std::ios::trunc);
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--host") host = argv[i + 1];
    if (a == "-ngl") ngl = argv[i + 1];
    if (a == "--api-key" || a == "--port") return 2;  // every local user can read a command line
  }
  {
    std::ofstream log("starts.log", std::ios::app);
    log << getpid() << ' ' << ngl << '\n';
  }
  const char* key_env = std::getenv("LLAMA_API_KEY");
  if (const char* p = std::getenv("LLAMA_ARG_PORT")) port = std::atoi(p);
  if (!key_env || !*key_env || port <= 0) return 2;
  const std::string bearer = std::string("Bearer ") + key_env;

  if (auto n = order("fake-noise")) {
    const long bytes = std::atol(n->c_str());
    for (long line = 0, written = 0; written < bytes; ++line) {
      std::string text = "noise line " + std::to_string(line) + "\n";
      written += static_cast<long>(std::fwrite(text.data(), 1, text.size(), stdout));
    }
    std::fflush(stdout);
  }
  if (auto e = order("fake-exit")) {
    auto w = words(*e);
    if (w.empty() || std::find(w.begin(), w.end(), ngl) != w.end()) {
      std::fprintf(stderr, "exiting as told with -ngl %s\n", ngl.c_str());
      return 3;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const auto loading = std::chrono::milliseconds(std::atoi(order("fake-health-503").value_or("0").c_str()));
  const std::vector<std::string> chat = words(order("fake-chat").value_or("echo"));

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;

  httplib::Server server;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == bearer) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key"}})", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    std::ofstream("health.log", std::ios::app) << "health\n";
    if (std::chrono::steady_clock::now() - started < loading) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
      return;
    }
    res.set_content(fake_engine_health(), "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string mode = chat.empty() ? "echo" : chat[0];
    if (mode == "404") {
      res.status = 404;
      res.set_content(R"({"error":"not found"})", "application/json");
    } else if (mode == "chunked") {
      auto body = std::make_shared<std::string>(req.body);
      res.set_chunked_content_provider("application/json", [body](std::size_t, httplib::DataSink& sink) {
        std::size_t half = body->size() / 2;
        sink.write(body->data(), half);
        sink.write(body->data() + half, body->size() - half);
        sink.done();
        return true;
      });
    } else if (mode == "cut") {
      const std::size_t n = chat.size() > 1 ? std::stoul(chat[1]) : 0;
      res.set_content_provider(100000, "application/json", [n](std::size_t, std::size_t, httplib::DataSink& sink) {
        std::string part(n, 'x');
        sink.write(part.data(), part.size());
        std::_Exit(0);
        return false;
      });
    } else if (mode == "chunked-cut") {
      auto body = std::make_shared<std::string>(req.body);
      res.set_chunked_content_provider("application/json", [body](std::size_t, httplib::DataSink& sink) {
        sink.write(body->data(), body->size());
        std::_Exit(0);
        return false;
      });
    } else if (mode == "huge" || mode == "huge-chunked") {
      const std::size_t n = chat.size() > 1 ? std::stoul(chat[1]) : 0;
      auto piece = std::make_shared<std::string>(std::size_t{1} << 20, 'x');
      auto provide = [n, piece](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= n) {
          sink.done();
          return true;
        }
        return sink.write(piece->data(), std::min(piece->size(), n - offset));
      };
      if (mode == "huge")
        res.set_content_provider(
            n, "application/json",
            [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
      else
        res.set_chunked_content_provider("application/json", provide);
    } else if (mode == "close-after-head") {
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
    } else if (mode == "barrier") {
      const int need = chat.size() > 1 ? std::atoi(chat[1].c_str()) : 1;
      std::unique_lock lock(mu);
      ++in_flight;
      cv.notify_all();
      bool met = cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight >= need; });
      if (!met) {
        res.status = 500;
        res.set_content(R"({"error":"the chats did not run side by side"})", "application/json");
        return;
      }
      res.set_content(req.body, "application/json");
    } else {
      res.set_content(req.body, "application/json");
    }
  });
  server.set_payload_max_length(64u << 20);
  server.set_write_timeout(60, 0);  // a large answer to a reader that a loaded machine holds up
  if (!server.listen(host, port)) {
    std::fprintf(stderr, "cannot listen on %s:%d\n", host.c_str(), port);
    return 4;
  }
  return 0;
}
