/*
 * Files one parsed message under two locks, then offers it to the agents. A WeChat conversation is
 * first saved as a connection resource, which fills in the message's resource id and summary. The
 * message is then compared with the listed Inbox tasks: a repeat is audited and returned at once,
 * while a new one becomes a task, is audited and goes on to the personal route and the channel
 * agent. Both locks stay held until the function returns, so agent dispatch also runs under them.
 */
#include "domain/channel_runtime/channel_router.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <boost/json.hpp>

#include "domain/channel_runtime/agent_dispatch.h"
#include "domain/channel_runtime/personal_route.h"
#include "domain/company/company_service.h"
#include "domain/company/local_tenant.h"
#include "domain/connectors/store/grant_rules.h"
#include "domain/inbox/inbox_store.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/file_lock.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// All three fields must match, so message "42" in two different sessions makes two tasks. The
// result points into the caller's vector and is valid only while that vector lives unchanged.
const inbox::InboxTask* find_duplicate_inbox_task(const std::vector<inbox::InboxTask>& tasks,
                                                  const ChannelInboundMessage& m) {
  for (const inbox::InboxTask& t : tasks) {
    if (t.source == m.source && t.source_session_key == m.source_session_key &&
        t.source_message_id == m.source_message_id) {
      return &t;
    }
  }
  return nullptr;
}

Status record_inbound_audit_event(const std::string& tenant, const std::string& company,
                                  const ChannelInboundMessage& m, const std::string& task_id,
                                  const std::string& event_type) {
  // Works on a copy, so the message keeps its own details. The two keys are set afterwards and so
  // replace any values the parser stored under the same names.
  bj::object details = m.details;
  details["inboxTaskId"] = task_id;
  details["redacted"] = true;
  // The wording follows from the event type, so callers must pass one of the message's own two
  // event types.
  const bool duplicate = event_type == m.duplicate_event_type;
  storage::AuditEventInput event{
      .tenant_id = tenant,
      .company_id = company,
      .project_id = std::nullopt,
      .actor_type = m.actor_kind,
      .actor_id = m.actor_id,
      .event_type = event_type,
      .scope_kind = m.subject_kind,
      .scope_id = m.subject_id,
      .related_scope_kind = "inbox_task",
      .related_scope_id = task_id,
      .workflow_run_id = std::nullopt,
      .workflow_node_run_id = std::nullopt,
      .severity = "info",
      .message = m.channel_kind +
                 (duplicate ? " inbound message duplicate ignored" : " inbound message received"),
      .details = std::move(details),
      .occurred_at = now_rfc3339(),
  };
  return storage::record_audit_event(event);
}

// The result states auditRecorded as true without checking, so it may be built only after the
// audit event was written; both callers return early when that write fails.
bj::value ingest_result(const ChannelInboundMessage& m, bool duplicate,
                        const inbox::InboxTask& task, const std::string& event_type) {
  bj::object out{
      {"accepted", true},
      {"duplicate", duplicate},
      {"channelId", m.channel_kind},
      {"sourceSessionKey", m.source_session_key},
      {"sourceMessageId", m.source_message_id},
      {"inboxTask", to_json_value(task)},
      {"appConnection",
       bj::object{{"connectorId", m.connector_id},
                  {"instanceId", m.connection_instance_id},
                  {"resourceKind", m.resource_kind},
                  {"resourceId", m.resource_id ? bj::value(*m.resource_id) : bj::value(nullptr)}}},
      {"auditEventType", event_type},
      {"auditRecorded", true},
      {"summary", m.metadata},
  };
  // A repeat never reaches the agents, so its dispatch status is set here; for a new message the
  // router adds the field itself.
  if (duplicate) {
    out["agentDispatch"] =
        bj::object{{"status", "skipped_duplicate"}, {"reason", "duplicate_inbound_message"}};
  }
  return out;
}

// A WeChat conversation is kept as a resource of the channel's connection, so that replies can
// be sent to it later; a failure only shows in the summary.
void project_wechat_conversation(ChannelInboundMessage& m) {
  if (m.channel_kind != "wechat" || m.connector_id != "wechat" ||
      m.connection_instance_id != "channel:wechat" || m.resource_kind != "conversation") {
    return;
  }
  const std::optional<std::string> well_formed = wechat_conversation_ref(m);
  const std::string ref = well_formed.value_or("");
  // The parts are views into ref, so ref must outlive them. Parts 2 and 3, the account and the
  // conversation type, are read only after the reference has proved well formed.
  const std::vector<std::string_view> parts = split_slash_segments(ref);
  const bool valid = well_formed.has_value();
  // Starts as a failure and becomes a resource id only after a successful write, so a bad
  // reference and a failed write both end in the "blocked" branch below.
  Result<std::string> stored = fail("wechat conversation reference is invalid");
  if (valid) {
    namespace cs = connectors::store;
    cs::UpsertConnectionResourceInput resource;
    // The id is derived from the reference alone, so later messages of the same conversation
    // update one resource instead of adding more. It keeps 24 hex digits, which is 96 bits of the
    // hash.
    resource.id = "channel:wechat:conversation:" + sha256_hex_of_bytes(ref).substr(0, 24);
    resource.instance_id = m.connection_instance_id;
    resource.kind = "conversation";
    resource.display_name = "WeChat " + std::string(parts[3]) + " conversation";
    resource.status = "configured";
    resource.capability_ids = std::vector<std::string>{"message.receive", "message.send"};
    resource.source_ref = ref;
    // The metadata names the account by a 16-digit hash prefix; the full reference is kept in
    // source_ref.
    resource.metadata_json =
        bj::object{{"schemaVersion", 1},
                   {"source", "channel_runtime_inbound"},
                   {"connectorId", "wechat"},
                   {"resourceKind", "conversation"},
                   {"conversationType", parts[3]},
                   {"accountRef", "sha256:" + sha256_hex_of_bytes(parts[2]).substr(0, 16)},
                   {"redacted", true}};
    auto written = cs::upsert_connection_resource(resource);
    if (written) stored = *resource.id;
  }
  if (stored) {
    m.resource_id = *stored;
    m.metadata["resourceProjection"] =
        bj::object{{"status", "configured"}, {"resourceId", *stored}, {"redacted", true}};
  } else {
    // The resource id stays as the parser left it, and routing goes on.
    m.metadata["resourceProjection"] =
        bj::object{{"status", "blocked"},
                   {"reasonCode", "conversation_resource_projection_failed"},
                   {"redacted", true}};
  }
}

}  // namespace

