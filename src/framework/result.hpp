#pragma once
// Errors are values: every fallible step answers Result<T>, whose error is the text the page sees.
#include <expected>
#include <string>
#include <system_error>

namespace qel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// "<system message> (os error N)", the form in which operating-system failures reach the page.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);
// Why a lock on a file could not be taken. A file system without locks (ENOLCK: NFS without its lock manager) is
// named as such, with what to do; anything else reads as os_error_text.
std::string lock_error_text(int err);

}  // namespace qel
