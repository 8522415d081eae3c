#pragma once
// The two commands that ask for a file name in the native save dialog: save-as of an opened file (registers the
// chosen path as a copy to be written) and export of a finished file sent in one body.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/runtime.hpp"

namespace qel::pdffile {

inline constexpr std::array<std::string_view, 6> ExportTypes{"docx", "txt", "html", "jpg", "png", "pptx"};

// Drops control characters and \ / : * ? " < > |, then white space at both ends. Nothing else changes.
std::string clean_file_name(std::string_view text);
// "x-qel-name": pairs of hex digits (each with an optional leading "+"), read as UTF-8; bad pairs are skipped.
std::string decode_hex_name(const fw::Request& req);
// The hex-pair rule on a header value.
std::string decode_hex_text(std::string_view text);

// The dialogs: blocking, run them on the runtime's blocking pool. None when the user cancels.
std::optional<std::filesystem::path> save_as_dialog(fw::Dialogs& dialogs, const std::filesystem::path& folder,
                                                    const std::string& name);
std::optional<std::filesystem::path> export_save_dialog(fw::Dialogs& dialogs,
                                                        const std::filesystem::path& folder,
                                                        const std::string& name, const std::string& ext);

// Command bodies (kind A).
fw::Task<fw::CommandAnswer> run_pdf_save_as(fw::App& app, fw::Request req);  // qel_pdf_save_as
fw::Task<fw::CommandAnswer> run_pdf_export(fw::App& app, fw::Request req);   // qel_pdf_export

}  // namespace qel::pdffile
