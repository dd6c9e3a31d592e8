/*
 * Decides whether an inbound chat message belongs to the personal assistant and carries the
 * assistant's answers back to the paired chat. A private message either redeems a pairing code or
 * becomes a queued job whose source_ref keeps the reply address as JSON, and the job's reply later
 * reads that address back. Replies pass through one delivery function that checks the link,
 * records an approval and hands the request to an installed sender; failures there are logged, not
 * returned. The sender and the connection view refresh are process-wide slots behind one mutex,
 * and no reply leaves until a sender is installed.
 */
#include "domain/channel_runtime/personal_route.h"

#include <chrono>
#include <mutex>

#include <boost/json.hpp>

#include "domain/channel_runtime/agent_dispatch.h"
#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/local_tenant.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/grant_rules.h"
#include "domain/personal_agents/channel_links.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/job_store.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/installed_hooks.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace pa = personal_agents;

constexpr std::string_view kPairingIntent = "personal_agent.pairing";

// One mutex guards both slots below. Function-local statics are built on first use, so a hook can
// be installed during static initialization of another source file.
std::mutex& sender_mutex() {
  static std::mutex m;
  return m;
}
PersonalRouteReplySender& sender_slot() {
  static PersonalRouteReplySender s;
  return s;
}
std::function<Status()>& view_slot() {
  static std::function<Status()> v;
  return v;
}

// Bounds error text from other modules to 160 characters before it reaches a log line.
std::string cut(std::string_view text) { return truncate_chars_marked(text, 160); }

bj::value pairing_result(std::string_view status) {
  return bj::object{{"status", status}, {"runner", kPairingIntent}};
}

