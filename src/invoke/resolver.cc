// The one-shot resolver.
#include "invoke/resolver.h"

#include <atomic>
#include <utility>

#include <fmt/core.h>

#include "utils/json_writer.h"

namespace nuvra::invoke {

struct Resolver::State {
  std::string command;
  AnswerSink sink;
  std::atomic<bool> answered{false};

  bool send(Answer answer) {
    if (answered.exchange(true, std::memory_order_acq_rel)) return false;
    if (sink) sink(std::move(answer));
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

Resolver::~Resolver() {
  // A handler that forgot to answer (or a task dropped at shutdown) must not leave the
  // caller's promise pending for ever.
  if (state_ && !state_->answered.load(std::memory_order_acquire)) {
    reject(dropped_answer_text(state_->command));
  }
}

Resolver::Resolver(Resolver&&) noexcept = default;

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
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

bool Resolver::reject(std::string_view error_text) {
  if (!state_) return false;
  Answer answer{false, {}, std::nullopt};
  json::append_string(answer.json, error_text);
  return state_->send(std::move(answer));
}

bool Resolver::reject_json(std::string json_text) {
  if (!state_) return false;
  return state_->send(Answer{false, std::move(json_text), std::nullopt});
}

bool Resolver::answered() const {
  return !state_ || state_->answered.load(std::memory_order_acquire);
}

}  // namespace nuvra::invoke
