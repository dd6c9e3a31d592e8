// Assistant hand-offs over the approval records.
#include "domain/personal_agents/assistant_handoffs.h"

#include <boost/json.hpp>

#include "domain/company/default_company.h"
#include "domain/company/local_tenant.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;

namespace {

// Keeps each hand-off as an approval record whose payload holds the hand-off object under one key,
// and turns such records into JSON views for callers. Proposing validates the texts, resolves both
// agents, counts the proposer's open hand-offs and writes a pending record that runs out after
// seven days. Deciding reads the record back, queues a job for the receiver on acceptance, and
// only then stores the decision. Both writing calls pass the read-only guard before anything else.
// The payload key and trigger kind must stay the same for writing and reading, or stored hand-offs
// are no longer found.
constexpr std::string_view kKey = "personalAgentHandoffV1";
constexpr std::string_view kTrigger = "personal_agent_handoff";

// Returns null when the payload is no object, lacks the key, or holds something else there. The
// pointer leads into the record's own payload, so the record must outlive it.
const bj::object* handoff_of(const company::ApprovalRecord& record) {
  const bj::object* payload = record.payload.if_object();
  const bj::value* h = payload ? payload->if_contains(kKey) : nullptr;
  return h ? h->if_object() : nullptr;
}

std::optional<bj::object> view_of(const company::ApprovalRecord& record) {
  const bj::object* h = handoff_of(record);
  if (!h) return std::nullopt;
  bj::object view{{"handoffId", record.id},
                  {"status", record.status},
                  {"requestedAt", record.requested_at},
                  {"expiresAt", record.expires_at ? bj::value(*record.expires_at) : nullptr}};
  // A key missing from the payload becomes null, so a view has the same set of keys whatever was
  // stored.
  for (std::string_view key :
       {"fromRoleId", "fromTitle", "toRoleId", "toTitle", "task", "why", "context", "links"}) {
    const bj::value* v = h->if_contains(key);
    view[key] = v ? *v : bj::value(nullptr);
  }
  return view;
}

// Trimming comes first, so leading blanks do not use up the 2000 characters and a blank text
// becomes empty, which the proposal check relies on.
std::string cut(std::string_view text) { return std::string(truncate_chars(trim(text), 2000)); }

// The personal assistant is shown under a fixed title, whatever title its role has stored; other
// agents use their own.
std::string title_of(const PersonalAgentScope& scope) {
  return personal_agent_purpose(scope.role.config_json) == "personal_assistant" ? "私人助理"
                                                                                : scope.role.title;
}

}  // namespace

Result<std::vector<company::ApprovalRecord>> list_pending_handoffs(storage::Connection& c,
                                                                   std::string_view tenant_id) {
  NUVRA_TRY_LET(std::vector<company::ApprovalRecord> records,
                company::list_approval_records(
                    c, tenant_id,
                    company::ApprovalRecordFilter{.scope_kind = "personal_agent_role",
                                                  .trigger_kind = std::string(kTrigger),
                                                  .status = "pending",
                                                  .limit = 200}));
  // Reading the list changes no status, so a record past its expiry can still be stored as pending
  // and has to be dropped by time.
  const std::string now = now_rfc3339_millis();
  // Times are compared as text, which follows time order only while both sides share one
  // fixed-width format and zone. A record expiring exactly now is dropped; one without an expiry
  // stays.
  std::erase_if(records, [&](const company::ApprovalRecord& r) {
    return r.expires_at && !(*r.expires_at > now);
  });
  return records;
}

Result<bj::value> list_pending_handoff_views() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  NUVRA_TRY_LET(std::vector<company::ApprovalRecord> records,
                list_pending_handoffs(c, ctx.tenant_id));
  bj::array out;
  for (const auto& record : records) {
    // A record without a readable hand-off object is left out instead of failing the whole list.
    if (auto view = view_of(record)) out.push_back(std::move(*view));
  }
  return bj::value(std::move(out));
}

std::string build_handoff_prompt(const bj::value& handoff) {
  const bj::object* h = handoff.if_object();
  // Yields nothing for a missing key, a null or a non-string, and also when the hand-off is no
  // object. That is why a stored null context adds no line to the prompt.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const bj::value* v = h ? h->if_contains(key) : nullptr;
    return v && v->is_string() ? std::optional<std::string>(v->get_string()) : std::nullopt;
  };
  std::string out =
      "「" + text("fromTitle").value_or("另一个助理") + "」把这件事交给你（用户已确认）：";
  out += "\n要做的事：" + text("task").value_or("");
  out += "\n为什么交给你：" + text("why").value_or("");
  if (auto context = text("context")) out += "\n已知情况：" + *context;
  const bj::value* links = h ? h->if_contains("links") : nullptr;
  if (links && links->is_array() && !links->get_array().empty()) {
    std::string joined;
    for (const bj::value& link : links->get_array()) {
      if (!link.is_string()) continue;
      if (!joined.empty()) joined += " ";
      joined += link.get_string();
    }
    out += "\n相关链接：" + joined;
  }
  return out;
}

