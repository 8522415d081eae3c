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
// current document, page id, the call's number in its web process. Texts the page gives travel as bytes with their
// length, so that a NUL or an ill-formed character reaches the program as sent. A raw body travels as the message's fd
// list, in parts as a raw answer does.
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
// Either way, once a raw body's memfds are read and closed: "(tt)" = page id, the call's number. The program says it
// of an upload, the page of an answer; each side counts its bodies in flight until then.
inline constexpr const char* taken_message = "qel-taken";
inline constexpr const char* taken_signature = "(tt)";
// Web process -> program, when a page's main frame has a new document: "(tat)" = page id, the numbers of the calls
// of the documents before it that are not answered yet. Their answers are dropped unread, so they give up their
// places now.
inline constexpr const char* dropped_message = "qel-dropped";
inline constexpr const char* dropped_signature = "(tat)";
// The main frame's own request for a plain http page is never sent: the extension puts this scheme before its
// address, which WebKit cannot load, and the program reads the address back from the main frame's failure.
inline constexpr const char* handoff_prefix = "qel-handoff:";
// Web process -> program, only when the program asked for it: "(s)" = a console message's text.
inline constexpr const char* console_message = "qel-console";
// Extension initialisation data: "(sbuts)" = invoke key, forward console messages, how many buffers (answers, rooms,
// copies of waiting uploads) of each web process are refused as if they could not be made (a test's setting; 0
// otherwise), the bytes the copies of waiting uploads may hold in memory (a test's setting; 0: the bound below),
// the folder of the file that keeps the waiting uploads beyond them.
inline constexpr const char* init_signature = "(sbuts)";

// The budgets of bodies in flight, so that the descriptors and bytes held for them stay fixed whatever number of
// calls a page starts; they bound bodies, never calls: a call without a raw body leaves at once. A web process has
// at most max_uploads_in_flight raw bodies sent and not yet taken; later uploads wait in it, in their order, before
// anything of them (message, memfd) exists. The program has at most max_answers_in_flight raw answers in memfds that
// their page has not taken; room is made only for those. A raw body that waits is a copy of the bytes the page gave:
// in memory while the copies of its web process stay within max_waiting_body_bytes, else in the web process's
// spill file on the disk.
inline constexpr std::size_t max_uploads_in_flight = 4;
inline constexpr std::size_t max_answers_in_flight = 8;
inline constexpr std::size_t max_waiting_body_bytes = std::size_t{2} << 30;

// JSON arguments are a few names and numbers; parsed, a text of small values takes some fifty times its size.
inline constexpr std::size_t max_json_args = std::size_t{1} << 20;
// Commands read at most three headers.
inline constexpr std::size_t max_headers = 64;
inline constexpr std::size_t max_header_bytes = std::size_t{64} << 10;  // names and values together

}  // namespace qel::fw::gtk
