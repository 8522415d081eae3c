/*
 * Maps a request's command name to its body by exact match over two fixed tables. Synchronous
 * bodies run in place and resolve the request at once. Asynchronous bodies run inside a spawned
 * coroutine that resolves with their answer, or with the exception's message if one is thrown. The
 * handler entry and the list of file-range commands are exposed for the builder.
 */
#include "main/dispatch.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <vector>

// Command bodies, by module.
#include "ai/folder.hpp"
#include "ai/relay.hpp"
#include "aiget/get.hpp"
#include "documents/files.hpp"
#include "framework/runtime.hpp"
#include "ifcsplit/command.hpp"
#include "pdffile/commands.hpp"
#include "pdffile/save_export.hpp"
#include "update/flow.hpp"

namespace qel::app {

namespace {

using SyncBody = fw::CommandAnswer (*)(fw::App&, const fw::Request&);
using AsyncBody = fw::Task<fw::CommandAnswer> (*)(fw::App&, fw::Request);

struct SyncCommand {
  std::string_view name;
  SyncBody body;
};
struct AsyncCommand {
  std::string_view name;
  AsyncBody body;
};

// One row per served command.
const SyncCommand sync_commands[] = {
    {"qel_list", documents::qel_list},
    {"qel_read", documents::qel_read},
    {"qel_show", documents::qel_show},
    {"qel_write", documents::qel_write},
    {"qel_folder", documents::qel_folder},
    {"qel_delete", documents::qel_delete},
    {"qel_pdf_read", pdffile::read_opened_chunk},
    {"qel_pdf_copy", pdffile::reserve_copy},
    {"qel_pdf_count", pdffile::count_opened},
    {"qel_pdf_write", pdffile::cmd_pdf_write},
    {"qel_pdf_opened", pdffile::describe_opened},
    {"qel_pdf_recent", pdffile::list_recent},
    {"qel_pdf_reopen", pdffile::cmd_pdf_reopen},
    {"qel_pdf_reveal", pdffile::cmd_pdf_reveal},
    {"qel_pdf_folder_pics", pdffile::list_folder_pictures},
    {"qel_ai_ready", ai::cmd_ai_ready},
    {"qel_ai_get", aiget::qel_ai_get},
    {"qel_update", update::cmd_update},
};

const AsyncCommand async_commands[] = {
    {"qel_ai", ai::ai_chat_task},
    {"qel_ai_add", ai::ai_add_task},
    {"qel_ifc_split", ifcsplit::ifc_split_task},
    {"qel_pdf_export", pdffile::run_pdf_export},
    {"qel_pdf_save_as", pdffile::run_pdf_save_as},
};

// The commands that answer a range of a file: they hold its descriptor from their start.
const std::vector<std::string> body_answer_commands = {"qel_read", "qel_pdf_read"};

fw::Task<void> run_async(fw::App& app, fw::Request req, AsyncBody body) {
  // The resolver is copied before the request is moved into the body, because req is empty after
  // that move.
  fw::Resolver resolver = req.resolver;
  // An exception thrown by the body call itself or while awaiting its task becomes an error
  // answer, so every spawned command resolves its request.
  try {
    auto task = body(app, std::move(req));  // outside the co_await: see Runtime::blocking
    resolver.resolve(co_await std::move(task));
  } catch (const std::exception& e) {
    resolver.resolve(fw::CommandAnswer::error(e.what()));
  }
}

}  // namespace

bool dispatch_command(fw::App& app, fw::Request& req) {
  // The synchronous table is searched first, so a name listed in both tables would only ever run
  // its synchronous body.
  for (const auto& c : sync_commands) {
    if (c.name == req.command) {
      fw::Resolver resolver = req.resolver;
      resolver.resolve(c.body(app, req));
      return true;
    }
  }
  for (const auto& c : async_commands) {
    if (c.name == req.command) {
      // The request is moved into the coroutine, so the caller must not read req after true comes
      // back for an asynchronous command.
      app.runtime().spawn(run_async(app, std::move(req), c.body));
      return true;
    }
  }
  return false;
}

bool invoke_handler_shim(fw::App& app, fw::Request& req) { return dispatch_command(app, req); }

// The list is a namespace-scope object, so the returned reference stays valid for the whole
// program.
const std::vector<std::string>& file_range_commands() { return body_answer_commands; }

}  // namespace qel::app
