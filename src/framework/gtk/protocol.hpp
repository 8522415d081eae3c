#pragma once
// What the program and its web-process extension say to each other. Both sides include this file; keep it free
// of anything but constants and the small memfd helpers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/memfd.hpp"

namespace qel::fw::gtk {

// Page -> program: "(aysuuaya(ayay)sbtt)" = command, invoke key, body kind, what the bridge left behind, JSON
// text (empty when raw), headers as (name, value), the calling document's address, the caller is the main frame's
// current document, page id, the call's number in its web process. Texts the page gives travel as bytes with their length, so that a NUL or an
// ill-formed character reaches the program as sent. A raw body travels as the message's fd list,
// in parts as a raw answer does.
inline constexpr const char* invoke_message = "qel-invoke";
inline constexpr const char* invoke_signature = "(aysuuaya(ayay)sbtt)";
enum BodyKind : std::uint32_t { body_json = 0, body_raw = 1 };
// What the page sent beyond the bounds below and the bridge did not carry; the program answers it once the call
// has passed the access check, so that a page without a grant only ever learns that.
enum Uncarried : std::uint32_t {
  carried_all = 0,
  body_too_large = 1,
  args_too_large = 2,
  too_many_headers = 3,
  headers_too_large = 4
};
// Program -> page, as the reply: "(uay)" = answer kind, JSON text or error text (UTF-8). A raw answer is the
// message's fd list: one sealed memfd per part, the parts in order (a large answer is written in parts side by side).
inline constexpr const char* answer_message = "qel-answer";
inline constexpr const char* answer_signature = "(uay)";
enum AnswerKind : std::uint32_t { answer_json = 0, answer_raw = 1, answer_error = 2 };
// Program -> page, ahead of a raw answer of at least room_from bytes whose bytes are still to be moved: "(tt)" =
// the call's number, the answer's size. The page side may make room for it meanwhile (the buffer allocated and its
// pages faulted in); the answer itself is checked as any other, and room of another size is let go.
inline constexpr const char* room_message = "qel-room";
inline constexpr const char* room_signature = "(tt)";
inline constexpr std::size_t room_from = std::size_t{1} << 20;
// Web process -> program, only when the program asked for it: "(s)" = a console message's text.
inline constexpr const char* console_message = "qel-console";
// Extension initialisation data: "(sb)" = invoke key, forward console messages.
inline constexpr const char* init_signature = "(sb)";

// JSON arguments are a few names and numbers; parsed, a text of small values takes some fifty times its size.
inline constexpr std::size_t max_json_args = std::size_t{1} << 20;
// Commands read at most three headers.
inline constexpr std::size_t max_headers = 64;
inline constexpr std::size_t max_header_bytes = std::size_t{64} << 10;  // names and values together

}  // namespace qel::fw::gtk
