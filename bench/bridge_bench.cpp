// The command bridge measured in the real web view: a 32 MiB raw answer, a 32 MiB raw upload and a small JSON
// call, each beside a plain custom-scheme handler (registered by this benchmark only) and the page's own fetch
// from a loopback HTTPS server. Beside them, timed in the same run, the two yardsticks of memory speed: 32 MiB copied
// between two buffers already touched, and into freshly mapped memory (every page faulted in on first touch). Then
// 30 uploads of 32 MiB at once, each written and synced as a document's piece is, while a 10 ms tick on the window's
// thread measures its longest stall. Last, a small JSON call and a 32 MiB answer while 200 long calls are open,
// each holding a blocking thread as a chat with an engine that does not answer does.
// Run under a display: xvfb-run -a build/release/bench/bench_bridge [runs]
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "context/context.hpp"
#include "documents/pieces.hpp"
#include "e2e/server.hpp"
#include "framework/app.hpp"
#include "framework/fd.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace {

using namespace qel;
constexpr std::size_t size = std::size_t{32} << 20;

fw::Bytes payload() {
  fw::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i & 255);
  return b;
}

void scheme_answer(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Best of a few copies of the payload between two buffers whose pages are already there.
double touched_copy_ms(const fw::Bytes& from) {
  fw::Bytes to(from.size(), 1);
  double best = 1e9;
  for (int i = 0; i < 9; ++i) {
    auto t = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    best = std::min(best, ms_since(t));
  }
  return best;
}

// Best of a few copies of the payload into memory mapped just before, as a fresh allocation of that size is.
double fresh_copy_ms(const fw::Bytes& from) {
  double best = 1e9;
  for (int i = 0; i < 9; ++i) {
    void* to = mmap(nullptr, from.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (to == MAP_FAILED) return 0;
    auto t = std::chrono::steady_clock::now();
    std::memcpy(to, from.data(), from.size());
    best = std::min(best, ms_since(t));
    munmap(to, from.size());
  }
  return best;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The yardstick: a plain custom scheme, finished on the main thread as WebKit wants.
void on_bench_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* bytes = static_cast<GBytes*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/bytes") {
    scheme_answer(request, g_bytes_ref(bytes), "application/octet-stream");
  } else if (path == "/upload") {
    std::size_t n = 0;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      std::vector<char> buf(1 << 20);
      gsize got = 0;
      while (g_input_stream_read_all(body, buf.data(), buf.size(), &got, nullptr, nullptr) && got > 0) n += got;
      g_object_unref(body);
    }
    std::string j = std::to_string(n);
    scheme_answer(request, g_bytes_new(j.data(), j.size()), "application/json");
  } else {
    scheme_answer(request, g_bytes_new_static("{\"n\":1}", 7), "application/json");
  }
}

