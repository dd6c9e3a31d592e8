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

#include "domain/loop_contract/loop_contract.h"
#include "domain/operations/link_store.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

// The argument "input" of `channel_runtime_message_send` as the interface sends it; unknown keys
// are skipped, the approval binding refuses its own. (A scheduled delivery hands the channel
// runtime its own resolved form, `scheduled_tasks::ChannelMessageSendInput`.)
struct ChannelMessageSendInput {
  std::string channel_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> conversation_ref;
  std::string text;
  std::optional<std::vector<boost::json::value>> attachments;
  std::optional<boost::json::value> approval_context;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> required_grant_id;
  std::optional<domain::loop_contract::LoopExternalWriteApprovalBinding> loop_approval_binding;
};
NUVRA_RECORD(ChannelMessageSendInput, "ChannelMessageSendInput",
             field("channelId", &T::channel_id), field("connectionId", &T::connection_id),
             field("conversationRef", &T::conversation_ref), field("text", &T::text),
             field("attachments", &T::attachments), field("approvalContext", &T::approval_context),
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("requiredGrantId", &T::required_grant_id),
             field("loopApprovalBinding", &T::loop_approval_binding), optional_tail())

// One lane of a team in the argument of `team_lanes_save`.
struct TeamLaneInput {
  std::string stage;
  std::optional<std::string> from_stage;
  std::string to_role_id;
};
NUVRA_RECORD(TeamLaneInput, "TeamLaneInput", field("stage", &T::stage),
             field("fromStage", &T::from_stage), field("toRoleId", &T::to_role_id),
             deny_unknown_fields())

struct TeamLanesSaveInput {
  std::string team_role_id;
  std::vector<TeamLaneInput> lanes;
};
NUVRA_RECORD(TeamLanesSaveInput, "TeamLanesSaveInput", field("teamRoleId", &T::team_role_id),
             field("lanes", &T::lanes), deny_unknown_fields())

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
