// The stored lifecycle words of the ledger's domain owners.
#include "domain/execution_ledger/owner_lifecycle.h"

#include <array>
#include <optional>

namespace nuvra::domain::execution_ledger {
namespace {

struct Word {
  std::string_view word;
  ExecutionRunState state;
};

using S = ExecutionRunState;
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
constexpr std::array kChatWords = {
    Word{"queued", S::kQueued},       Word{"pending", S::kQueued},     Word{"running", S::kRunning},
    Word{"in_progress", S::kRunning}, Word{"complete", S::kCompleted}, Word{"blocked", S::kBlocked},
    Word{"cancelled", S::kCancelled}, Word{"error", S::kFailed}};
constexpr std::array kCapabilityWords = {
    Word{"queued", S::kQueued}, Word{"running", S::kRunning}, Word{"succeeded", S::kCompleted},
    Word{"failed", S::kFailed}, Word{"cancelled", S::kCancelled}};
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

}  // namespace nuvra::domain::execution_ledger
