#pragma once
// The page's two AI tasks: the chat relay to the local engine, and adopting an existing AI folder.
#include <cstddef>
#include <filesystem>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace qel::ai {

inline constexpr std::size_t max_chat_body = 25165824;  // 24 MiB
inline constexpr unsigned chat_receive_limit = 900;     // seconds per read

// qel_ai (kind A): a raw chat request of 1 to 24 MiB, relayed byte for byte; the engine's answer body unchanged.
fw::Task<fw::CommandAnswer> ai_chat_task(fw::App& app, fw::Request req);
// Reuses or (re)starts the engine under the Ai lock, then relays with the lock released. Blocking.
Result<fw::Bytes> ai_chat_blocking(fw::App& app, const fw::Bytes& body);

// qel_ai_add (kind A): asks for a folder, adopts it, answers the readiness.
fw::Task<fw::CommandAnswer> ai_add_task(fw::App& app, fw::Request req);
// The dialog, the candidate test, the engine stop and the copy. Cancelling is done, not an error. Blocking.
Status pick_ai_folder(fw::App& app, const std::filesystem::path& own);

// Copies the plain files at the top of `from` into `own`. Each file is copied aside first and renamed into place
// only when every copy succeeded, "model.gguf" last: a copy that fails leaves `own` as it was, and an interrupted
// one never leaves it looking complete.
Status adopt_files(const std::filesystem::path& from, const std::filesystem::path& own);

}  // namespace qel::ai
