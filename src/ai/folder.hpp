#pragma once
// The AI folder: where the program's own one lies, how a usable one is found (the own one, else a sibling module's
// of the same family), which file in it is the engine program, and the readiness answer the page gets.
// Nothing is cached: every call looks at the file system again, so a folder just filled counts at once.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/fd.hpp"

namespace qel::ai {

// The engine program's file name and its libraries' suffix on this platform.
inline constexpr std::string_view engine_file_name = "llama-server";
inline constexpr std::string_view library_suffix = ".so";

inline constexpr std::string_view model_file_name = "model.gguf";
inline constexpr std::string_view vision_file_name = "mmproj.gguf";
// Names the engine sub-folder of the download layout.
inline constexpr std::string_view engine_marker_name = "engine.ok";
// The file in a folder that a download run holds locked, so that one folder has one writer at a time.
inline constexpr std::string_view download_lock_name = "download.lock";

// The family's module builds, in search order.
inline constexpr std::array<std::string_view, 7> FamilyAppIds = {
    "com.velmorworks.qelpapers",   "com.velmorworks.qelshape",  "com.velmorworks.qelaudit",  "com.velmorworks.qelstock",
    "com.velmorworks.qeltimeline", "com.velmorworks.qelbudget", "com.velmorworks.qelsketch",
};

// Exists and, following links, is not a folder.
bool is_file(const std::filesystem::path& p);

// True for an engine sub-folder name: "e-" then ASCII letters, digits or hyphens only.
bool is_engine_dir_name(std::string_view name);

// The own AI folder (the local data folder joined with "ai"); none when the local data folder is unknown.
// Creates nothing.
std::optional<std::filesystem::path> ai_dir(const fw::App& app);

// The usable AI folder: the own one when it holds engine and model, else the first complete family folder, else
// the own one anyway. None only when ai_dir gives none.
std::optional<std::filesystem::path> find_ai_dir(const fw::App& app);

// "engine.ok" names a sub-folder in a few bytes. A longer file is no marker, and is never read further.
inline constexpr std::size_t engine_marker_bound = 4096;

// The engine sub-folder's name as "engine.ok" in the open folder `dir` gives it, trimmed; none when the file cannot
// be read (missing, not a plain file, a link to what open_entry_at refuses), is longer than the bound, or the name is
// not a valid one. Others may write the AI folder: the file is opened by open_entry_at. Readiness, the engine start,
// the download and the adoption all read the marker through this one reader.
std::optional<std::string> engine_dir_named_at(int dir);
// The same for the folder at `folder`.
std::optional<std::string> engine_dir_named(const std::filesystem::path& folder);

// Opens the entry `name` of the open AI folder `dir`: a folder when `folder` is set, else a plain file. The entry
// itself is opened without following a link and without blocking; where it is a link (a common way to put an engine
// built elsewhere in place), its target is taken instead when that is of the kind asked for and owned by the user or
// by root. An invalid descriptor with errno set otherwise (EPERM for a target owned by another user).
fw::UniqueFd open_entry_at(int dir, const std::string& name, bool folder);

// What readiness and the engine start answer for an engine that lies where programs may not run.
inline constexpr std::string_view noexec_text = "the AI folder's file system does not allow running programs (noexec)";
// Whether the open file lies on a file system mounted noexec.
bool on_noexec_file_system(int fd);

// The engine program of an AI folder, held open as it was checked: what is started is this very file, whatever is
// renamed in the folder afterwards.
struct OpenEngine {
  fw::UniqueFd folder;         // the folder that holds the program: the engine sub-folder, or the AI folder itself
  fw::UniqueFd program;        // the engine program, a plain file
  std::filesystem::path path;  // where it was found, to compare and to show
};

// The AI folder opened by its path (the user's own, links followed), then everything in it through that descriptor:
// the engine sub-folder named by "engine.ok" when its engine program is in place, else the flat layout's engine
// program. The marker, the sub-folder and the program are each opened once by open_entry_at: a link among them is
// followed to a target of the user or root, and the descriptor that was checked is the one that is used. None, with
// errno set, when neither is in place. Readiness, the engine start and the download's check of the engine all ask this
// one test, so they never disagree.
std::optional<OpenEngine> open_engine(const std::filesystem::path& folder);

// Whether the engine program is in place in the sub-folder `sub` of `folder`, or directly in `folder` when `sub` is
// empty, by the rules of open_engine.
bool engine_in_place(const std::filesystem::path& folder, std::string_view sub = {});

// The path of open_engine's program; the flat layout's engine program when none is in place. Always a path; it need
// not exist.
std::filesystem::path engine_path(const std::filesystem::path& folder);

// The engine program in place (engine_path's) and "model.gguf" a file.
bool has_engine_and_model(const std::filesystem::path& folder);

struct AiReady {
  bool ready = false;
  bool vision = false;  // never true while ready is false
  std::string error;    // why a folder that holds engine and model cannot serve; empty otherwise
};

AiReady check_ai_ready(const fw::App& app);

// {"ready":…,"vision":…}, compact; "error" follows only when there is one.
std::string write_ai_ready(bool ready, bool vision);
fw::Json ai_ready_json(const AiReady& r);

// qel_ai_ready (kind S): reads no arguments, never answers an error.
fw::CommandAnswer cmd_ai_ready(fw::App& app, const fw::Request& req);

}  // namespace qel::ai
