#pragma once
// The documents root and the rules that keep every page-given relative path inside it.
#include <filesystem>
#include <string_view>

#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/result.hpp"

namespace qel::documents {

// Documents (else the home folder) joined with "QEL", created when missing and answered in canonical form.
// Found again on every call: the user may move or delete it while the program runs.
Result<std::filesystem::path> docs_root(const fw::PathResolver& paths);
Result<std::filesystem::path> docs_root(const fw::App& app);

// Checks a page-given relative path ("bad path" on any broken rule) and answers its components joined with this
// platform's separator. The text rules are the page's contract and hold here exactly as on Windows: backslashes
// are separators, no drive or share prefix, no reserved device names, and so on.
Result<std::filesystem::path> safe_rel_path(std::string_view text);
// Its length limits, in bytes of UTF-8: the whole text, and one component.
inline constexpr std::size_t max_path_bytes = 400;
inline constexpr std::size_t max_component_bytes = 160;

// The root joined with safe_rel_path(text), after making sure the folder that holds it lies inside the root and the
// target is no link. With create_parents, missing folders down to that folder are made (never outside the root).
// The answer is not canonicalised. It is a path text for those that need one (the opener, the IFC split); the file
// commands act through open_doc_target (documents/beneath.hpp), which makes the same checks.
Result<std::filesystem::path> resolve_doc_path(const fw::PathResolver& paths, std::string_view text,
                                               bool create_parents);
Result<std::filesystem::path> resolve_doc_path(const fw::App& app, std::string_view text, bool create_parents);

// True when `path` (canonical) is `root` (canonical) or lies beneath it, compared component by component.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qel::documents