// A missing key and a value of another type both give nullopt, while an empty string counts as
// present.
std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The link, its approval record and (Telegram) its reply route; the prepared send request.
Result<ChannelMessageSendInput> prepare_reply(std::string_view link_id, std::string_view channel,
                                              std::string_view connection_id,
                                              std::string_view conversation_ref,
                                              std::string_view text, std::string_view intent,
                                              bool& approved) {
  // Tells the caller how far a failed call got: it stays false until the approval record is
  // stored, so an error with true means that only the route setup after it failed.
  approved = false;
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::optional<pa::PersonalAgentChannelLink> link,
                pa::get_personal_agent_channel_link(c, link_id));
  // The link is read again for each reply, so a job that finishes after its link stopped being
  // active gets no answer. The channel must match too, because the caller's channel may come from
  // a stored source_ref.
  if (!link || link->status != "active" || link->channel != channel) {
    return fail("personal_agent_channel_not_paired");
  }
  NUVRA_TRY_LET(company::LocalTenantContext local, company::ensure_local_tenant(c));
  NUVRA_TRY_LET(company::Company company,
                company::ensure_default_company(local.tenant_id, local.owner_user_id));
  const Timestamp now = nuvra::now();
  const std::string at = format_rfc3339_millis(now);
  company::NewApprovalRecord record;
  record.tenant_id = local.tenant_id;
  record.company_id = company.id;
  record.scope_kind = "personal_agent_channel_link";
  record.scope_id = link->id;
  record.trigger_kind = "personal_agent_channel_reply";
  record.status = "approved";
  record.requested_by = "personal_agent";
  record.approved_by = "personal_agent";
  record.decision_comment = "Authorized by pairing this account with the Personal Assistant";
  // The record holds a SHA-256 digest of the text instead of the text itself, which ties the
  // approval to this exact reply without copying its content.
  record.payload = bj::object{
      {"personalAgentChannelReplyV1", bj::object{{"linkId", link->id},
                                                 {"channel", channel},
                                                 {"conversationRef", conversation_ref},
                                                 {"intent", intent},
                                                 {"textDigest", sha256_hex_bytes(text)}}}};
  record.requested_at = at;
  record.decided_at = at;
  // Request, decision and expiry derive from one clock reading, so the approval lasts exactly 600
  // seconds: decided at 12:00:00.000, it expires at 12:10:00.000.
  record.expires_at = format_rfc3339_millis(now + std::chrono::seconds(600));
  NUVRA_TRY_LET(company::ApprovalRecord approval, company::create_approval_record(c, record));
  approved = true;

  ChannelMessageSendInput send;
  send.channel_id = std::string(channel);
  send.text = std::string(text);
  send.connection_id = std::string(connection_id);
  send.conversation_ref = std::string(conversation_ref);
  // Only Telegram replies get a connection resource and a project grant here; other channels leave
  // project_id unset and go on with the approval alone.
  if (channel == "telegram") {
    NUVRA_TRY_LET(bj::value agent, pa::open_personal_agent(std::nullopt));
    const bj::object* o = agent.if_object();
    std::optional<std::string> project = o ? text_member(*o, "projectId") : std::nullopt;
    // The grant below is scoped to the agent's project, so without a projectId there is nothing to
    // attach it to and the reply stops here.
    if (!project) return fail("personal_agent_scope_unavailable");
    std::function<Status()> refresh;
    {
      std::lock_guard lock(sender_mutex());
      // The hook is copied under the lock and run after its release. Running it inside would block
      // other users of the slots, and would deadlock if the hook installed another one, since
      // std::mutex is not recursive.
      refresh = view_slot();
    }
    if (refresh) NUVRA_TRY(refresh());
    // The id is built from channel and link, so later replies on the same link address the same
    // resource. Link "a1" gives "personal-agent:telegram:a1".
    const std::string resource_id = "personal-agent:" + std::string(channel) + ":" + link->id;
    NUVRA_TRY_LET(auto resource, connectors::store::upsert_connection_resource(
                                     {.id = resource_id,
                                      .instance_id = std::string(connection_id),
                                      .kind = "conversation",
                                      .display_name = "Nuvra Personal Assistant chat",
                                      .status = "configured",
                                      .capability_ids = std::vector<std::string>{"message.send"},
                                      .source_ref = std::string(conversation_ref),
                                      .metadata_json = bj::value(bj::object{
                                          {"personalAgentLinkId", link->id}})}));
    (void)resource;
    // The grant names the resource by id, so the resource is written first. Its own id,
    // "personal-agent-reply:" plus the link id, is rebuilt in disable_personal_agent_reply_grants;
    // change both together. Each Telegram reply on an active link writes status "active" again.
    NUVRA_TRY_LET(auto grant, connectors::store::store_connection_grant(
                                  {.id = "personal-agent-reply:" + link->id,
                                   .instance_id = std::string(connection_id),
                                   .resource_id = resource_id,
                                   .capability_id = "message.send",
                                   .scope_kind = "project",
                                   .scope_id = *project,
                                   .grantee_label = "Nuvra Personal Assistant",
                                   .status = "active"}));
    (void)grant;
    send.project_id = *project;
  }
  // The context carries the id of the approval stored above, linking the send request to that
  // record.
  send.approval_context =
      bj::object{{"source", "personal_agent.channel"},
                 {"writeIntent", intent},
                 {"reason", "Personal Assistant reply to the paired account"},
                 {"confirmed", true},
                 {"riskAccepted", true},
                 {"autoReply", true},
                 {"approval", bj::object{{"status", "approved"}, {"approvalId", approval.id}}},
                 {"rawPayloadIncluded", false}};
  return send;
}

