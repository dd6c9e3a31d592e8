// Argument records read by the rules every invoke handler's record follows (object or list
// form, exact keys), for commands whose bodies live elsewhere: a channel message to send, the
// lanes of a team, and the inferred operations links to promote. A record that does not read
// fails the call before its body runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/send_gate.h"
#include "domain/loop_contract/loop_contract.h"
#include "domain/operations/link_store.h"
#include "domain/teams/team_lanes.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

// The argument "input" of `channel_runtime_message_send` as the interface sends it. (A
// scheduled delivery hands the channel runtime its own resolved form,
// `scheduled_tasks::ChannelMessageSendInput`.)
using domain::channel_runtime::ChannelMessageSendInput;

// The argument of `team_lanes_save`, read by the teams' own records.
using domain::teams::TeamLaneInput;
using domain::teams::TeamLanesSaveInput;

using domain::operations::OperationsLinkTargetKind;

// One inferred link of an operations document to keep; unknown keys are skipped.
struct PromoteOperationsInferredLinkInput {
  std::string document_path;
  OperationsLinkTargetKind target_kind = OperationsLinkTargetKind::kWorkflow;
  std::string target_id;
  std::string target_label;
  std::optional<std::int32_t> priority;
};
NUVRA_RECORD(PromoteOperationsInferredLinkInput, "PromoteOperationsInferredLinkInput",
             field("documentPath", &T::document_path), field("targetKind", &T::target_kind),
             field("targetId", &T::target_id), field("targetLabel", &T::target_label),
             field("priority", &T::priority))

struct BulkPromoteOperationsInferredLinksInput {
  std::vector<PromoteOperationsInferredLinkInput> items;
};
NUVRA_RECORD(BulkPromoteOperationsInferredLinksInput, "BulkPromoteOperationsInferredLinksInput",
             field("items", &T::items))

}  // namespace nuvra::commands::connectors