// After filing, the personal-agent route may take the message; otherwise the channel agent
// may queue an automatic reply. Neither can fail the routing.
Result<bj::value> route_channel_message(ChannelInboundMessage message) {
  // Two deliveries of one message arriving together must not both find no task and file two.
  static std::mutex filing;
  // Taken before the file lock, so calls within this program queue here and only one of them at a
  // time waits for the other programs. The 30 seconds below start once this lock is held.
  std::lock_guard lock(filing);
  // The other programs on this data directory (tavrel's webhooks, a second desktop) file the
  // same provider messages; the duplicate check and the filing must be one step across them.
  NUVRA_TRY_LET(std::filesystem::path lock_path,
                storage::lock_path_in_locks_dir("channel-inbound-filing.lock"));
  NUVRA_TRY_LET(std::optional<storage::FileLock> held,
                storage::lock_file(lock_path, std::chrono::seconds(30)));
  // An empty result means the wait ran out, which is distinct from a lock error returned by the
  // line above. Nothing has been stored yet at this point.
  if (!held) return fail("channel inbound filing is busy: another program holds its lock");
  // Runs before the duplicate check, so a repeat also refreshes the resource and reports it in its
  // result.
  project_wechat_conversation(message);
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext local, company::ensure_local_tenant(db));
  NUVRA_TRY_LET(company::Company company,
                company::ensure_default_company(local.tenant_id, local.owner_user_id));
  inbox::InboxTaskListQuery query;
  query.limit = 500;
  // Archived tasks are listed too, so that a message delivered again after its task was archived
  // is not filed as new.
  query.include_archived = true;
  NUVRA_TRY_LET(auto tasks, inbox::list_inbox_tasks(query));
  // Returns before anything is created or dispatched, so a repeated delivery cannot trigger a
  // second agent reply.
  if (const inbox::InboxTask* found = find_duplicate_inbox_task(tasks, message)) {
    NUVRA_TRY(record_inbound_audit_event(local.tenant_id, company.id, message, found->id,
                                         message.duplicate_event_type));
    return ingest_result(message, true, *found, message.duplicate_event_type);
  }
  // The three source fields must be stored exactly as the message carries them, because they are
  // what the duplicate check compares on the next delivery.
  inbox::InboxTaskCreate create{.tenant_id = local.tenant_id,
                                .body = message.body,
                                .acting_user = local.owner_user_id,
                                .company_id = company.id,
                                .title = message.title,
                                .kind = "task",
                                .priority = "medium",
                                .source = message.source,
                                .source_session_key = message.source_session_key,
                                .source_message_id = message.source_message_id};
  NUVRA_TRY_LET(inbox::InboxTask task, inbox::create_inbox_task(create));
  // The task has to exist first, since the event refers to it by id.
  NUVRA_TRY(record_inbound_audit_event(local.tenant_id, company.id, message, task.id,
                                       message.received_event_type));
  const std::optional<bj::value> personal = route_personal_agent_message(message, task.id);
  // A value means the personal route took the message, so its task need not wait in the Inbox. If
  // closing fails, that is only logged, because the message has already been handed over.
  if (personal) {
    auto closed = inbox::close_inbox_task(db, task.id, "personal_agent");
    if (!closed) {
      NUVRA_LOG_WARN("nuvra::commands::channel_runtime",
                     "[ChannelRuntime] routed message stayed open in Inbox: {}",
                     closed.error().text());
    } else if (auto fresh = inbox::get_inbox_task(db, task.id)) {
      // Read again so that the result shows the closed task; if the read fails, the copy from
      // creation is returned.
      task = std::move(*fresh);
    }
  }
  bj::value result = ingest_result(message, false, task, message.received_event_type);
  // Called in both cases and told the personal outcome. When it returns nothing, the result has no
  // agentDispatch field.
  if (auto dispatch = dispatch_channel_agent(personal, message, task.id)) {
    result.as_object()["agentDispatch"] = std::move(*dispatch);
  }
  return result;
}

}  // namespace nuvra::domain::channel_runtime