Result<bj::value> propose_handoff(const AssistantHandoffProposeInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.handoff_propose"));
  const std::string task = cut(input.task);
  const std::string why = cut(input.why);
  // Runs on the trimmed texts, so a task of blanks is refused before any role is looked up.
  if (task.empty() || why.empty()) return fail("assistant_handoff_invalid_input");
  NUVRA_TRY_LET(PersonalAgentScope from, resolve_personal_agent_role(input.from_role_id));
  NUVRA_TRY_LET(PersonalAgentScope to, resolve_personal_agent_role(input.to_role_id));
  // Compares the resolved ids, not the input, because an absent id also resolves to a role: two
  // absent ids name the same assistant and are refused here.
  if (from.role.id == to.role.id) return fail("assistant_handoff_same_assistant");
  bj::array links;
  for (const std::string& link : input.links) {
    const std::string_view l = trim(link);
    if (l.size() > 3 && l.starts_with("http")) links.emplace_back(l);
    // Counts accepted links only, so entries skipped by the prefix test do not use up the ten
    // places.
    if (links.size() == 10) break;
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  NUVRA_TRY_LET(std::vector<company::ApprovalRecord> pending,
                list_pending_handoffs(c, ctx.tenant_id));
  // Counts open hand-offs by proposer. The records are scoped to the receiver, so the proposer can
  // be found only in the payload.
  std::size_t mine = 0;
  for (const auto& record : pending) {
    const bj::object* h = handoff_of(record);
    const bj::value* f = h ? h->if_contains("fromRoleId") : nullptr;
    mine += f && f->is_string() && f->get_string() == from.role.id;
  }
  // Five open hand-offs are allowed and the sixth is refused. Expired ones are already gone from
  // the list, so they free their places without being decided.
  if (mine >= 5) return fail("assistant_handoff_too_many_pending");
  NUVRA_TRY_LET(company::Company company,
                company::ensure_default_company(c, ctx.tenant_id, ctx.owner_user_id));
  const std::string context = input.context ? cut(*input.context) : std::string();
  // Titles are copied in as they are now, so the view and the later prompt keep them even if a
  // role is renamed before the decision.
  const bj::object handoff{{"fromRoleId", from.role.id},
                           {"fromTitle", title_of(from)},
                           {"toRoleId", to.role.id},
                           {"toTitle", title_of(to)},
                           {"task", task},
                           {"why", why},
                           {"context", context.empty() ? bj::value(nullptr) : bj::value(context)},
                           {"links", std::move(links)}};
  // Read once, so that the expiry lies exactly 604,800 seconds, or seven days, after the request
  // time.
  const Timestamp now = ::nuvra::now();
  company::NewApprovalRecord record;
  record.tenant_id = ctx.tenant_id;
  record.company_id = company.id;
  record.scope_kind = "personal_agent_role";
  record.scope_id = to.role.id;
  record.trigger_kind = std::string(kTrigger);
  record.status = "pending";
  record.requested_by = ctx.owner_user_id;
  record.payload = bj::object{{kKey, handoff}};
  record.requested_at = format_rfc3339_millis(now);
  record.expires_at = format_rfc3339_millis(now + std::chrono::seconds(604'800));
  NUVRA_TRY_LET(company::ApprovalRecord created, company::create_approval_record(c, record));
  return bj::value(*view_of(created));
}

Result<bj::value> decide_handoff(std::string_view handoff_id, bool accept) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.handoff_decide"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::ApprovalRecord record, company::get_approval_record(c, handoff_id));
  const bj::object* h = handoff_of(record);
  // Both checks matter: the id may belong to an approval record of another kind, and the views
  // built below are dereferenced on the strength of the payload being there.
  if (!h || record.trigger_kind != kTrigger) return fail("assistant_handoff_unavailable");
  // A decided hand-off is answered as it stands, without "jobId" and without looking at the new
  // choice, so accepting twice does not reach the queue again.
  if (record.status != "pending") return bj::value(*view_of(record));
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  // Stays null on a decline, so the answer to a fresh decision has "jobId" either way.
  bj::value job_id = nullptr;
  std::string status = "rejected";
  std::string comment = "Handoff declined by the user";
  if (accept) {
    const bj::value* to = h->if_contains("toRoleId");
    if (!to || !to->is_string()) return fail("assistant_handoff_unavailable");
    // Resolving without an id gives the personal assistant. If it is the receiver, the job is
    // queued with no role id; any other receiver is named explicitly.
    NUVRA_TRY_LET(PersonalAgentScope assistant, resolve_personal_agent_role(std::nullopt));
    std::optional<std::string> role;
    if (to->get_string() != assistant.role.id) role = std::string(to->get_string());
    const bj::value* from = h->if_contains("fromRoleId");
    bj::object ref;
    ref["fromRoleId"] = from ? *from : bj::value(nullptr);
    ref["handoffId"] = record.id;
    // Queued before the decision is stored. If storing fails, the record is still pending, and a
    // retry comes back with the same idempotency key, "handoff:" plus the record id.
    NUVRA_TRY_LET(PersonalAgentJob job,
                  enqueue_personal_agent_job({.role_id = role,
                                              .source = "work_bar",
                                              .source_ref = json::write(ref),
                                              .idempotency_key = "handoff:" + record.id,
                                              .request_text = build_handoff_prompt(*h),
                                              .inbox_task_id = std::nullopt}));
    job_id = job.id;
    status = "approved";
    comment = "Handoff confirmed by the user";
  }
  NUVRA_TRY_LET(company::ApprovalRecord decided,
                company::decide_approval_record(c, record.id, status, ctx.owner_user_id, comment,
                                                format_rfc3339_millis(::nuvra::now())));
  bj::object view = *view_of(decided);
  view["jobId"] = std::move(job_id);
  return bj::value(std::move(view));
}

}  // namespace nuvra::domain::personal_agents
