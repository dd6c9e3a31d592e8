// The one-shot answer of an invoke call: resolved with JSON text or rejected with an error
// text (sent as a JSON string), exactly once, even when dropped unanswered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::invoke {

// What the caller's promise receives: `json` is JSON text in both cases; a rejection carries
// the error text as a JSON string.
// A raw answer (a file's bytes, neither JSON nor text) leaves `json` empty and holds the bytes
// in `raw`.
struct Answer {
  bool ok = false;
  std::string json;
  std::optional<std::string> raw;
};

using AnswerSink = std::move_only_function<void(Answer)>;

// A sentence put before every rejection's text (and a space), while the program has one to
// say about all its work (a data directory it cannot make); empty: none.
void set_rejection_preface(std::string sentence);

class Resolver {
 public:
  Resolver() = default;
  // `command` names the call in the text sent when the resolver is dropped unanswered.
  Resolver(std::string command, AnswerSink sink);
  ~Resolver();
  Resolver(Resolver&&) noexcept;
  Resolver& operator=(Resolver&&) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Each returns true when this call was the answer; later calls do nothing and return false.
  bool resolve(std::string json_text);
  // Resolves with the bytes as they are.
  bool resolve_raw(std::string bytes);
  bool reject(std::string_view error_text);
  // A rejection whose error is a JSON value of its own (an object of a code and a message).
  bool reject_json(std::string json_text);

  // True once answered (or for a resolver without a sink).
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The rejection sent for a resolver that was dropped without an answer.
std::string dropped_answer_text(std::string_view command);

}  // namespace nuvra::invoke
