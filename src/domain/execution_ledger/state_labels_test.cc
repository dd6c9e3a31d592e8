// The state word each kind shows for a lifecycle state, and the pairs two kinds refuse.
#include <gtest/gtest.h>

#include "domain/execution_ledger/owner_lifecycle.h"

namespace nuvra::domain::execution_ledger {
namespace {

using K = ExecutionRunKind;
using S = ExecutionRunState;

// Each row is one call of execution_state_label. The same state reads differently by kind:
// completed is "success" for a workflow, "complete" for a chat and "succeeded" for a capability,
// so a word cannot be reused across kinds.
TEST(ExecutionStateLabelTest, WordsAndRefusals) {
  struct Case {
    K kind;
    S state;
    std::string word;  // or the error
  };
  const Case cases[] = {
      {K::kWorkflow, S::kCancelled, "canceled"},
      {K::kWorkPack, S::kCancelled, "cancelled"},
      {K::kWorkflow, S::kCompleted, "success"},
      {K::kChat, S::kCompleted, "complete"},
      {K::kCapability, S::kCompleted, "succeeded"},
      {K::kChat, S::kWaitingApproval, "in_progress"},
      {K::kChat, S::kWaitingRetry, "in_progress"},
      {K::kChat, S::kExpired, "error"},
      {K::kScheduledTask, S::kCreated, "running"},
      {K::kScheduledTask, S::kCancelled, "failed"},
      {K::kScheduledTask, S::kExpired, "failed"},
      {K::kScheduledTask, S::kReconcileRequired, "blocked"},
      {K::kCapability, S::kBlocked, "failed"},
      {K::kCapability, S::kClaimed, "running"},
      {K::kCapability, S::kPaused,
       "unsupported execution lifecycle state for capability domain: paused"},
      {K::kCapability, S::kReconcileRequired,
       "unsupported execution lifecycle state for capability domain: reconcile_required"},
      {K::kScheduledTask, S::kWaitingApproval,
       "unsupported execution lifecycle state for scheduled_task domain: waiting_approval"},
  };
  for (const Case& c : cases) {
    auto label = execution_state_label(c.kind, c.state);
    // A refused pair is compared by its error text, so one column serves both outcomes, and an
    // unexpected refusal prints its reason in the failure.
    EXPECT_EQ(label ? std::string(*label) : label.error().text(), c.word)
        << execution_run_kind_name(c.kind) << " " << execution_run_state_name(c.state);
  }
}

// Codes 0 to 4 have a name. 5 is the first one past them and 255 is the largest value the type
// holds, so both edges of the unnamed range are covered.
TEST(ExecutionOriginKindTest, EachStoredCodeHasItsTextAndNoOtherDoes) {
  const std::pair<std::uint8_t, std::optional<std::string_view>> cases[] = {
      {0, "workflow"}, {1, "work_pack"}, {2, "chat"}, {3, "capability"},
      {4, "scheduled_task"}, {5, std::nullopt}, {255, std::nullopt},
  };
  for (const auto& [code, text] : cases) {
    // The cast prints the code as a number, because a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(execution_origin_kind_name(code), text) << int(code);
  }
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
