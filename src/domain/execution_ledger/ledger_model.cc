// Stored names of the ledger's enumerations and the id form of its rows.
#include "domain/execution_ledger/ledger_model.h"

#include <array>

#include "utils/ids.h"

namespace nuvra::domain::execution_ledger {
namespace {

constexpr std::array<std::string_view, 5> kKindNames = {"workflow", "work_pack", "chat",
                                                        "capability", "scheduled_task"};
constexpr std::array<std::string_view, 5> kOwnerKinds = {
    "workflow_run", "work_pack_instance_run", "chat_run", "capability_run", "scheduled_task_run"};
constexpr std::array<std::string_view, 13> kStateNames = {
    "created",          "queued",        "claimed", "running",
    "waiting_approval", "waiting_retry", "paused",  "reconcile_required",
    "completed",        "blocked",       "failed",  "cancelled",
    "expired"};
constexpr std::array<std::string_view, 6> kReceiptStatuses = {
    "prepared", "dispatched", "succeeded", "failed", "unknown", "reconciled"};

}  // namespace

std::string_view execution_run_kind_name(ExecutionRunKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<std::string_view> execution_origin_kind_name(std::uint8_t code) {
  if (code >= kKindNames.size()) return std::nullopt;
  return kKindNames[code];
}

std::string_view owner_kind_of(ExecutionRunKind kind) {
  return kOwnerKinds[static_cast<std::size_t>(kind)];
}

Result<ExecutionRunKind> parse_execution_run_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == text) return static_cast<ExecutionRunKind>(i);
  }
  return fail("unknown execution run kind: {}", text);
}

std::string_view execution_run_state_name(ExecutionRunState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

Result<ExecutionRunState> parse_execution_run_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<ExecutionRunState>(i);
  }
  return fail("unknown execution run state: {}", text);
}

bool is_execution_receipt_status(std::string_view status) {
  for (auto s : kReceiptStatuses) {
    if (s == status) return true;
  }
  return false;
}

std::string new_ledger_id(std::string_view prefix) {
  std::string out(prefix);
  for (char c : new_uuid_v4()) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::uint64_t count_active_executions(std::span<const ExecutionStateCount> rows) {
  std::uint64_t active = 0;
  for (const ExecutionStateCount& row : rows) {
    const std::string_view state = row.state;
    if (state == "failed" || state == "expired" || state == "blocked" || state == "completed" ||
        state == "cancelled") {
      continue;
    }
    active += row.count;
  }
  return active;
}

}  // namespace nuvra::domain::execution_ledger
