// qel-e2e: the real program (start-up, states, dispatcher, access check, window, page scripts, handlers) on the
// GTK backend, with the maker's site and every other host served from a folder over loopback HTTPS. The page
// reports through the server; the run ends with its verdict (0 pass, 1 fail) or the timeout (2). A verdict sent
// to /__e2e/close ends the run by closing the window instead. With QEL_E2E_GONE=FILE (relative to HOME, one pid
// first on each line), the run fails when one of those processes still runs a moment after the event loop ended.
//
// POST /__e2e/kill-web-process ends the runner's web processes with SIGKILL, as a crash or the kernel's
// out-of-memory killer would (with ?held=1 once the runner holds a memfd, so that replies are in flight); GET
// /__e2e/kills answers how many times that was asked and a note {"page": the request's body, "held": the runner's
// descriptors at the kill}, which a page loaded again reads to go on where it was. GET /__e2e/program-fds counts
// the runner's open descriptors, and the memfds, plain files and documents among them. GET /__e2e/peaks gives the most
// descriptors and memory the runner and its web processes held so far.
//
// GET /__e2e/web-process-status answers {"sandbox_off": why the runner turned WebKit's sandbox off, or null,
// "processes": [{"pid", "NoNewPrivs", "Seccomp"}]} of the runner's web processes. Where bubblewrap cannot run here,
// the runner turns the sandbox off with WebKit's own switch, says so, and the other pages run as before. POST
// /__e2e/forge {"command", "args", "address"} hands the window's bridge a call as a web process that a page has
// taken over would send it, naming `address` as its sender.
//
// The window's own pages (data: addresses in the main view) are read as a user would: each one shown is recorded
// (title, text, buttons, and what a bridge call there answers; GET /__e2e/local-pages), then the next action that
// POST /__e2e/on-local-page queued (a JSON array) is taken: "press" its button, or "network-up". POST
// /__e2e/network "down" or "up" takes the loopback web off line or back (the runner then tells the program's
// network monitor that the network is back). GET /__e2e/dialogs lists the open message boxes; POST /__e2e/input
// plays the user at the main window with synthetic events, a JSON array of {"click":[x,y]} and {"key":NAME};
// POST /__e2e/close-main takes the page's verdict and closes the main window as its close button does.
//
// qel-e2e --site DIR --path /PAGE [--timeout SECONDS] [--pack FILE] [--update-endpoint URL --update-pubkey KEY]
//         [--save-path PATH]... [--pick-folder PATH]... [--confirm yes|no]... [--refuse-buffers N]
//         [--waiting-bytes N] [--replace yes|no]... [--sandbox-probe PROGRAM] [-- FILE...]
// --replace: the answers, in order, to the question whether to replace a file the program completed the name of
// (no once they run out). Like --save-path, --pick-folder and --confirm it puts scripted answers in place of every
// native dialog.
// --sandbox-probe PROGRAM: asked in place of bubblewrap whether the sandbox can run; once the window shows its
// page of its own, the runner prints the page's text and ends with status 0.
// --refuse-buffers N: the first N buffers each web process makes for its page (answers, rooms, copies of waiting
// uploads) cannot be made, as when its memory ran out.
// --waiting-bytes N: the copies of a web process's waiting uploads hold at most N bytes in memory (the rest wait
// on the disk).
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "aiget/get.hpp"
#include "context/context.hpp"
#include "e2e/peaks.hpp"
#include "e2e/server.hpp"
#include "framework/app.hpp"
#include "framework/gtk/dialogs.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/protocol.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/headless/headless.hpp"
#include "framework/open_files.hpp"
#include "framework/url.hpp"
#include "main/program.hpp"
#include "main/startup.hpp"
#include "main/window.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qel;

