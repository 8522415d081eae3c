/*
 * Runs update checks and downloads as coroutines that share the Upd state, with its busy flag and
 * the fields the page reads. cmd_update answers from those fields and may spawn
 * update_install_task; startup_update_task runs once after a delay. Both go through
 * check_for_update, then download_update, and the busy flag lets only one of them run at a time.
 * Work that blocks, such as updater calls and dialogs, runs on the runtime's blocking pool, and
 * exceptions from it become failure outcomes.
 */
#include "update/flow.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "framework/updater/process.hpp"
#include "framework/window.hpp"
#include "update/texts.hpp"
#include "update/upd.hpp"

namespace qel::update {

namespace {

// Frees busy when the task that holds it ends, whatever the outcome.
struct BusyRelease {
  // Refers to the shared state, which must outlive the task holding the release.
  Upd& upd;
  ~BusyRelease() { upd.busy.store(false); }
};

// Any other action only reads the state and starts nothing.
bool offers_update_word(std::string_view action) { return action == "check" || action == "install"; }

// Gives the exception's what() text, or "unknown failure" for anything that is not a
// std::exception.
std::string failure_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// spec is moved into the job, so the job owns its copy while it waits on the blocking pool.
fw::Task<bool> message_box(fw::App& app, fw::MessageBoxSpec spec) {
  auto job = [&app, spec = std::move(spec)] { return app.dialogs().message(spec); };
  try {
    auto shown = app.runtime().blocking(std::move(job));
    co_return co_await std::move(shown);
  } catch (...) {
    // A failed job counts as the cancelling answer.
    co_return false;
  }
}

}  // namespace

// exchange returns the old flag, so a task is spawned only when none held it. That task's
// BusyRelease frees the flag again. The snapshot is taken after the spawn.
fw::CommandAnswer cmd_update(fw::App& app, const fw::Request& req) {
  auto action = fw::arg_string(req, "action");
  if (!action) return fw::CommandAnswer::error(action.error());
  Upd& upd = app.state<Upd>();
  bool starts = offers_update_word(*action);
  if (starts && !upd.busy.exchange(true)) app.runtime().spawn(update_install_task(app, *action == "install"));
  UpdFields f = upd.snapshot().value_or(UpdFields{});
  // An empty state reads as "idle".
  std::string state = f.state.empty() ? "idle" : f.state;
  // A request that starts a check (or finds one running) reads as checking until it has an outcome.
  if (starts && (state == phase::offline || state == phase::error || state == "idle" || state == phase::none))
    state = phase::checking;
  fw::Json answer = fw::Json::object();
  answer["state"] = state;
  answer["current"] = app.package_info().version.text();
  answer["version"] = f.version;
  answer["notes"] = f.notes;
  answer["done"] = f.done;
  answer["total"] = f.total;
  answer["error"] = f.error;
  return fw::CommandAnswer::json(std::move(answer));
}

fw::Task<void> startup_update_task(fw::App& app) {
  Upd& upd = app.state<Upd>();
  {
    // The timer lives in this block, so it ends before the rest of the task runs.
    asio::steady_timer wait(co_await asio::this_coro::executor, upd.startup_delay);
    co_await wait.async_wait(asio::use_awaitable);
  }
  // A task of the page's command runs: it has the state, this one ends.
  if (upd.busy.exchange(true)) co_return;
  BusyRelease release{upd};
  auto offered = co_await check_for_update(app);
  if (!offered) co_return;
  std::string product = product_word(app);
  auto ask = ask_update_dialog(app, box_title(product),
                               ask_text(product, offered->offer.version, app.package_info().version.text()));
  if (!co_await std::move(ask)) co_return;
  auto download = download_update(app, std::move(*offered));
  co_await std::move(download);
  // download_update returns only while this process still runs, with the state set to error. A
  // failed snapshot shows no box.
  auto now = upd.snapshot();
  if (now && now->state == phase::error) {
    auto box = update_message_dialog(app, box_title(product), failure_text(product, now->error));
    co_await std::move(box);
  }
}

// Runs with busy already set by cmd_update; the release frees it when the task ends.
fw::Task<void> update_install_task(fw::App& app, bool install) {
  BusyRelease release{app.state<Upd>()};
  auto offered = co_await check_for_update(app);
  if (offered && install) {
    auto download = download_update(app, std::move(*offered));
    co_await std::move(download);
  }
}

// Results: a failed check sets the state to offline, no offer sets it to none, and an offer sets
// it to ready with the version and notes (empty notes when there are none). The updater moves into
// a shared pointer so the download can keep using it.
fw::Task<std::optional<OfferedUpdate>> check_for_update(fw::App& app) {
  Upd& upd = app.state<Upd>();
  upd.with([](UpdFields& f) {
    f.state = phase::checking;
    f.error.clear();
  });
  auto job = [&app]() -> Result<std::optional<OfferedUpdate>> {
    auto updater = fw::Updater::for_app(app);
    if (!updater) return fail(updater.error());
    auto offer = updater->check();
    if (!offer) return fail(offer.error());
    if (!*offer) return std::optional<OfferedUpdate>();
    return std::optional<OfferedUpdate>(
        OfferedUpdate{std::move(**offer), std::make_shared<const fw::Updater>(std::move(*updater))});
  };
  // A placeholder failure that the job's result or the caught exception replaces.
  Result<std::optional<OfferedUpdate>> checked = fail("");
  try {
    auto task = app.runtime().blocking(std::move(job));
    checked = co_await std::move(task);
  } catch (const std::exception& e) {
    checked = fail(e.what());
  }
  // Why a check failed is not kept: the state says offline and nothing more.
  if (!checked) {
    upd.with([](UpdFields& f) { f.state = phase::offline; });
    co_return std::nullopt;
  }
  if (!*checked) {
    upd.with([](UpdFields& f) { f.state = phase::none; });
    co_return std::nullopt;
  }
  const fw::UpdateOffer& offer = (*checked)->offer;
  upd.with([&](UpdFields& f) {
    f.state = phase::ready;
    f.version = offer.version;
    f.notes = offer.notes.value_or("");
  });
  co_return std::move(*checked);
}

// Clears the error and progress first, and keeps the window title so it can be put back
// afterwards.
fw::Task<void> download_update(fw::App& app, OfferedUpdate offered) {
  const std::string product = product_word(app);
  Upd& upd = app.state<Upd>();
  upd.with([](UpdFields& f) {
    f.state = phase::getting;
    f.error.clear();
    f.done = 0;
    f.total = 0;
  });
  fw::Window* window = app.main_window();
  std::optional<std::string> saved_title;
  if (window) saved_title = window->title();

  // The job captures by reference; this frame outlives it because the job is awaited below.
  auto job = [&app, &upd, &offered, &product, window]() -> Status {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> shown;
    fw::DownloadHandlers handlers;
    handlers.on_piece = [&](std::size_t length, std::optional<std::uint64_t> announced) {
      received += length;
      upd.with([&](UpdFields& f) {
        f.done = received;
        // The total is 0 when the size was not announced.
        f.total = announced.value_or(0);
      });
      if (!window) return;
      TitleNumber n = title_number(received, announced.value_or(0));
      // The title changes only when the shown number changes, not on every piece.
      if (shown == n.value) return;
      shown = n.value;
      window->set_title(n.percent ? percent_title(product, n.value) : megabytes_title(product, n.value));
    };
    handlers.on_finish = [&] {
      upd.with([](UpdFields& f) { f.state = phase::installing; });
      if (window) window->set_title(installing_title(product));
    };
    auto staged = offered.updater->download(offered.offer, handlers);
    if (!staged) return fail(staged.error());
    auto verified = offered.updater->verify(offered.offer, std::move(*staged));
    if (!verified) return fail(verified.error());
    // A failed install is returned as it is.
    if (auto installed = offered.updater->install(app, *verified); !installed) return installed;
    // An installer that came back without taking over: start the program anew.
    return fw::restart(app);
  };
  Status outcome;
  try {
    auto task = app.runtime().blocking(std::move(job));
    outcome = co_await std::move(task);
  } catch (...) {
    outcome = fail(failure_of(std::current_exception()));
  }
  if (window && saved_title) window->set_title(*saved_title);
  // Reaching this line means the process was not replaced. A successful outcome becomes the error
  // "the update did not take over", and a failure keeps its own text; either way the state ends as
  // error.
  upd.with([&](UpdFields& f) {
    f.state = phase::error;
    f.error = outcome ? std::string("the update did not take over") : outcome.error();
  });
}

// An info box with two buttons; its answer is message_box's result, and that is false if the
// dialog job fails.
fw::Task<bool> ask_update_dialog(fw::App& app, std::string title, std::string text) {
  fw::MessageBoxSpec spec;
  spec.title = std::move(title);
  spec.text = std::move(text);
  spec.icon = fw::MessageBoxSpec::Icon::info;
  spec.buttons = std::pair<std::string, std::string>("Update now", "Later");
  auto box = message_box(app, std::move(spec));
  co_return co_await std::move(box);
}

// A warning box with the default buttons; startup_update_task ignores its answer.
fw::Task<bool> update_message_dialog(fw::App& app, std::string title, std::string text) {
  fw::MessageBoxSpec spec;
  spec.title = std::move(title);
  spec.text = std::move(text);
  spec.icon = fw::MessageBoxSpec::Icon::warning;
  auto box = message_box(app, std::move(spec));
  co_return co_await std::move(box);
}

}  // namespace qel::update
