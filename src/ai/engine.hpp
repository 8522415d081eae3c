#pragma once
// The local engine: one child process at a time, listening on a free loopback port and guarded by a key made at
// each start, asked over plain HTTP/1.1 on a fresh TCP connection per request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/answer_budget.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"

namespace qel::ai {

// A started engine process. The process is reaped as soon as it ends, so it never lingers as a zombie; its pid is
// signalled only while it has not been reaped, so a reused pid is never hit.
class EngineProcess {
 public:
  // Takes over a started child and reaps it when it ends.
  static std::shared_ptr<EngineProcess> adopt(int pid);
  int pid() const { return pid_; }
  bool ended() const;
  // SIGKILL to the engine's process group; no wait. Nothing when it has already ended.
  void terminate();
  // Whether every one of the socket inodes is among the engine's open descriptors; false once it has ended, none
  // when its descriptors cannot be read.
  std::optional<bool> holds_sockets(const std::vector<unsigned long>& inodes) const;

 private:
  explicit EngineProcess(int pid) : pid_(pid) {}
  mutable std::mutex mu_;
  int pid_;
  bool reaped_ = false;
};

struct RunningEngine {
  std::shared_ptr<EngineProcess> child;
  std::string key;  // 32 lowercase hex digits; never logged, shown, stored or given to the page
  std::filesystem::path exe;
  std::uint16_t port = 0;
};

// Folder adoptions under way, told to stop when the program closes. They copy without the engine's lock.
struct Adoptions {
  std::mutex serial;  // one adoption at a time: each clears what an interrupted one left in the own folder
  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;  // the program is closing: no copy goes on
  int running = 0;
};

// The shared state: one lock over one optional engine.
struct Ai {
  std::mutex lock;
  std::optional<RunningEngine> slot;
  // The start steps of the chats that ended, and the error of the last one (empty when it started an engine),
  // written under the lock. A chat that waited for the lock while a start ran takes that start's outcome.
  std::atomic<std::uint64_t> starts_done{0};
  std::string last_start_error;
  Adoptions adoptions;
  std::atomic<bool> closing{false};  // the program is closing: an engine start under way gives up
  AnswerBudget answers{answer_budget_bytes};
};

// The engine's command line after the program path. Neither the key nor the port is on it: a command line is
// readable by every local user, so the engine gets both in its environment (LLAMA_API_KEY, LLAMA_ARG_PORT).
std::vector<std::string> EngineArgs(const std::filesystem::path& folder, std::string_view ngl);

// Two 64-bit values of the system's secure random source, "{:016x}{:016x}".
std::string make_engine_key();

// How a start waits for the engine's "/health" (its pace and limit only tests change) and what it goes by.
struct HealthWait {
  std::chrono::milliseconds pause{400};
  std::chrono::milliseconds limit{180000};  // a start that takes longer fails; exactly the limit allows one more try
  const std::atomic<bool>* stop = nullptr;  // set when the program closes: the start gives up between tries
  std::filesystem::path log{};              // where a start that fails leaves the engine's last output; empty: nowhere
  AnswerBudget* answers = nullptr;          // the health answers are read within it
  std::function<Result<std::uint16_t>()> port_for_test{};  // chooses the ports in place of the system
};

inline constexpr std::string_view program_closing = "the program is closing";
inline constexpr std::string_view could_not_start = "the local AI could not start";
inline constexpr std::string_view port_taken = "the local AI could not start: its port was taken by another program";
// A request whose port another program listens on goes unsent.
inline constexpr std::string_view port_not_engines = "the local AI's port is held by another program";

// Starts the engine program of the AI folder (open_engine's: the very file that was checked, run from its descriptor
// in the folder that holds it) and waits until "/health" answers 200 (at most the limit; sooner when the process
// ends). Nothing is sent before the engine itself listens on its port; when another program listens there, that
// engine is stopped and one more is started on another port. Blocking.
Result<RunningEngine> start_engine(const std::filesystem::path& folder, std::string_view ngl, HealthWait wait = {});

// The largest answer body the page bridge carries, and what an engine answer may add to it in its head and chunk
// lines before it is refused unread.
inline constexpr std::size_t max_engine_answer = std::size_t{64} << 20;
inline constexpr std::size_t engine_answer_framing = std::size_t{1} << 20;
inline constexpr std::string_view answer_too_large = "the local AI's answer is too large";
inline constexpr std::string_view answer_cut_off = "the local AI's answer was cut off";

// Who listens on 127.0.0.1:port, by the system's socket tables: nobody, the engine alone (every listener that a
// connection there reaches is among its descriptors), or another program too; unknown when the tables or the
// engine's descriptors cannot be read.
enum class Listener { nobody, engine, other, unknown };
Listener listener_on(std::uint16_t port, const EngineProcess& engine);

// The inodes of the listening sockets in a table of /proc/net/tcp or tcp6 (its text) that a connection to
// 127.0.0.1:port reaches; none when a line does not read. Where the kernel's socket diagnostics cannot be asked,
// the program reads these tables instead.
std::optional<std::vector<unsigned long>> listeners_in_table(std::string_view table, bool v6, std::uint16_t port);

// What a request goes by beside its words: the engine that must be the one listening (checked before the
// connection and again before a byte is sent), and the budget its answer is read in. Either may be absent.
struct RequestGuard {
  const EngineProcess* engine = nullptr;
  AnswerBudget* answers = nullptr;
};

// One request on a new connection to 127.0.0.1:port; the answer body of a 200, or an error text. limit: the
// receive time-out of each read, in seconds. Blocking; holds no lock.
Result<fw::Bytes> local_request(std::uint16_t port, std::string_view key, std::string_view method,
                                std::string_view path, const fw::Bytes& body, unsigned limit, RequestGuard guard = {});

// What local_request makes of the bytes the engine sent: the body is cut out of them in place. A 200 whose body
// ends before its Content-Length, or whose chunks end before the last (empty) chunk, was cut off.
Result<fw::Bytes> read_engine_answer(fw::Bytes raw);
Result<fw::Bytes> read_engine_answer(std::string_view raw);

// The chunks of a chunked body, decoded in place at the front of `data`. "bad chunk" for a size line that is not
// a hexadecimal number.
struct Chunks {
  std::size_t size = 0;   // bytes decoded
  bool complete = false;  // the last (empty) chunk came
};
Result<Chunks> decode_chunks_in_place(std::uint8_t* data, std::size_t n);
// The same on a copy; a body without its last chunk is cut off.
Result<fw::Bytes> decode_chunked(std::string_view raw);

// Takes the engine out of the slot and terminates it. Takes the lock itself.
void clear_engine(fw::App& app);
// The same with the lock already held.
void clear_slot(Ai& ai);

}  // namespace qel::ai