struct Options {
  fs::path site;
  std::string path;
  unsigned timeout = 60;
  std::optional<fs::path> pack;
  std::optional<std::string> update_endpoint, update_pubkey;
  std::vector<fs::path> save_paths, pick_folders;
  std::vector<bool> confirms, replaces;
  unsigned refuse_buffers = 0;
  std::size_t waiting_bytes = 0;
  std::optional<std::string> sandbox_probe;
  bool scripted_dialogs = false;
  std::vector<std::string> files;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "qel-e2e: %s\n"
               "usage: qel-e2e --site DIR --path /PAGE [--timeout SECONDS] [--pack FILE]\n"
               "               [--update-endpoint URL --update-pubkey KEY] [--save-path PATH]...\n"
               "               [--pick-folder PATH]... [--confirm yes|no]... [--refuse-buffers N]\n"
               "               [--waiting-bytes N] [--replace yes|no]... [--sandbox-probe PROGRAM]\n"
               "               [-- FILE...]\n",
               why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  bool have_site = false, have_path = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o.files.emplace_back(argv[i]);
      break;
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--site") {
      o.site = value();
      have_site = true;
    } else if (a == "--path") {
      o.path = value();
      have_path = true;
    } else if (a == "--timeout") {
      std::string v = value();
      char* end = nullptr;
      unsigned long t = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end || t == 0 || t > 86400) usage("bad --timeout " + v);
      o.timeout = static_cast<unsigned>(t);
    } else if (a == "--pack") {
      o.pack = value();
    } else if (a == "--update-endpoint") {
      o.update_endpoint = value();
    } else if (a == "--update-pubkey") {
      o.update_pubkey = value();
    } else if (a == "--save-path") {
      o.save_paths.emplace_back(value());
      o.scripted_dialogs = true;
    } else if (a == "--pick-folder") {
      o.pick_folders.emplace_back(value());
      o.scripted_dialogs = true;
    } else if (a == "--refuse-buffers") {
      std::string v = value();
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end || n > 1000) usage("bad --refuse-buffers " + v);
      o.refuse_buffers = static_cast<unsigned>(n);
    } else if (a == "--waiting-bytes") {
      std::string v = value();
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end || n == 0) usage("bad --waiting-bytes " + v);
      o.waiting_bytes = static_cast<std::size_t>(n);
    } else if (a == "--sandbox-probe") {
      o.sandbox_probe = value();
    } else if (a == "--confirm") {
      std::string v = value();
      if (v != "yes" && v != "no") usage("--confirm takes yes or no");
      o.confirms.push_back(v == "yes");
      o.scripted_dialogs = true;
    } else if (a == "--replace") {
      std::string v = value();
      if (v != "yes" && v != "no") usage("--replace takes yes or no");
      o.replaces.push_back(v == "yes");
      o.scripted_dialogs = true;
    } else {
      usage("unknown option " + a);
    }
  }
  if (!have_site || !have_path) usage("--site and --path are required");
  if (o.path.empty() || o.path[0] != '/') usage("--path must start with /");
  if (o.update_endpoint.has_value() != o.update_pubkey.has_value())
    usage("--update-endpoint and --update-pubkey go together");
  std::error_code ec;
  if (!fs::is_directory(o.site, ec)) usage("not a folder: " + o.site.string());
  return o;
}

// Records what the program hands to the system's default handler, and prints it, instead of opening anything.
class RecordingOpener : public fw::Opener {
 public:
  std::string calls_json() const {
    std::lock_guard lock(mu_);
    return calls_.dump();
  }

 protected:
  Status open_url_impl(const std::string& url) override { return record("url", url); }
  Status open_path_impl(const fs::path& path) override { return record("path", path.string()); }
  Status reveal_item_impl(const fs::path& path) override {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return fail("path doesn't exist");
    return record("reveal", path.string());
  }

 private:
  Status record(const char* what, const std::string& target) {
    std::printf("opener: %s %s\n", what, target.c_str());
    std::fflush(stdout);
    std::lock_guard lock(mu_);
    calls_.push_back({{"what", what}, {"target", target}});
    return {};
  }
  mutable std::mutex mu_;
  nlohmann::json calls_ = nlohmann::json::array();
};

