#pragma once
// What the program and its web-process extension say to each other. Both sides include this file; keep it free
// of anything but constants and the small memfd helpers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::fw::gtk {

// Page -> program: "(ssbsa(ss)sbt)" = command, invoke key, raw?, JSON text ("" when raw), headers,
// sender URI, sender is the main frame, page id. A raw body travels as fd 0 of the message's fd list.
inline constexpr const char* invoke_message = "qel-invoke";
inline constexpr const char* invoke_signature = "(ssbsa(ss)sbt)";
// Program -> page, as the reply: "(us)" = answer kind, JSON text or error text. A raw answer is fd 0.
inline constexpr const char* answer_message = "qel-answer";
inline constexpr const char* answer_signature = "(us)";
enum AnswerKind : std::uint32_t { answer_json = 0, answer_raw = 1, answer_error = 2 };
// Web process -> program, only when the program asked for it: "(s)" = a console message's text.
inline constexpr const char* console_message = "qel-console";
// Extension initialisation data: "(sb)" = invoke key, forward console messages.
inline constexpr const char* init_signature = "(sb)";

// The largest body the bridge carries either way. The commands' own limits are lower (32 MiB pieces); this one
// only keeps a broken or hostile peer from making the other side allocate without bound.
inline constexpr std::size_t max_body = std::size_t{64} << 20;

// A sealed memfd holding the bytes (shrink, grow, write and seal sealed), or -1 with errno set.
int sealed_memfd(const char* name, const void* data, std::size_t size);
// Reads a memfd that the peer sent: refuses one whose size could still change or whose content could still be
// written, and one larger than max_body. On success fills *size and returns true; the error text otherwise.
bool check_sealed_memfd(int fd, std::size_t* size, std::string* error);
// Reads exactly size bytes from offset 0 into out.
bool read_all(int fd, void* out, std::size_t size);

}  // namespace qel::fw::gtk
