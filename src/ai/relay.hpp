#pragma once
// The page's two AI tasks: the chat relay to the local engine, and adopting an existing AI folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "ai/engine.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace qel::ai {

inline constexpr std::size_t max_chat_body = 25165824;  // 24 MiB
inline constexpr unsigned chat_receive_limit = 900;     // seconds per read

// Replacements a test sets, registered only by the test harness: the program registers none, and so runs on the
// real waits and copies.
struct AiTestSettings {
  HealthWait health;
  std::shared_ptr<AnswerBudget> answers;             // in place of the program's budget for the answers being read
  std::chrono::milliseconds copy_block_pause{0};     // after each block an adoption copies
  std::optional<std::filesystem::path> copy_target;  // written in place of every staging file (/dev/full: a full disk)
};

// Copies in progress wait in staging folders beside their targets, so that a rename puts each in place. Each is
// locked by its user through a lock file in it, so that a clean-up, also another program's, removes only the
// staging folders that nobody uses.
inline constexpr std::string_view adoption_staging_prefix = ".adding-";
inline constexpr std::string_view adoption_staging_lock = ".adding.lock";

// How long the closing program waits for a stopped adoption to clear its staging folder.
inline constexpr std::chrono::milliseconds adoption_stop_wait{1000};

// qel_ai (kind A): a raw chat request of 1 to 24 MiB, relayed byte for byte; the engine's answer body unchanged.
fw::Task<fw::CommandAnswer> ai_chat_task(fw::App& app, fw::Request req);
// Reuses or (re)starts the engine under the Ai lock, then relays with the lock released. Blocking.
Result<fw::Bytes> ai_chat_blocking(fw::App& app, const fw::Bytes& body);

// qel_ai_add (kind A): asks for a folder, adopts it, answers the readiness.
fw::Task<fw::CommandAnswer> ai_add_task(fw::App& app, fw::Request req);
// The dialog, the candidate test, the engine stop and the copy. Cancelling is done, not an error. Blocking.
Status pick_ai_folder(fw::App& app, const std::filesystem::path& own);

// Copies the plain files at the top of `from` into `own`, holding the own folder's lock (lock_ai_folder) throughout:
// while a download or another program fills it, the answer is lock_ai_folder's text and nothing changes. Each file is
// copied aside first, without the engine's lock, and renamed into place only when every copy succeeded: under the
// lock, after the engine was stopped, and "model.gguf" last. A copy that fails or is stopped leaves `own` as it was,
// and no engine starts from a folder that is half copied. A model, picture part or engine program that is a link, or
// an entry gone while it was copied, fails the adoption with an error that names it.
Status adopt_files(Ai& ai, const std::filesystem::path& from, const std::filesystem::path& own,
                   const AiTestSettings* test = nullptr);

// For the program's exit: an engine start under way gives up at its next step, and the adoptions under way are told
// to stop; waits a little for them to clear their staging folders. From then on no adoption starts.
void stop_for_exit(fw::App& app);

}  // namespace qel::ai