std::string one_line(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

bool processes_gone(const fs::path& list) {
  std::ifstream in(list);
  std::vector<int> pids;
  for (std::string line; std::getline(in, line);)
    if (int pid = std::atoi(line.c_str()); pid > 0) pids.push_back(pid);
  if (pids.empty()) {
    std::printf("gone: no processes listed in %s\n", list.c_str());
    return false;
  }
  // The exit only signals; the end itself takes a moment.
  for (int tries = 0; tries < 250; ++tries) {
    if (std::all_of(pids.begin(), pids.end(), test::process_gone)) {
      std::printf("gone: %zu processes\n", pids.size());
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int pid : pids)
    if (!test::process_gone(pid)) std::printf("still running: %d\n", pid);
  return false;
}

// WebKit names no pid for a web view's web process: every web process below this one is sent SIGKILL.
int kill_web_processes() {
  int killed = 0;
  for (int pid : qel::e2e::web_processes())
    if (::kill(pid, SIGKILL) == 0) ++killed;
  return killed;
}

// The runner's open descriptors; memfds (bodies in flight) and plain files (a file a command reads) among them, and
// among those the files under HOME/Documents (the documents the commands read).
std::string descriptor_counts() {
  int fds = 0, memfds = 0, files = 0, documents = 0;
  const char* home = std::getenv("HOME");
  const std::string docs = std::string(home ? home : "") + "/Documents/";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    ++fds;
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    struct stat st {};
    if (target.rfind("/memfd:", 0) == 0)
      ++memfds;
    else if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ++files;
      if (home && target.rfind(docs, 0) == 0) ++documents;
    }
  }
  return nlohmann::json{{"fds", fds}, {"memfds", memfds}, {"files", files}, {"documents", documents}}.dump();
}

// What the kernel says of each web process's confinement.
nlohmann::json web_process_status() {
  nlohmann::json out = nlohmann::json::array();
  for (int pid : qel::e2e::web_processes()) {
    nlohmann::json p{{"pid", pid}};
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      for (const char* field : {"NoNewPrivs", "Seccomp"})
        if (line.rfind(std::string(field) + ":", 0) == 0) p[field] = std::atoi(line.c_str() + std::strlen(field) + 1);
    out.push_back(p);
  }
  return out;
}

GVariant* byte_array(const std::string& s) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

// A call as the extension would send it, naming `address` as the calling main frame's document, handed to the
// view as if its web process had sent it. UI thread.
void forge_call(WebKitWebView* view, const std::string& key, const nlohmann::json& call) {
  static guint64 number = guint64{1} << 30;  // far from the page's own calls
  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a(ayay)"));
  const std::string command = call.value("command", std::string()), address = call.value("address", std::string());
  const std::string args = call.contains("args") ? call["args"].dump() : "{}";
  GVariant* params = g_variant_new("(@aysuu@ay@a(ayay)sbtt)", byte_array(command), key.c_str(),
                                   static_cast<guint32>(fw::gtk::body_json), static_cast<guint32>(fw::gtk::carried_all),
                                   byte_array(args), g_variant_builder_end(&headers), address.c_str(), TRUE,
                                   webkit_web_view_get_page_id(view), ++number);
  WebKitUserMessage* message = webkit_user_message_new(fw::gtk::invoke_message, params);
  g_object_ref_sink(message);
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "user-message-received", message, &handled);
  g_object_unref(message);
}

// The text of a window's page of its own, shown where WebKit's sandbox cannot start; none while there is none.
std::optional<std::string> sandbox_page_text() {
  std::optional<std::string> text;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w && !text; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child && GTK_IS_LABEL(child) && std::string(gtk_widget_get_name(child)) == "qel-sandbox-page")
      text = gtk_label_get_text(GTK_LABEL(child));
  }
  g_list_free(all);
  return text;
}

// Runs f on the UI thread and answers what it answers; the server's threads wait, the UI thread never does.
std::string on_ui(std::function<std::string()> f) {
  auto task = new std::packaged_task<std::string()>(std::move(f));
  auto answer = task->get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer d) -> gboolean {
        (*static_cast<std::packaged_task<std::string()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer d) { delete static_cast<std::packaged_task<std::string()>*>(d); });
  return answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? answer.get() : "\"busy\"";
}

// A synthetic event as GTK would get it from the display, for `window`.
GdkEvent* event_for(GdkEventType type, GdkWindow* window, GdkDevice* device) {
  GdkEvent* ev = gdk_event_new(type);
  ev->any.window = GDK_WINDOW(g_object_ref(window));
  ev->any.send_event = TRUE;
  gdk_event_set_device(ev, device);
  return ev;
}

