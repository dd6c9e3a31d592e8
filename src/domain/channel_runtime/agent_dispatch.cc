#include "domain/channel_runtime/agent_dispatch.h"

#include <cstdlib>
#include <mutex>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/local_tenant.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "utils/installed_hooks.h"
#include "utils/redaction.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}
ChannelAgentJobRunner& runner_slot() {
  static ChannelAgentJobRunner runner;
  return runner;
}

bool env_one_of(const char* name, std::initializer_list<std::string_view> values) {
  const char* set = std::getenv(name);
  if (set == nullptr) return false;
  for (std::string_view v : values) {
    if (v == set) return true;
  }
  return false;
}

std::optional<std::string> summary_text(const bj::value& summary, std::string_view key) {
  return trimmed_text(member(&summary, key));
}

}  // namespace

std::string truncate_chars_marked(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  return std::string(truncate_chars(text, n)) + "…";
}

bj::value agent_dispatch_completed_details(const ChannelSendResult& sent,
                                           const bj::value& reply_quality) {
  return bj::object{
      {"sendStatus", sent.status},
      {"unavailableReason",
       sent.unavailable_reason ? bj::value(*sent.unavailable_reason) : bj::value(nullptr)},
      {"deliveryOutcome", sent.delivery_receipt.value_or(nullptr)},
      {"replyQuality", reply_quality}};
}

bj::value agent_dispatch_failed_details(std::string_view error) {
  // Masked before the cut, so no part of a secret survives it.
  return bj::object{{"error", truncate_chars_marked(redact_secrets_and_truncate(error), 240)}};
}

std::optional<std::string> wechat_conversation_ref(const ChannelInboundMessage& message) {
  if (message.channel_kind != "wechat") return std::nullopt;
  const std::string_view ref = trim(message.source_session_key);
  const std::vector<std::string_view> parts = split_slash_segments(ref);
  if (parts.size() != 5 || parts[0] != "wechat" || parts[1] != "account" || parts[2].empty() ||
      (parts[3] != "session" && parts[3] != "group" && parts[3] != "user") || parts[4].empty()) {
    return std::nullopt;
  }
  return std::string(ref);
}

std::string reply_conversation_ref(const ChannelInboundMessage& message) {
  if (message.channel_kind == "wechat") {
    if (auto ref = wechat_conversation_ref(message)) return *ref;
    const bj::value summary(message.metadata);
    auto account = summary_text(summary, "accountId");
    auto user = summary_text(summary, "fromUserId");
    if (account && user) return "wechat/account/" + *account + "/user/" + *user;
  }
  return message.source_session_key;
}

bool channel_agent_dispatch_enabled() {
  return !env_one_of("NUVRA_CHANNEL_AGENT_DISPATCH", {"false", "FALSE", "off", "OFF", "0"});
}

bool channel_agent_dispatch_groups_enabled() {
  return env_one_of("NUVRA_CHANNEL_AGENT_DISPATCH_GROUPS", {"true", "TRUE", "on", "ON", "1"});
}

void install_channel_agent_job_runner(ChannelAgentJobRunner runner) {
  if (runner) note_hook_installed("channel_agent_job_runner");
  std::lock_guard lock(runner_mutex());
  runner_slot() = std::move(runner);
}

std::optional<bj::value> dispatch_channel_agent(const std::optional<bj::value>& personal_result,
                                                const ChannelInboundMessage& message,
                                                std::string_view inbox_task_id) {
  if (personal_result) return personal_result;
  if (!channel_agent_dispatch_enabled()) return std::nullopt;
  const std::string& channel = message.channel_kind;
  if (channel != "slack" && channel != "telegram" && channel != "wechat" && channel != "feishu") {
    return std::nullopt;
  }
  const bj::value summary(message.metadata);
  if (summary_text(summary, "groupId") && !channel_agent_dispatch_groups_enabled()) {
    return std::nullopt;
  }
  ChannelAgentJobRunner runner;
  {
    std::lock_guard lock(runner_mutex());
    runner = runner_slot();
  }
  if (!runner) return std::nullopt;
  ChannelAgentJob job{channel,
                      message.connection_instance_id,
                      reply_conversation_ref(message),
                      message.source_message_id,
                      std::string(inbox_task_id),
                      message.actor_kind,
                      message.actor_id,
                      message.subject_kind,
                      message.subject_id,
                      truncate_chars_marked(message.body, 1200),
                      summary};
  bj::object record{{"status", "queued"},
                    {"dispatchId", "channel-agent:" + channel + ":" + message.source_message_id},
                    {"runner", "channel.agent_dispatch"},
                    {"sendCapability", "channel.message.send"},
                    {"channelId", channel},
                    {"conversationRef", job.conversation_ref},
                    {"inboxTaskId", job.inbox_task_id}};
  record_agent_dispatch_audit_event(job, "channel.agent_dispatch.queued", "queued", std::nullopt);
  runner(std::move(job));
  return bj::value(std::move(record));
}

void record_agent_dispatch_audit_event(const ChannelAgentJob& job, std::string_view event_type,
                                       std::string_view status,
                                       const std::optional<bj::value>& result) {
  auto db = storage::open_app_database();
  if (!db) return;
  auto local = company::ensure_local_tenant(*db);
  if (!local) return;
  std::optional<std::string> company_id;
  if (auto company = company::ensure_default_company(local->tenant_id, local->owner_user_id)) {
    company_id = company->id;
  }
  bj::object details{{"schemaVersion", 1},
                     {"runner", "channel.agent_dispatch"},
                     {"status", status},
                     {"channelId", job.channel},
                     {"conversationRef", job.conversation_ref},
                     {"sourceMessageId", job.message_id},
                     {"inboxTaskId", job.inbox_task_id},
                     {"sendCapability", "channel.message.send"},
                     {"redacted", true}};
  if (result) details["result"] = *result;
  storage::AuditEventInput event{
      .tenant_id = local->tenant_id,
      .company_id = company_id,
      .project_id = std::nullopt,
      .actor_type = job.actor_type,
      .actor_id = job.actor_id,
      .event_type = std::string(event_type),
      .scope_kind = job.audit_scope_kind,
      .scope_id = job.audit_scope_id,
      .related_scope_kind = "inbox_task",
      .related_scope_id = job.inbox_task_id,
      .workflow_run_id = std::nullopt,
      .workflow_node_run_id = std::nullopt,
      .severity = status == "failed" ? "warning" : "info",
      .message = job.channel + " agent dispatch " + std::string(status),
      .details = std::move(details),
      .occurred_at = now_rfc3339(),
  };
  (void)storage::record_audit_event(event);
}

}  // namespace nuvra::domain::channel_runtime
