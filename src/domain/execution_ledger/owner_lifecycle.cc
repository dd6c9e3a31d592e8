// The stored lifecycle words of the ledger's domain owners.
#include "domain/execution_ledger/owner_lifecycle.h"

#include <array>
#include <optional>

namespace nuvra::domain::execution_ledger {
namespace {

// Translates between the words that owners store and the ledger's execution states. Reading a word
// picks the table of its owner kind and scans it for an exact match; writing one indexes a grid by
// state and kind. The two directions are separate tables and not inverses: several words can mean
// one state, and one word can stand for several states. A new word or state therefore has to be
// considered in both.
struct Word {
  std::string_view word;
  ExecutionRunState state;
};

using S = ExecutionRunState;
// Shared by workflow and work_pack, so each also accepts the other's spelling, such as "canceled"
// and "cancelled". The array length is deduced, so a word can be added without changing a count.
constexpr std::array kWorkflowWords = {Word{"pending", S::kCreated},
                                       Word{"queued", S::kQueued},
                                       Word{"claimed", S::kClaimed},
                                       Word{"running", S::kRunning},
                                       Word{"in_progress", S::kRunning},
                                       Word{"waiting_approval", S::kWaitingApproval},
                                       Word{"waiting_retry", S::kWaitingRetry},
                                       Word{"paused", S::kPaused},
                                       Word{"reconcile_required", S::kReconcileRequired},
                                       Word{"done", S::kCompleted},
                                       Word{"success", S::kCompleted},
                                       Word{"complete", S::kCompleted},
                                       Word{"completed", S::kCompleted},
                                       Word{"succeeded", S::kCompleted},
                                       Word{"partial_success", S::kCompleted},
                                       Word{"blocked", S::kBlocked},
                                       Word{"failed", S::kFailed},
                                       Word{"error", S::kFailed},
                                       Word{"canceled", S::kCancelled},
                                       Word{"cancelled", S::kCancelled},
                                       Word{"expired", S::kExpired}};
// Here "pending" means queued, while for a workflow it means created. Chat has no words for
// waiting or paused: those states are shown as "in_progress", which reads back as running.
constexpr std::array kChatWords = {
    Word{"queued", S::kQueued},       Word{"pending", S::kQueued},     Word{"running", S::kRunning},
    Word{"in_progress", S::kRunning}, Word{"complete", S::kCompleted}, Word{"blocked", S::kBlocked},
    Word{"cancelled", S::kCancelled}, Word{"error", S::kFailed}};
// A blocked capability run is shown as "failed", so reading the word back gives failed and not
// blocked.
constexpr std::array kCapabilityWords = {
    Word{"queued", S::kQueued}, Word{"running", S::kRunning}, Word{"succeeded", S::kCompleted},
    Word{"failed", S::kFailed}, Word{"cancelled", S::kCancelled}};
// A skipped run counts as completed. There is no word for cancelled: that state is shown as
// "failed" and reads back as failed.
constexpr std::array kScheduledWords = {
    Word{"running", S::kRunning}, Word{"success", S::kCompleted}, Word{"skipped", S::kCompleted},
    Word{"blocked", S::kBlocked}, Word{"failed", S::kFailed}};

template <std::size_t N>
std::optional<ExecutionRunState> find_word(const std::array<Word, N>& words, std::string_view w) {
  for (const Word& entry : words) {
    if (entry.word == w) return entry.state;
  }
  return std::nullopt;
}

}  // namespace

Result<ExecutionRunState> classify_execution_owner(std::string_view kind, std::string_view word) {
  // Stays empty for an unknown kind as well as for an unknown word, so both end in the same error
  // below.
  std::optional<ExecutionRunState> state;
  if (kind == "workflow" || kind == "work_pack") {
    state = find_word(kWorkflowWords, word);
  } else if (kind == "chat") {
    state = find_word(kChatWords, word);
  } else if (kind == "capability") {
    state = find_word(kCapabilityWords, word);
  } else if (kind == "scheduled_task") {
    state = find_word(kScheduledWords, word);
  }
  if (!state) return fail("unsupported {} domain lifecycle state: {}", kind, word);
  return *state;
}

// The returned view points at a string literal, so it stays valid for the life of the program.
Result<std::string_view> execution_state_label(ExecutionRunKind kind, ExecutionRunState state) {
  // One row a state, one column a kind in the order of ExecutionRunKind; empty: refused.
  static constexpr std::string_view kLabels[13][5] = {
      {"queued", "queued", "queued", "queued", "running"},
      {"queued", "queued", "queued", "queued", "running"},
      {"claimed", "claimed", "in_progress", "running", "running"},
      {"running", "running", "in_progress", "running", "running"},
      {"waiting_approval", "waiting_approval", "in_progress", "", ""},
      {"waiting_retry", "waiting_retry", "in_progress", "", ""},
      {"paused", "paused", "in_progress", "", ""},
      {"reconcile_required", "reconcile_required", "in_progress", "", "blocked"},
      {"success", "completed", "complete", "succeeded", "success"},
      {"blocked", "blocked", "blocked", "failed", "blocked"},
      {"failed", "failed", "error", "failed", "failed"},
      {"canceled", "cancelled", "cancelled", "cancelled", "failed"},
      {"expired", "expired", "error", "failed", "failed"},
  };
  // Both enum values are used directly as indexes, so they must lie in 0 to 12 and 0 to 4.
  // Reordering either enum, or adding to it, needs the same change in the grid.
  const std::string_view label =
      kLabels[static_cast<int>(state)][static_cast<int>(kind)];
  // A paused capability run ends here, while a paused chat gets "in_progress".
  if (label.empty()) {
    return fail("unsupported execution lifecycle state for " +
                std::string(execution_run_kind_name(kind)) +
                " domain: " + std::string(execution_run_state_name(state)));
  }
  return label;
}

}  // namespace nuvra::domain::execution_ledger