// What the user does at the main window: clicks in the web view, keys to the window (GTK gives them to the view
// that has the focus), as if they came from the display.
std::string play_input(qel::fw::GtkBackend& backend, const nlohmann::json& steps) {
  auto* main = backend.gtk_window("main");
  if (!main || !main->widget() || !steps.is_array()) return "{\"ok\":false}";
  GtkWidget* view = GTK_WIDGET(main->web_view());
  GdkWindow* top = gtk_widget_get_window(main->widget());
  GdkWindow* inner = gtk_widget_get_window(view);
  GdkDisplay* display = gdk_window_get_display(top);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  gtk_widget_grab_focus(view);
  GdkEvent* focus = event_for(GDK_FOCUS_CHANGE, top, gdk_seat_get_keyboard(seat));
  focus->focus_change.in = TRUE;
  gdk_display_put_event(display, focus);
  gdk_event_free(focus);
  for (const auto& step : steps) {
    if (step.contains("click")) {
      const double x = step["click"][0].get<double>(), y = step["click"][1].get<double>();
      for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* ev = event_for(type, inner, gdk_seat_get_pointer(seat));
        if (type == GDK_MOTION_NOTIFY) {
          ev->motion.x = x;
          ev->motion.y = y;
          ev->motion.time = GDK_CURRENT_TIME;
        } else {
          ev->button.x = x;
          ev->button.y = y;
          ev->button.button = 1;
          ev->button.time = GDK_CURRENT_TIME;
          if (type == GDK_BUTTON_RELEASE) ev->button.state = GDK_BUTTON1_MASK;
        }
        gdk_display_put_event(display, ev);
        gdk_event_free(ev);
      }
    } else if (step.contains("key")) {
      const guint keyval = gdk_keyval_from_name(step["key"].get<std::string>().c_str());
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      guint16 code = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
        code = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* ev = event_for(type, top, gdk_seat_get_keyboard(seat));
        ev->key.keyval = keyval;
        ev->key.hardware_keycode = code;
        ev->key.time = GDK_CURRENT_TIME;
        ev->key.string = g_strdup("");
        gdk_display_put_event(display, ev);
        gdk_event_free(ev);
      }
    }
  }
  return "{\"ok\":true}";
}

// The message boxes that are open, as the user sees them.
std::string open_boxes(qel::fw::GtkBackend& backend) {
  auto* main = backend.gtk_window("main");
  nlohmann::json boxes = nlohmann::json::array();
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    boxes.push_back(
        {{"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
         {"modal", gtk_window_get_modal(w) == TRUE},
         {"aboveMain", main && main->widget() && gtk_window_get_transient_for(w) == GTK_WINDOW(main->widget())},
         {"yesIsDefault", yes && gtk_widget_has_default(yes)}});
  }
  g_list_free(all);
  return boxes.dump();
}