// The window's thread ticks every 10 ms while uploads run; the longest gap between two ticks is its longest stall.
struct Ticks {
  guint source = 0;
  std::chrono::steady_clock::time_point last;
  double longest_ms = 0;
  void start() {
    last = std::chrono::steady_clock::now();
    longest_ms = 0;
    source = g_timeout_add(
        10,
        +[](gpointer d) -> gboolean {
          auto* t = static_cast<Ticks*>(d);
          t->longest_ms = std::max(t->longest_ms, ms_since(t->last));
          t->last = std::chrono::steady_clock::now();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  double stop() {
    longest_ms = std::max(longest_ms, ms_since(last));
    if (source) g_source_remove(source);
    source = 0;
    return longest_ms;
  }
};

// The long calls: each waits on the blocking pool until the page lets them all go.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int open = 0;
};
Holds holds;

fw::Task<void> hold(fw::App& app, fw::Resolver resolver) {
  auto job = [] {
    std::unique_lock lock(holds.mu);
    ++holds.open;
    holds.cv.wait(lock, [] { return holds.released; });
    --holds.open;
  };
  co_await app.runtime().blocking(std::move(job));
  resolver.resolve(fw::CommandAnswer::json(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  std::string runs = argc > 1 ? argv[1] : "7";
  static const fw::Bytes bytes = payload();
  // The answer's source: a file of the payload, in the page cache as a document just read is.
  static int source_file = -1;
  {
    char name[] = "/tmp/qel-bench-XXXXXX";
    source_file = mkstemp(name);
    if (source_file < 0 || unlink(name) != 0 ||
        !fw::write_all(source_file, reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
      std::perror("the benchmark's source file");
      return 2;
    }
  }
  GBytes* gbytes = g_bytes_new_static(bytes.data(), bytes.size());

  e2e::SiteHooks hooks;
  hooks.on_log = [](const std::string& body) {
    auto r = nlohmann::json::parse(body, nullptr, false);
    if (!r.is_object()) {
      std::printf("%s\n", body.c_str());
      return;
    }
    // Right after the page's timings, on the same machine state.
    const double touched = touched_copy_ms(bytes), fresh = fresh_copy_ms(bytes);
    std::printf("load average %s\n", load_average().c_str());
    std::printf("32 MiB memcpy: between touched buffers %.2f ms, into freshly mapped memory %.2f ms\n", touched, fresh);
    auto row = [&](const char* what, const char* key, bool large) {
      double b = r[std::string(key) + "_bridge"], s = r[std::string(key) + "_scheme"],
             h = r[std::string(key) + "_https"];
      std::printf("%-26s bridge %9.2f ms   custom scheme %9.2f ms (%5.1fx)   https fetch %9.2f ms", what, b, s, s / b,
                  h);
      if (large) std::printf("   = %5.1f touched copies", b / touched);
      std::printf("\n");
    };
    row("32 MiB raw answer", "answer", true);
    row("32 MiB raw upload", "upload", true);
    row("small JSON call (median)", "json", false);
    std::printf(
        "30 uploads of 32 MiB at once, written and synced: all in %.0f ms, longest stall of the window's "
        "thread %.1f ms\n",
        r.value("uploads_ms", 0.0), r.value("stall_ms", 0.0));
    const double held_json = r.value("held_json", -1.0), held_answer = r.value("held_answer", -1.0);
    auto held = [](double ms) { return ms < 0 ? std::string("still open after 5 s") : fmt::format("{:.2f} ms", ms); };
    std::printf(
        "beside 200 open long calls (%d of them on blocking threads): small JSON call %s, 32 MiB raw answer "
        "%s\n",
        r.value("held_open", 0), held(held_json).c_str(), held(held_answer).c_str());
    std::printf(
        "goals: answer at least 15x faster than the custom scheme and within 10 touched copies; upload within 10; "
        "the window's thread never stalls more than 100 ms\n");
    std::fflush(stdout);
  };
  fw::Backend* backend_ptr = nullptr;
  int verdict = 2;
  hooks.on_done = [&](const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    verdict = j.is_object() && j.value("pass", false) ? 0 : 1;
    if (verdict) std::fprintf(stderr, "bench page failed: %s\n", body.c_str());
    backend_ptr->request_exit(verdict);
  };
  hooks.extra_routes = [](httplib::Server& s) {
    s.Get("/__bench/bytes", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(bytes.data()), bytes.size(), "application/octet-stream");
    });
    s.Post("/__bench/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "application/json");
    });
    s.Post("/__bench/release", [](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(holds.mu);
        holds.released = true;
      }
      holds.cv.notify_all();
      res.set_content("null", "application/json");
    });
    s.Get("/__bench/ping",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"n\":1}", "application/json"); });
  };
  e2e::LoopbackWeb web;
  std::string error;
  if (!web.start(QEL_BENCH_SITE, QEL_E2E_CERT, QEL_E2E_KEY, hooks, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  GTlsCertificate* cert = g_tls_certificate_new_from_file(QEL_E2E_CERT, nullptr);
  const std::string host(context::site_host());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(web.proxy_port());

  fw::GtkBackend::Options bo;
  bo.ephemeral = true;
  bo.configure_context = [&](WebKitWebContext* ctx) {
    WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(ctx),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
    webkit_network_proxy_settings_free(ps);
    webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
    webkit_web_context_register_uri_scheme(ctx, "qelbench", on_bench_scheme, gbytes, nullptr);
    auto* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "qelbench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "qelbench");
  };
  auto backend = fw::GtkBackend::create(bo);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 2;
  }
  backend_ptr = backend->get();

  fw::GeneratedContext context = context::build_context(context::embedded_assets());
  // The benchmark's own commands have no grant in the program's table: it runs without one.
  context.access_table = fw::AccessTable{};
  // Where the uploads are written, each piece as a document's last piece is (written, synced, put in place).
  static std::string write_dir;
  {
    char name[] = "/tmp/qel-bench-writes-XXXXXX";
    if (!mkdtemp(name)) {
      std::perror("the benchmark's folder for uploads");
      return 2;
    }
    write_dir = name;
  }
  static Ticks ticks;
  fw::AppBuilder builder;
  builder.invoke_handler([](fw::App& app, fw::Request& req) {
    if (req.command == "bench_bytes") {
      // A range of a file, as the file commands answer: moved into the answer's sealed memfds as it goes out.
      req.resolver.resolve(fw::CommandAnswer::from(fw::SealedBody::file_range(source_file, 0, bytes.size())));
    } else if (req.command == "bench_upload") {
      req.resolver.resolve(fw::CommandAnswer::json(req.is_raw() ? req.raw().size() : 0));
    } else if (req.command == "bench_write") {
      // Off the window's thread, as the bridge hands over every raw body.
      auto name = fw::read_header_text(req, "x-qel-path").value_or("x");
      const std::string target = write_dir + "/" + name;
      if (!req.is_raw()) {
        req.resolver.resolve(fw::CommandAnswer::error("raw body expected"));
        return true;
      }
      auto next = documents::write_piece(target, 0, true, req.raw());
      unlink(target.c_str());
      req.resolver.resolve(next ? fw::CommandAnswer::json(static_cast<std::uint64_t>(*next))
                                : fw::CommandAnswer::error(next.error()));
    } else if (req.command == "bench_ticks") {
      const bool on = std::get<fw::Json>(req.body).value("on", false);
      if (on) {
        ticks.start();
        req.resolver.resolve(fw::CommandAnswer::json(nullptr));
      } else {
        req.resolver.resolve(fw::CommandAnswer::json({{"longest_ms", ticks.stop()}}));
      }
    } else if (req.command == "bench_hold") {
      app.runtime().spawn(hold(app, req.resolver));
    } else if (req.command == "bench_hold_count") {
      std::lock_guard lock(holds.mu);
      req.resolver.resolve(fw::CommandAnswer::json({{"open", holds.open}}));
    } else if (req.command == "bench_ping") {
      req.resolver.resolve(fw::CommandAnswer::json({{"n", 1}}));
    } else {
      return false;
    }
    return true;
  });
  builder.body_answers({"bench_bytes"});
  const std::string url = "https://" + host + "/index.html?runs=" + runs;
  builder.setup([url](fw::App& app) -> Status {
    fw::WindowSpec spec;
    spec.label = "main";
    spec.title = "bridge benchmark";
    spec.url = url;
    auto w = app.backend().create_window(app, std::move(spec));
    if (!w) return fail(w.error());
    return {};
  });
  auto built = builder.build(std::move(context), **backend);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 2;
  }
  g_timeout_add_seconds(
      300,
      +[](gpointer b) -> gboolean {
        std::fprintf(stderr, "timed out\n");
        static_cast<fw::Backend*>(b)->request_exit(2);
        return G_SOURCE_REMOVE;
      },
      backend_ptr);
  int status = (*built)->run(nullptr);
  rmdir(write_dir.c_str());
  std::fflush(stdout);
  std::_Exit(status);
}
