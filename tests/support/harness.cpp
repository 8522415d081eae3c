/*
 * Builds the program the way main assembles it, on the headless backend with its own HOME, and
 * runs commands through it synchronously for tests. The constructor creates the HOME folders,
 * chooses which folders the path resolver is told about, lets Options edit the context and the
 * builder, then builds the app and throws if the build fails. call(), call_raw() and call_from()
 * fill an InvokeCall and pass it to send(). send() installs a reply callback and blocks on a
 * condition variable until the answer arrives or answer_timeout passes.
 */
#include "support/harness.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "context/context.hpp"
#include "main/program.hpp"

namespace qel::test {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only access; it
// writes into the string's own buffer, hence tmpl.data().
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // canonical resolves symlinks in the system temporary path, so paths the app reports compare
  // equal to home().
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  // Every failure goes to ec instead of throwing, since a throw from a destructor during unwinding
  // ends the program; a failure only leaves entries behind.
  std::error_code ec;
  // Tests may leave read-only entries behind.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Adding owner rwx lets remove_all delete entries inside folders a test made read-only.
    // Symlinks are skipped because permissions follows them to their target, which may lie outside
    // this folder.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

Harness::Harness() : Harness(Options{}) {}

// With Options::home the caller's folder is used and left in place; otherwise own_home_ creates a
// temporary one that lives as long as the harness.
Harness::Harness(Options options) : options_(std::move(options)) {
  if (options_.home) {
    home_ = *options_.home;
  } else {
    own_home_.emplace();
    home_ = own_home_->path();
  }
  // These folders exist before the path resolver is built, so commands that resolve them find real
  // directories.
  fs::create_directories(documents());
  fs::create_directories(downloads());
  fs::create_directories(data_home());
  // documents and data_home are left unset when the options mark them unknown, so tests can run
  // without them; downloads, home and cache are always given.
  fw::PathResolver::Folders folders;
  if (options_.documents_known) folders.documents = documents();
  folders.downloads = downloads();
  folders.home = home();
  folders.cache_home = home() / ".cache";
  if (options_.data_home_known) folders.data_home = data_home();

  // opener_ and dialogs_ are shared with the app through manage<>, so a test sees what the app
  // opened or asked through opener() and dialogs().
  opener_ = std::make_shared<fw::HeadlessOpener>();
  dialogs_ = std::make_shared<fw::HeadlessDialogs>();
  backend_ = std::make_unique<fw::HeadlessBackend>();

  auto context = context::build_context(context::embedded_assets());
  // edit_context runs before the identifier is read for the path resolver and before the context
  // is moved into build(), so its changes reach both.
  if (options_.edit_context) options_.edit_context(context);
  fw::AppBuilder builder;
  builder.manage<fw::Opener>(opener_).manage<fw::Dialogs>(dialogs_);
  builder.paths(fw::PathResolver(folders, context.config.identifier));
  builder.runtime(2, 8);
  // The working folder defaults to HOME. edit_builder runs after assemble_program, so a test can
  // change what it registered.
  app::assemble_program(builder, options_.args, options_.working_dir.value_or(home()), nullptr);
  if (options_.edit_builder) options_.edit_builder(builder);
  // build() gets a reference to the backend, so backend_ must outlive app_, which the destructor
  // keeps by resetting app_ first.
  auto built = builder.build(std::move(context), *backend_);
  if (!built) throw std::runtime_error("app build failed: " + built.error());
  app_ = std::move(*built);
}

Harness::~Harness() {
  // The runtime's tasks may still reference the app; stop them before the backend goes.
  app_.reset();
  backend_.reset();
}

// Returns nullopt only when answer_timeout passes without a reply. The Wait block is owned jointly
// by the callback, so a reply that comes after the timeout still writes into live memory.
std::optional<fw::CommandAnswer> Harness::send(fw::InvokeCall call, bool gates) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<fw::CommandAnswer> answer;
  };
  auto w = std::make_shared<Wait>();
  call.reply = [w](fw::CommandAnswer a) {
    // What the page would receive: a body held in memfds is filled as the bridge fills it (a failure is the
    // answer's error), then read back as the bridge's receiver reads it.
    if (const fw::SealedBody* body = a.sealed()) {
      if (auto filled = body->fill(); !filled)
        a = fw::CommandAnswer::error(filled.error());
      else if (auto bytes = filled->read())
        a = fw::CommandAnswer::raw(std::move(*bytes));
      else
        a = fw::CommandAnswer::error("<unreadable body: " + bytes.error() + ">");
    }
    // Storing under the lock pairs with the predicate in wait_for, so a reply that lands before
    // the wait begins is still seen.
    std::lock_guard lock(w->mu);
    w->answer = std::move(a);
    w->cv.notify_all();
  };
  // With gates the call goes through invoke(); without them handle() gets the request directly,
  // with a Resolver around the reply.
  if (gates) {
    app_->invoke(std::move(call));
  } else {
    fw::Resolver resolver(std::move(call.reply));
    app_->handle(fw::Request{std::move(call.command), std::move(call.body), std::move(call.headers), resolver});
  }
  std::unique_lock lock(w->mu);
  // The predicate is checked again after spurious wakeups. The return value is ignored, because
  // the optional itself shows whether a reply came.
  w->cv.wait_for(lock, answer_timeout, [&] { return w->answer.has_value(); });
  return w->answer;
}

// Turns a timeout into an error answer, so call() and call_raw() always return something a test
// can assert on.
static fw::CommandAnswer or_no_answer(std::optional<fw::CommandAnswer> a) {
  if (a) return std::move(*a);
  return fw::CommandAnswer::error("<no answer>");
}

fw::CommandAnswer Harness::call(const std::string& command, fw::Json args) {
  fw::InvokeCall c;
  c.command = command;
  c.body = std::move(args);
  // The app's own key is sent, so the call passes the invoke-key gate when check_access routes it
  // through invoke().
  c.invoke_key = app_->invoke_key();
  c.source = options_.source;
  return or_no_answer(send(std::move(c), options_.check_access));
}

fw::CommandAnswer Harness::call_raw(const std::string& command, fw::Bytes body, std::vector<fw::Header> headers) {
  fw::InvokeCall c;
  c.command = command;
  c.body = std::move(body);
  c.headers = std::move(headers);
  c.invoke_key = app_->invoke_key();
  c.source = options_.source;
  return or_no_answer(send(std::move(c), options_.check_access));
}

std::optional<fw::CommandAnswer> Harness::call_from(const fw::CallSource& source, const std::string& command,
                                                    fw::Json args, std::string invoke_key) {
  fw::InvokeCall c;
  c.command = command;
  c.body = std::move(args);
  // An empty key means the app's own. Any other key is passed on unchanged, so rejection can be
  // tested.
  c.invoke_key = invoke_key.empty() ? app_->invoke_key() : std::move(invoke_key);
  c.source = source;
  // A dropped call never answers: do not wait the full time for it.
  if (c.invoke_key != app_->invoke_key()) {
    app_->invoke(std::move(c));
    return std::nullopt;
  }
  // call_from always goes through the gates, whatever check_access says.
  return send(std::move(c), true);
}

// Creates parent folders, truncates any existing file and writes the bytes unchanged; the stream
// check after write catches open and write failures alike.
void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  // Reads the whole file in binary mode; it throws only when the file cannot be opened.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte-for-byte conversions with no encoding applied.
fw::Bytes bytes_of(std::string_view s) { return fw::Bytes(s.begin(), s.end()); }
std::string text_of(const fw::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace qel::test