// Reads a page of the window's own as a user would, and what a bridge call there answers.
constexpr const char* local_page_probe = R"js(
  const ipc = window.__QEL_IPC__;
  let call = 'no bridge';
  if (ipc) {
    try {
      await ipc.invoke('qel_list', { dir: '' });
      call = 'answered';
    } catch (e) {
      call = String(e);
    }
  }
  return JSON.stringify({
    scheme: location.protocol, title: document.title, text: document.body.innerText,
    buttons: Array.from(document.querySelectorAll('button'), (b) => b.textContent), call,
  });
)js";

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  // Where bubblewrap cannot run here, the pages run without WebKit's sandbox, by its own switch, so that they still
  // test what they test; the window's page for that case is tested with --sandbox-probe.
  std::optional<std::string> sandbox_off;
  if (!opt.sandbox_probe && !fw::GtkBackend::sandbox_turned_off()) {
    sandbox_off = fw::GtkBackend::sandbox_failure("bwrap");
    if (sandbox_off) {
      std::fprintf(stderr, "qel-e2e: WebKit's sandbox cannot start here (%s): the pages run without it\n",
                   sandbox_off->c_str());
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
  }
  // As the program does, before any web process starts.
  (void)fw::raise_open_files_limit();
  std::optional<std::string> pack_manifest;
  if (opt.pack) {
    std::ifstream in(*opt.pack, std::ios::binary);
    if (!in) usage("cannot read --pack " + opt.pack->string());
    pack_manifest.emplace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  const std::string host(context::site_host());
  const fs::path cert = QEL_E2E_CERT, key = QEL_E2E_KEY;

  auto opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<fw::Dialogs> dialogs;
  if (opt.scripted_dialogs) {
    auto scripted = std::make_shared<fw::HeadlessDialogs>();
    for (const auto& p : opt.save_paths) scripted->queue_save(p);
    for (const auto& p : opt.pick_folders) scripted->queue_folder(p);
    for (bool c : opt.confirms) scripted->queue_message(c);
    for (bool r : opt.replaces) scripted->queue_replace(r);
    dialogs = scripted;
  } else {
    dialogs = std::make_shared<fw::GtkDialogs>();
  }

  // The verdict; first one wins.
  std::mutex verdict_mu;
  std::optional<int> verdict;
  fw::Backend* backend_ptr = nullptr;
  auto finish = [&](int status) {
    {
      std::lock_guard lock(verdict_mu);
      if (verdict) return;
      verdict = status;
    }
    backend_ptr->request_exit(status);
  };

  qel::e2e::SiteHooks hooks;
  hooks.on_log = [](const std::string& body) {
    std::printf("%s\n", one_line(body).c_str());
    std::fflush(stdout);
  };
  hooks.on_done = [&](const std::string& body) {
    std::printf("done: %s\n", one_line(body).c_str());
    std::fflush(stdout);
    auto j = nlohmann::json::parse(body, nullptr, false);
    bool pass = j.is_object() && j.contains("pass") && j["pass"] == true;
    finish(pass ? 0 : 1);
  };
  hooks.on_close = [&](const std::string& body) {
    std::printf("close: %s\n", one_line(body).c_str());
    std::fflush(stdout);
    auto j = nlohmann::json::parse(body, nullptr, false);
    {
      std::lock_guard lock(verdict_mu);
      if (verdict) return;
      verdict = j.is_object() && j.contains("pass") && j["pass"] == true ? 0 : 1;
    }
    g_idle_add(
        +[](gpointer) -> gboolean {
          GList* all = gtk_window_list_toplevels();
          for (GList* w = all; w; w = w->next)
            if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL)
              gtk_window_close(GTK_WINDOW(w->data));
          g_list_free(all);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  hooks.opener_calls = [opener] { return opener->calls_json(); };
  // The backend once made and the app once built; the routes are asked only by a page, later.
  std::atomic<fw::GtkBackend*> gtk_ptr{nullptr};
  std::atomic<fw::App*> app_ptr{nullptr};
  struct LocalPages {
    std::mutex mu;
    nlohmann::json seen = nlohmann::json::array();
    std::deque<std::string> actions;
  } local_pages;
  qel::e2e::LoopbackWeb* web_ptr = nullptr;
  std::optional<int> closed_verdict;
  // The network is back: the loopback web takes connections again, and the program's network monitor says so.
  auto network_up = [&] {
    web_ptr->set_offline(false);
    g_idle_add(
        +[](gpointer) -> gboolean {
          g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  std::mutex kills_mu;
  int kills = 0;
  std::string kill_note;
  qel::e2e::ProcessPeaks peaks;
  hooks.extra_routes = [&](httplib::Server& s) {
    s.Get("/__e2e/peaks", [&peaks](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(peaks.json(), "application/json");
    });
    s.Post("/__e2e/kill-web-process", [&](const httplib::Request& req, httplib::Response& res) {
      // ?held=1: not before the runner holds a memfd for the page (up to 5 s), so that replies are in flight.
      nlohmann::json held = nlohmann::json::parse(descriptor_counts());
      for (int i = 0; i < 500 && req.get_param_value("held") == "1" && held["memfds"] == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = nlohmann::json::parse(descriptor_counts());
      }
      {
        std::lock_guard lock(kills_mu);
        ++kills;
        kill_note = nlohmann::json{{"page", req.body}, {"held", held}}.dump();
      }
      int killed = kill_web_processes();
      std::printf("killed: %d web processes; the runner held %s\n", killed, held.dump().c_str());
      std::fflush(stdout);
      res.set_content(nlohmann::json{{"killed", killed}}.dump(), "application/json");
    });
    s.Get("/__e2e/kills", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(kills_mu);
      res.set_header("Cache-Control", "no-store");
      res.set_content(nlohmann::json{{"kills", kills}, {"note", kill_note}}.dump(), "application/json");
    });
    s.Get("/__e2e/web-process-status", [&sandbox_off](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      nlohmann::json off = sandbox_off ? nlohmann::json(*sandbox_off) : nlohmann::json();
      res.set_content(nlohmann::json{{"sandbox_off", off}, {"processes", web_process_status()}}.dump(),
                      "application/json");
    });
    s.Post("/__e2e/forge", [&](const httplib::Request& req, httplib::Response& res) {
      auto call = nlohmann::json::parse(req.body, nullptr, false);
      fw::GtkBackend* gtk = gtk_ptr;
      fw::App* app = app_ptr;
      if (!gtk || !app || !call.is_object()) {
        res.status = 400;
        return;
      }
      gtk->dispatch([gtk, key = app->invoke_key(), call] {
        if (auto* w = gtk->gtk_window("main"); w && w->web_view()) forge_call(w->web_view(), key, call);
      });
      res.set_content("{}", "application/json");
    });
    s.Get("/__e2e/local-pages", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(local_pages.mu);
      res.set_header("Cache-Control", "no-store");
      res.set_content(local_pages.seen.dump(), "application/json");
    });
    s.Post("/__e2e/on-local-page", [&](const httplib::Request& req, httplib::Response& res) {
      auto actions = nlohmann::json::parse(req.body, nullptr, false);
      std::lock_guard lock(local_pages.mu);
      local_pages.actions.clear();
      if (actions.is_array())
        for (const auto& a : actions)
          if (a.is_string()) local_pages.actions.push_back(a.get<std::string>());
      res.set_content("ok", "text/plain");
    });
    s.Post("/__e2e/network", [&](const httplib::Request& req, httplib::Response& res) {
      std::printf("network: %s\n", req.body.c_str());
      std::fflush(stdout);
      // The answer goes out on this connection before the proxy cuts it.
      res.set_content("ok", "text/plain");
      if (req.body == "up")
        network_up();
      else
        std::thread([&web_ptr] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          web_ptr->set_offline(true);
        }).detach();
    });
    s.Get("/__e2e/dialogs", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(on_ui([&] { return open_boxes(*gtk_ptr.load()); }), "application/json");
    });
    s.Post("/__e2e/input", [&](const httplib::Request& req, httplib::Response& res) {
      auto steps = nlohmann::json::parse(req.body, nullptr, false);
      res.set_content(on_ui([&] { return play_input(*gtk_ptr.load(), steps); }), "application/json");
    });
    s.Post("/__e2e/close-main", [&](const httplib::Request& req, httplib::Response& res) {
      std::printf("close main: %s\n", one_line(req.body).c_str());
      std::fflush(stdout);
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      {
        std::lock_guard lock(verdict_mu);
        closed_verdict = j.is_object() && j.contains("pass") && j["pass"] == true ? 0 : 1;
      }
      res.set_content("ok", "text/plain");
      // As the window manager's close button does: a delete event for the window; the run ends only if it closes.
      g_idle_add(
          +[](gpointer b) -> gboolean {
            auto* main = static_cast<fw::GtkBackend*>(b)->gtk_window("main");
            if (main && main->widget()) {
              GdkWindow* top = gtk_widget_get_window(main->widget());
              GdkEvent* ev = gdk_event_new(GDK_DELETE);
              ev->any.window = GDK_WINDOW(g_object_ref(top));
              ev->any.send_event = TRUE;
              gdk_display_put_event(gdk_window_get_display(top), ev);
              gdk_event_free(ev);
            }
            return G_SOURCE_REMOVE;
          },
          gtk_ptr.load());
    });
    s.Get("/__e2e/program-fds", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(descriptor_counts(), "application/json");
    });
  };
  if (const char* home = std::getenv("HOME"); home && *home) hooks.file_root = home;
  peaks.start();

  qel::e2e::LoopbackWeb web;
  web_ptr = &web;
  std::string error;
  if (!web.start(opt.site, cert, key, hooks, &error)) {
    std::fprintf(stderr, "qel-e2e: %s\n", error.c_str());
    return 2;
  }

  GError* gerr = nullptr;
  GTlsCertificate* our_cert = g_tls_certificate_new_from_file(cert.c_str(), &gerr);
  if (!our_cert) {
    std::fprintf(stderr, "qel-e2e: %s\n", gerr ? gerr->message : "bad certificate");
    return 2;
  }

  fw::GtkBackend::Options bo;
  bo.ephemeral = true;
  bo.refuse_page_buffers = opt.refuse_buffers;
  bo.waiting_body_bytes = opt.waiting_bytes;
  if (opt.sandbox_probe) bo.sandbox_probe = *opt.sandbox_probe;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(web.proxy_port());
  bo.configure_context = [&](WebKitWebContext* ctx) {
    // Only this web view goes through the loopback web, and only it trusts the test certificate.
    WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(ctx),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
    webkit_network_proxy_settings_free(ps);
    for (const std::string& h : {host, "www." + host, "other." + host, "sub." + host, std::string("other.test"),
                                 std::string("accounts.google.com"), std::string("login.microsoftonline.com")})
      webkit_web_context_allow_tls_certificate_for_host(ctx, our_cert, h.c_str());
  };
  // A page of the program's own in the main view: read it, then take the next queued action there.
  std::function<void(WebKitWebView*)> on_local_page = [&](WebKitWebView* view) {
    fw::GtkBackend* gtk = gtk_ptr;
    auto* main = gtk ? gtk->gtk_window("main") : nullptr;
    if (!main || main->web_view() != view) return;
    struct Probe {
      decltype(local_pages)* pages;
      std::function<void()> network_up;
    };
    webkit_web_view_call_async_javascript_function(
        view, local_page_probe, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer d) {
          std::unique_ptr<Probe> probe(static_cast<Probe*>(d));
          auto* v = WEBKIT_WEB_VIEW(source);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(v, result, &err);
          std::string text = "{}";
          if (value) {
            char* t = jsc_value_to_string(value);
            text = t;
            g_free(t);
            g_object_unref(value);
          } else if (err) {
            text = nlohmann::json{{"probe", err->message}}.dump();
            g_error_free(err);
          }
          std::printf("local page: %s\n", one_line(text).c_str());
          std::fflush(stdout);
          std::string action;
          {
            std::lock_guard lock(probe->pages->mu);
            probe->pages->seen.push_back(nlohmann::json::parse(text, nullptr, false));
            if (!probe->pages->actions.empty()) {
              action = probe->pages->actions.front();
              probe->pages->actions.pop_front();
            }
          }
          if (action == "press") {
            const char* press = "document.querySelector('button').click();";
            webkit_web_view_evaluate_javascript(v, press, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
          } else if (action == "network-up") {
            probe->network_up();
          }
        },
        new Probe{&local_pages, network_up});
  };
  bo.configure_view = [&](WebKitWebView* view) {
    // Read once a page of the program's own has committed and finished: a load that failed before it committed
    // also finishes, while the view still names the page shown before it (which may be one of ours, on its way out).
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer d) {
                       const char* uri = webkit_web_view_get_uri(v);
                       const bool local = uri && g_str_has_prefix(uri, "data:");
                       if (event == WEBKIT_LOAD_COMMITTED)
                         g_object_set_data(G_OBJECT(v), "qel-e2e-local-committed", GINT_TO_POINTER(local));
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       const bool committed = g_object_get_data(G_OBJECT(v), "qel-e2e-local-committed") != nullptr;
                       g_object_set_data(G_OBJECT(v), "qel-e2e-local-committed", nullptr);
                       if (committed && local) (*static_cast<std::function<void(WebKitWebView*)>*>(d))(v);
                     }),
                     &on_local_page);
    // Any other host: trust our certificate (never another) when a page load meets it, then load again.
    g_signal_connect(
        view, "load-failed-with-tls-errors",
        G_CALLBACK(
            +[](WebKitWebView* v, char* uri, GTlsCertificate* c, GTlsCertificateFlags, gpointer ours) -> gboolean {
              if (!g_tls_certificate_is_same(c, static_cast<GTlsCertificate*>(ours))) return FALSE;
              auto url = fw::parse_url(uri);
              if (!url || !url->host) return FALSE;
              webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), c, url->host->c_str());
              webkit_web_view_load_uri(v, uri);
              return TRUE;
            }),
        our_cert);
  };
  bo.on_console = [](const std::string& text) {
    std::printf("console: %s\n", one_line(text).c_str());
    std::fflush(stdout);
  };

  fw::AppBuilder builder;
  std::error_code ec;
  fs::path working_dir = fs::current_path(ec);
  if (ec) working_dir.clear();
  // The product's guard on the caller's session bus: a later launch of the program reaches this window, and a
  // later runner hands its launch files over as the program would.
  fw::Launch launch{{argc > 0 ? argv[0] : "qel-e2e"}, working_dir.string(), {}};
  launch.args.insert(launch.args.end(), opt.files.begin(), opt.files.end());
  app::register_services(builder, {opener, dialogs, std::make_shared<fw::GtkSingleInstance>(), std::move(launch)});
  const std::string start = "https://" + host + opt.path;
  // The product's setup step with the test page as its start address: the start-up update task is the product's.
  app::assemble_program(builder, opt.files, working_dir,
                        [start](fw::App& a) { return app::setup_windows_at(a, start); });
  if (pack_manifest) {
    // The download's manifest is the test's; everything else about the download is the product's.
    aiget::GetTestSettings settings;
    settings.manifest = std::move(pack_manifest);
    builder.manage<aiget::GetTestSettings>(std::make_shared<aiget::GetTestSettings>(std::move(settings)));
  }

  fw::GeneratedContext context =
      context::build_context_on_thread([] { return context::build_context(context::embedded_assets()); });
  if (opt.update_endpoint) {
    auto settings = context.config.updater();
    if (!settings) {
      std::fprintf(stderr, "qel-e2e: %s\n", settings.error().c_str());
      return 2;
    }
    settings->endpoints = {*opt.update_endpoint};
    settings->pubkey = *opt.update_pubkey;
    context.config.plugins["updater"] = settings->to_json();
  }

  bo.program_id = context.config.identifier;
  auto backend = fw::GtkBackend::create(bo);
  if (!backend) {
    std::fprintf(stderr, "qel-e2e: %s\n", backend.error().c_str());
    return 2;
  }
  backend_ptr = backend->get();
  gtk_ptr = backend->get();
  auto built = builder.build(std::move(context), **backend);
  if (!built) app::could_not_start(built.error());
  app_ptr = built->get();
  if (opt.sandbox_probe) {
    g_timeout_add(
        100,
        +[](gpointer d) -> gboolean {
          auto text = sandbox_page_text();
          if (!text) return G_SOURCE_CONTINUE;
          std::printf("page of its own: %s\n", one_line(*text).c_str());
          std::fflush(stdout);
          (*static_cast<decltype(finish)*>(d))(0);
          return G_SOURCE_REMOVE;
        },
        &finish);
  }

  g_timeout_add_seconds(
      opt.timeout,
      +[](gpointer d) -> gboolean {
        std::fprintf(stderr, "qel-e2e: timed out\n");
        (*static_cast<decltype(finish)*>(d))(2);
        return G_SOURCE_REMOVE;
      },
      &finish);

  int status = (*built)->run(app::on_run_event);
  {
    std::lock_guard lock(verdict_mu);
    // The window was closed before the page gave its verdict (or with it, through /__e2e/close-main).
    status = verdict.value_or(closed_verdict.value_or(1));
  }
  if (const char* gone = std::getenv("QEL_E2E_GONE"); gone && *gone && status == 0 && !hooks.file_root.empty()) {
    if (!processes_gone(hooks.file_root / gone)) status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached tunnels and tasks may still run; end without unwinding them.
  std::_Exit(status);
}
