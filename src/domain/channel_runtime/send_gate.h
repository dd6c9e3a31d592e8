// The outbound send request of "channel.message.send" and the gate every send passes before
// anything reaches a provider: channel ids, the known channel sets, the checks of sends started
// by scheduled tasks, the owner scope rule and the fixture switch. The gate reads one
// environment variable and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/loop_contract/loop_contract.h"
#include "utils/record.h"

namespace nuvra::domain::channel_runtime {

// The argument "input" of `channel_runtime_message_send`; unknown keys are skipped, the
// approval binding refuses its own.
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
  std::optional<loop_contract::LoopExternalWriteApprovalBinding> loop_approval_binding;
};
NUVRA_RECORD(ChannelMessageSendInput, "ChannelMessageSendInput", field("channelId", &T::channel_id),
             field("connectionId", &T::connection_id),
             field("conversationRef", &T::conversation_ref), field("text", &T::text),
             field("attachments", &T::attachments), field("approvalContext", &T::approval_context),
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("requiredGrantId", &T::required_grant_id),
             field("loopApprovalBinding", &T::loop_approval_binding), optional_tail())

struct ChannelSendGateDecision {
  std::string channel;
  std::string decision;     // "allow" or "deny"
  std::string status;       // "available", "blocked" or "failed"
  std::string reason_code;  // snake_case
  std::string message;
  boost::json::value redaction;
};

struct ScheduledDeliveryObjection {
  std::string code;
  std::string message;
};

// Trimmed; a "channel:" prefix dropped; "lark" read as "feishu". No case folding.
std::string normalize_send_channel_id(std::string_view text);
bool is_runtime_send_channel(std::string_view channel);
bool is_connection_send_channel(std::string_view channel);
inline bool is_planned_send_channel(std::string_view channel) { return channel == "dingtalk"; }

// The gate's redaction flags, every one false.
boost::json::value send_gate_redaction();

// Text, channel, scheduled delivery, write intent, conversation: the first rule that fires
// decides. Never fails.
ChannelSendGateDecision evaluate_channel_send_gate(const ChannelMessageSendInput& input);
std::optional<ScheduledDeliveryObjection> check_scheduled_channel_delivery(
    const ChannelMessageSendInput& input, std::string_view channel);
bool is_scheduled_task_source(const ChannelMessageSendInput& input);
bool has_explicit_owner_scope(const ChannelMessageSendInput& input);
// NUVRA_CHANNEL_SEND_FIXTURE "1" or "true" in any case, else the context's first present
// switch of "/fixtureMode", "/fixture", "/dogfoodFixture" when it is a boolean.
bool is_channel_send_fixture(const std::optional<boost::json::value>& approval_context);

// The idempotency key a scheduled send's binding must carry for its operation.
bool check_loop_binding_idempotency(const loop_contract::LoopExternalWriteApprovalBinding& b);

}  // namespace nuvra::domain::channel_runtime
