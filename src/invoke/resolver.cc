// The one-shot resolver.
#include "invoke/resolver.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "utils/json_writer.h"

namespace nuvra::invoke {

// Delivers the single answer of an invoke call to its sink. The resolve and reject methods build
// an Answer and pass it to send, where an atomic flag lets the first caller through and turns
// later ones away. A resolver destroyed or overwritten while still pending rejects its call first,
// so the sink hears of dropped calls too. Text rejections made through reject also take a
// process-wide preface, kept under its own mutex. A resolver without state, default-made or moved
// from, counts as answered and refuses every answer.
struct Resolver::State {
  std::string command;
  AnswerSink sink;
  std::atomic<bool> answered{false};

  bool send(Answer answer) {
    // The exchange sets the flag and reads its old value in one step, so of two threads answering
    // at once just one sees false and goes on to the sink. A separate load and store would let
    // both through.
    if (answered.exchange(true, std::memory_order_acq_rel)) return false;
    if (sink) sink(std::move(answer));
    // Dropping the sink here frees whatever it captured as soon as the answer is out, rather than
    // when the resolver dies.
    sink = nullptr;
    return true;
  }
};

std::string dropped_answer_text(std::string_view command) {
  return fmt::format("internal error: command {} ended without an answer", command);
}

Resolver::Resolver(std::string command, AnswerSink sink) : state_(std::make_unique<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

// Runs while state_ is still alive, since members are destroyed after this body. A moved-from
// resolver has a null state_ and sends nothing, so moving a resolver does not reject the call it
// carried.
Resolver::~Resolver() {
  // A handler that forgot to answer (or a task dropped at shutdown) must not leave the
  // caller's promise pending for ever.
  if (state_ && !state_->answered.load(std::memory_order_acquire)) {
    reject(dropped_answer_text(state_->command));
  }
}

// Defaulted here and not in the header, because State is complete only in this file. The
// unique_ptr move leaves the source null, which the other methods read as already answered.
Resolver::Resolver(Resolver&&) noexcept = default;

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  // Without this test, a self-assignment would reject the resolver's own pending call.
  if (this != &other) {
    // The call held so far is about to lose its state, so it is rejected first, just as the
    // destructor would do. After the move its command and sink are gone.
    if (state_ && !state_->answered.load(std::memory_order_acquire)) {
      reject(dropped_answer_text(state_->command));
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

bool Resolver::resolve(std::string json_text) {
  if (!state_) return false;
  return state_->send(Answer{true, std::move(json_text), std::nullopt});
}

bool Resolver::resolve_raw(std::string bytes) {
  if (!state_) return false;
  return state_->send(Answer{true, {}, std::move(bytes)});
}

namespace {

// Allocated once and not freed, like the text below, so a rejection sent while static objects are
// being destroyed at exit still finds a live mutex and string.
std::mutex& preface_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::string& preface_text() {
  static auto* text = new std::string();
  return *text;
}

}  // namespace

void set_rejection_preface(std::string sentence) {
  std::lock_guard lock(preface_mutex());
  preface_text() = std::move(sentence);
}

// Builds the JSON string from the preface and the error text, then competes for the one answer
// through send. With the preface "No data folder." and the error "disk full", the string holds "No
// data folder. disk full". The destructor and the move assignment come through here, so their
// texts carry the preface as well.
bool Resolver::reject(std::string_view error_text) {
  if (!state_) return false;
  Answer answer{false, {}, std::nullopt};
  std::string preface;
  {
    // The lock covers only the copy. The sink runs later without it, so a sink that calls
    // set_rejection_preface does not deadlock.
    std::lock_guard lock(preface_mutex());
    preface = preface_text();
  }
  if (preface.empty()) {
    json::append_string(answer.json, error_text);
  } else {
    json::append_string(answer.json, preface + " " + std::string(error_text));
  }
  return state_->send(std::move(answer));
}

// The caller supplies finished JSON text, which goes out as given: it is neither quoted nor joined
// with the preface, as a sentence in front of an object would no longer be JSON.
bool Resolver::reject_json(std::string json_text) {
  if (!state_) return false;
  return state_->send(Answer{false, std::move(json_text), std::nullopt});
}

bool Resolver::answered() const {
  return !state_ || state_->answered.load(std::memory_order_acquire);
}

}  // namespace nuvra::invoke
