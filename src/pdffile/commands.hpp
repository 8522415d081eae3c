#pragma once
// The synchronous PDF commands: the page works with the opened files by number.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/command.hpp"

namespace qel::pdffile {

inline constexpr std::uint64_t max_chunk_bytes = 33554432;  // 32 MiB

// {"n": k, "name": name}
nlohmann::ordered_json write_opened_ref(std::uint64_t k, const std::string& name);

// Command bodies (kind S).
fw::CommandAnswer read_opened_chunk(fw::App& app, const fw::Request& req);     // qel_pdf_read
fw::CommandAnswer reserve_copy(fw::App& app, const fw::Request& req);          // qel_pdf_copy
fw::CommandAnswer count_opened(fw::App& app, const fw::Request& req);          // qel_pdf_count
fw::CommandAnswer describe_opened(fw::App& app, const fw::Request& req);       // qel_pdf_opened
fw::CommandAnswer list_recent(fw::App& app, const fw::Request& req);           // qel_pdf_recent
fw::CommandAnswer cmd_pdf_reopen(fw::App& app, const fw::Request& req);        // qel_pdf_reopen
fw::CommandAnswer cmd_pdf_reveal(fw::App& app, const fw::Request& req);        // qel_pdf_reveal
fw::CommandAnswer cmd_pdf_write(fw::App& app, const fw::Request& req);         // qel_pdf_write
fw::CommandAnswer list_folder_pictures(fw::App& app, const fw::Request& req);  // qel_pdf_folder_pics

}  // namespace qel::pdffile