// The assistant message of the job's chat run, its text parts joined by a blank line.
std::optional<std::string> job_result_text(const pa::PersonalAgentJob& job) {
  // A job without a chat run, a run without an assistant message and a failed read all end as
  // nullopt, which the reply text treats like a completed job without text.
  if (!job.chat_run_id) return std::nullopt;
  auto c = storage::open_app_database();
  if (!c) return std::nullopt;
  auto run = chat_store::read_chat_run(*c, *job.chat_run_id);
  if (!run || !*run || !(*run)->assistant_message_id) return std::nullopt;
  auto message = chat_store::query_chat_messages_snapshot(*c, *(*run)->assistant_message_id);
  if (!message || !*message) return std::nullopt;
  const bj::value& parts = (*message)->parts_json;
  if (!parts.is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const bj::value& part : parts.get_array()) {
    const bj::object* o = part.if_object();
    if (!o) continue;
    const bj::value* type = o->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text") continue;
    std::optional<std::string> t = text_member(*o, "text");
    if (!t) continue;
    // The flag, not the length of out, decides on the separator, so an empty first part still
    // counts. Parts "A", a non-text part and "B" give "A", a blank line, "B".
    if (any) out += "\n\n";
    out += *t;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

// Accepts private chats on three channels. The metadata is checked in order: a non-blank groupId
// rejects, then a string chatType decides alone, and isGroup matters only without one. With
// chatType "private" and isGroup true the message is accepted; with none of the three keys it is
// accepted as well.
bool is_personal_route_candidate(const ChannelInboundMessage& message) {
  const std::string& kind = message.channel_kind;
  if (kind != "telegram" && kind != "wechat" && kind != "imessage") return false;
  const boost::json::object& summary = message.metadata;
  if (const auto* group = summary.if_contains("groupId");
      group && group->is_string() && !is_blank(group->get_string())) {
    return false;
  }
  if (const auto* type = summary.if_contains("chatType"); type && type->is_string()) {
    return type->get_string() == "private";
  }
  const auto* is_group = summary.if_contains("isGroup");
  return !(is_group && is_group->is_bool() && is_group->get_bool());
}

// Expects a heading, a blank line and then the user's text, and keeps all that follows the first
// blank line, including further blank lines. A body without a blank line has no user text.
std::optional<std::string> personal_message_text(std::string_view body) {
  const std::size_t blank = body.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view text = trim(body.substr(blank + 2));
  if (text.empty()) return std::nullopt;
  // The compared ending is 30 characters long. Such a body is a placeholder for a message without
  // text, and passing it on would queue a job for it.
  if (text.size() >= 30 && text.ends_with("received without text content.")) return std::nullopt;
  return std::string(text);
}

// Takes "/pair" and exactly six ASCII digits, with optional space between: "/pair 123456" and
// "/pair123456" both give "123456". Anything else, such as "/pair 12345", gives nullopt and is
// then routed as ordinary text.
std::optional<std::string> pairing_code(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() <= 4 || !t.starts_with("/pair")) return std::nullopt;
  // The prefix is five characters, and starts_with has already ensured that substr(5) stays in
  // range, at worst giving an empty view.
  const std::string_view code = trim(t.substr(5));
  if (code.size() != 6) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(code);
}

// A returned value means the message was taken here and describes the outcome; nullopt means it
// was not, be it for a group chat, no text, an unpaired sender or a storage failure. The outcome
// does not depend on whether the acknowledging reply could be delivered.
std::optional<boost::json::value> route_personal_agent_message(const ChannelInboundMessage& message,
                                                               std::string_view inbox_task_id) {
  if (!is_personal_route_candidate(message)) return std::nullopt;
  const std::optional<std::string> text = personal_message_text(message.body);
  if (!text) return std::nullopt;
  auto c = storage::open_app_database();
  if (!c) return std::nullopt;
  const std::string& channel = message.channel_kind;
  const std::string conversation = reply_conversation_ref(message);
  // Pairing comes before the link lookup because a sender who is just pairing has no active link
  // yet.
  if (const std::optional<std::string> code = pairing_code(*text)) {
    auto claimed = pa::redeem_personal_agent_pairing_code(*c, channel, *code, message.actor_id);
    if (!claimed) return std::nullopt;
    // An error leaves the message unrouted, whereas success without a link means the code was not
    // accepted.
    if (*claimed) {
      deliver_personal_agent_reply((*claimed)->id, channel, message.connection_instance_id,
                                   conversation, kPairingAcceptedText, kPairingIntent);
      return pairing_result("paired");
    }
    // The rejection text goes only to a sender who already has an active link, since a reply needs
    // one. For others the message stays unrouted.
    auto link = pa::find_active_personal_agent_link(*c, channel, message.actor_id);
    if (!link || !*link) return std::nullopt;
    deliver_personal_agent_reply((*link)->id, channel, message.connection_instance_id,
                                 conversation, kPairingRejectedText, kPairingIntent);
    return pairing_result("pairing_rejected");
  }
  auto link = pa::find_active_personal_agent_link(*c, channel, message.actor_id);
  if (!link || !*link) return std::nullopt;
  const std::string& link_id = (*link)->id;
  // This JSON is the return address of the job. send_personal_agent_job_reply reads the first four
  // keys by name, and a missing one means no answer, so keep both sides in step.
  const std::string source_ref = bj::serialize(bj::object{
      {"linkId", link_id},
      {"channel", channel},
      {"connectionId", message.connection_instance_id},
      {"conversationRef", conversation},
      {"sourceMessageId", message.source_message_id}});
  auto job = pa::enqueue_personal_agent_job(
      {.role_id = std::nullopt,
       .source = "channel",
       .source_ref = source_ref,
       .idempotency_key = "channel:" + channel + ":" + message.source_message_id,
       .request_text = *text,
       .inbox_task_id = std::string(inbox_task_id)});
  if (!job) {
    NUVRA_LOG_WARN(kPersonalRouteLog, "[PersonalAgent] channel job was not queued: {}",
                   job.error().text());
    return std::nullopt;
  }
  // iMessage senders get no acknowledgement, only the final answer.
  if (channel != "imessage") {
    deliver_personal_agent_reply(link_id, channel, message.connection_instance_id, conversation,
                                 kJobQueuedText, "personal_agent.ack");
  }
  return bj::value(bj::object{{"status", "queued"},
                              {"runner", "personal_agent.job"},
                              {"jobId", job->id},
                              {"inboxTaskId", inbox_task_id}});
}

// An empty function clears the slot, and only a real one is noted as installed. A reply that has
// already copied the old sender still uses it.
void install_personal_route_reply_sender(PersonalRouteReplySender sender) {
  if (sender) note_hook_installed("personal_route_reply_sender");
  std::lock_guard lock(sender_mutex());
  sender_slot() = std::move(sender);
}

void install_personal_route_connection_view(std::function<Status()> refresh) {
  if (refresh) note_hook_installed("personal_route_connection_view");
  std::lock_guard lock(sender_mutex());
  view_slot() = std::move(refresh);
}

// Returns nothing, so callers carry on whether or not the reply left; each failure seen here ends
// in a warning.
void deliver_personal_agent_reply(std::string_view link_id, std::string_view channel,
                                  std::string_view connection_id,
                                  std::string_view conversation_ref, std::string_view text,
                                  std::string_view intent) {
  bool approved = false;
  auto prepared =
      prepare_reply(link_id, channel, connection_id, conversation_ref, text, intent, approved);
  if (!prepared) {
    if (approved) {
      NUVRA_LOG_WARN(kPersonalRouteLog, "[PersonalAgent] channel reply has no route: {}",
                     cut(prepared.error().text()));
    } else {
      NUVRA_LOG_WARN(kPersonalRouteLog, "[PersonalAgent] channel reply not approved: {}",
                     cut(prepared.error().text()));
    }
    return;
  }
  PersonalRouteReplySender sender;
  {
    std::lock_guard lock(sender_mutex());
    // Copied under the lock and called outside it, so a slow send does not block installing hooks
    // or other replies.
    sender = sender_slot();
  }
  if (!sender) {
    NUVRA_LOG_WARN(kPersonalRouteLog, "[PersonalAgent] channel reply failed: {}",
                   "no channel sender is running in this program");
    return;
  }
  sender(std::move(*prepared));
}

void send_personal_route_reply(
    const ChannelMessageSendInput& input,
    const std::function<Result<ChannelSendResult>(const ChannelMessageSendInput&)>& send) {
  // Failure has two forms: an error from the call, or a result whose status is not "sent". Both
  // are logged and neither is retried here.
  auto sent = send(input);
  if (!sent) {
    NUVRA_LOG_WARN(kPersonalRouteLog, "[PersonalAgent] channel reply failed: {}",
                   cut(sent.error().text()));
    return;
  }
  if (sent->status == "sent") return;
  NUVRA_LOG_WARN(kPersonalRouteLog, "[PersonalAgent] channel reply not sent: {} {} {}",
                 sent->status, sent->unavailable_reason.value_or("-"), cut(sent->message));
}

// A status other than "completed" or "cancelled" gives the not-completed text, even for a job
// still running, so call this once the job has ended.
std::string personal_agent_job_reply_text(std::string_view status,
                                          const std::optional<std::string>& result_text) {
  if (status == "completed") {
    const std::string_view text = result_text ? trim(*result_text) : std::string_view();
    if (text.empty()) return std::string(kJobDoneWithoutTextReply);
    const std::string_view head = truncate_chars(text, kPersonalReplyMaxChars);
    // Equal byte sizes mean nothing was cut. Otherwise the suffix is added after the cut, so the
    // reply can exceed kPersonalReplyMaxChars by the suffix length.
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + std::string(kReplyTruncatedSuffix);
  }
  if (status == "cancelled") return std::string(kJobCancelledReply);
  return std::string(kJobNotCompletedReply);
}

void send_personal_agent_job_reply(const pa::PersonalAgentJob& job) {
  // Jobs from other sources have no chat to answer, and a source_ref that does not parse as a JSON
  // object is skipped silently.
  if (job.source != "channel" || !job.source_ref) return;
  bj::error_code ec;
  const bj::value ref = bj::parse(*job.source_ref, ec);
  if (ec || !ref.is_object()) return;
  const bj::object& o = ref.get_object();
  auto link = text_member(o, "linkId");
  auto channel = text_member(o, "channel");
  auto connection = text_member(o, "connectionId");
  auto conversation = text_member(o, "conversationRef");
  if (!link || !channel || !connection || !conversation) return;
  // The chat run is read only for completed jobs, as the other statuses use fixed texts.
  const std::optional<std::string> result =
      job.status == "completed" ? job_result_text(job) : std::nullopt;
  deliver_personal_agent_reply(*link, *channel, *connection, *conversation,
                               personal_agent_job_reply_text(job.status, result),
                               "personal_agent.reply");
}

void disable_personal_agent_reply_grants(std::string_view link_id) {
  auto grants =
      connectors::store::list_connection_grants(connectors::store::ConnectionGrantListQuery{});
  if (!grants) return;
  const std::string id = "personal-agent-reply:" + std::string(link_id);
  for (const auto& grant : *grants) {
    // The listing is not filtered by link, so the exact id picks out this link's grant.
    if (grant.id != id) continue;
    // All other fields are copied from the stored grant so that only the status changes. The link
    // should stop being active as well, because the next Telegram reply on an active link writes
    // the grant as active again.
    auto written = connectors::store::store_connection_grant(
        {.id = grant.id,
         .instance_id = grant.instance_id,
         .resource_id = grant.resource_id,
         .capability_id = grant.capability_id,
         .scope_kind = grant.scope_kind,
         .scope_id = grant.scope_id,
         .grantee_label = grant.grantee_label,
         .status = "disabled"});
    if (!written) {
      NUVRA_LOG_WARN(kPersonalRouteLog, "[PersonalAgent] reply grant was not disabled: {}",
                     cut(written.error().text()));
    }
  }
}

}  // namespace nuvra::domain::channel_runtime
