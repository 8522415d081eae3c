#pragma once
// A page command as the handler receives it, its answer, and the argument conventions every command shares.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "framework/sealed_body.hpp"

namespace qel::fw {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// One of: a JSON value, raw bytes, or an error text (sent to the page as a JSON string). Raw bytes are held either
// in memory or, for a body that goes to the page as it is, in the sealed memfds the bridge sends.
class CommandAnswer {
 public:
  enum class Kind { json, raw, error };

  static CommandAnswer json(Json value) { return CommandAnswer(Kind::json, std::move(value), {}, {}); }
  static CommandAnswer raw(Bytes bytes) { return CommandAnswer(Kind::raw, nullptr, std::move(bytes), {}); }
  static CommandAnswer raw(SealedBody body) {
    CommandAnswer a(Kind::raw, nullptr, {}, {});
    a.sealed_ = std::make_shared<const SealedBody>(std::move(body));
    return a;
  }
  static CommandAnswer error(std::string text) { return CommandAnswer(Kind::error, nullptr, {}, std::move(text)); }
  // The usual bridge from a body's Result: its value as JSON, or its error text.
  template <class T>
  static CommandAnswer from(Result<T> r) {
    if (!r) return error(std::move(r.error()));
    if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, SealedBody>)
      return raw(std::move(*r));
    else if constexpr (std::is_void_v<T>)
      return json(nullptr);
    else
      return json(Json(std::move(*r)));
  }

  Kind kind() const { return kind_; }
  bool is_error() const { return kind_ == Kind::error; }
  const Json& value() const { return value_; }
  // The bytes of a raw answer held in memory; empty for one held in memfds.
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  // The memfds of a raw answer held in them, else null.
  const SealedBody* sealed() const { return sealed_.get(); }
  const std::string& error_text() const { return error_; }

 private:
  CommandAnswer(Kind k, Json v, Bytes b, std::string e)
      : kind_(k), value_(std::move(v)), bytes_(std::move(b)), error_(std::move(e)) {}
  Kind kind_;
  Json value_;
  Bytes bytes_;
  std::shared_ptr<const SealedBody> sealed_;  // shared: an answer stays copyable
  std::string error_;
};

// Sends the one answer of a request. Movable into a task and usable from any thread; a second answer is dropped.
class Resolver {
 public:
  using Sink = std::function<void(CommandAnswer)>;
  Resolver() = default;
  explicit Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(CommandAnswer answer) const;
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

struct Header {
  std::string name;
  std::string value;  // raw bytes as sent
};

struct Request {
  std::string command;
  std::variant<Json, Bytes> body;
  std::vector<Header> headers;
  Resolver resolver;

  bool is_raw() const { return std::holds_alternative<Bytes>(body); }
  const Bytes& raw() const { return std::get<Bytes>(body); }
  Bytes& raw() { return std::get<Bytes>(body); }
};

// JSON argument decoding. Every failure is the full text
// "invalid args `<key>` for command `<command>`: <reason>".
Result<std::string> arg_string(const Request& req, std::string_view key);
Result<std::uint64_t> arg_u64(const Request& req, std::string_view key);
Result<std::size_t> arg_index(const Request& req, std::string_view key);
// Optional: a missing key or a null value is none.
Result<std::optional<std::size_t>> arg_opt_index(const Request& req, std::string_view key);
Result<std::optional<std::string>> arg_opt_string(const Request& req, std::string_view key);

// The value of a request header (name compared without case), or none when it is missing or holds a byte
// outside tab and 0x20..0x7E. The value is not trimmed or decoded.
std::optional<std::string> read_header_text(const Request& req, std::string_view name);

// How a JSON value is named in a type mismatch ("string \"5\"", "integer `-1`", "null", ...).
std::string describe_json_value(const Json& v);

}  // namespace qel::fw
