/*
 * Decides whether a company role may act as a project's personal agent, and picks the chat session
 * such an agent writes to. The scope check goes from cheap to costly: arguments, project
 * membership, the cloud link, one SQL row tying project, tenant, sole user and role together, and
 * last the JSON in the role's config. The session lookup does not run that check: it opens its own
 * connection, builds an ordered list of names and returns the first whose thread suits the
 * project. A caller that needs the role vetted has to ask for both.
 */
#include "domain/company/personal_agent_scope.h"

#include <boost/json.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_database.h"
#include "storage/neighbour_lookups.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

std::unexpected<Error> required() { return fail(std::string(kPersonalScopeRequired)); }

// Null stands both for a value that is no object and for a missing key, so lookups need no type
// test of their own. The pointer leads into `v` and is good only while that lives.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Takes the null that member() may return: a missing key or a value of another type counts as
// unequal. The comparison is exact, without trimming or case folding.
bool string_equals(const bj::value* v, std::string_view want) {
  return v && v->is_string() && v->get_string() == want;
}

// The sole owner of the local workspace and the role, under every condition that makes the
// role one an owner could have made for themselves in that project.
constexpr std::string_view kOwnerAndRole =
    "SELECT u.id, r.config_json FROM projects p "
    "JOIN tenants t ON t.id = p.tenant_id "
    "JOIN users u ON u.tenant_id = t.id "
    "JOIN companies c ON c.id = p.company_id AND c.tenant_id = t.id "
    "JOIN company_roles r ON r.id = ?2 AND r.company_id = c.id AND r.tenant_id = t.id "
    "WHERE p.id = ?1 AND t.slug = 'local-default' AND t.mode = 'local_single_user' "
    "AND (SELECT COUNT(*) FROM users WHERE tenant_id = t.id) = 1 AND u.role_kind = 'owner' "
    "AND p.status = 'active' AND p.archived_at IS NULL "
    "AND c.status = 'active' AND c.archived_at IS NULL "
    "AND r.status = 'active' AND r.archived_at IS NULL "
    "AND (r.reports_to_role_id IS NULL OR EXISTS (SELECT 1 FROM company_roles o "
    "WHERE o.id = r.reports_to_role_id AND o.tenant_id = t.id AND o.company_id = c.id "
    "AND o.slug = 'owner' AND o.status = 'active' AND o.archived_at IS NULL "
    "AND o.reports_to_role_id IS NULL)) "
    "AND r.slug NOT IN ('owner', 'workspace-lead') "
    "AND (p.owner_role_id IS NULL OR p.owner_role_id <> r.id) LIMIT 1";

}  // namespace

// The query in get_personal_agent_session spells out the same three words. A purpose added only
// here would pass the scope check, yet its current conversation would be ignored.
bool is_personal_agent_purpose(std::string_view purpose) {
  return purpose == "personal_assistant" || purpose == "resident" || purpose == "group";
}

Result<bool> is_project_linked_to_cloud_workspace(storage::Connection& c,
                                                  std::string_view project_id) {
  auto linked =
      c.prepare("SELECT EXISTS(SELECT 1 FROM cloud_workspace_links WHERE local_project_id = ?1)");
  if (!linked) return fail("resolve cloud workspace binding failed: {}", linked.error());
  NUVRA_TRY(linked->bind_text(1, project_id));
  auto step = linked->step();
  if (!step) return fail("resolve cloud workspace binding failed: {}", step.error());
  // EXISTS gives a row either way, holding 0 or 1, so the column decides; a test for kRow alone
  // would call every project linked.
  return *step == storage::StepResult::kRow && linked->column_int64(0) != 0;
}

Status check_personal_agent_role_scope(storage::Connection& c, std::string_view project_id,
                                       std::string_view role_id, MemberAction action) {
  const bool action_ok =
      action == MemberAction::kStartExecution || action == MemberAction::kManageScheduledTask;
  // Comes before any database read, so blank ids and other actions are refused without touching
  // the connection.
  if (is_blank(project_id) || is_blank(role_id) || !action_ok) return required();
  NUVRA_TRY_LET(WorkScopeMembershipDecision membership,
                resolve_project_membership_owner(c, project_id, action));
  if (!membership.allowed()) return required();
  NUVRA_TRY_LET(bool linked, is_project_linked_to_cloud_workspace(c, project_id));
  if (linked) return required();
  auto st = c.prepare(kOwnerAndRole);
  if (!st) return fail("personal_scope_lookup_failed");
  // The numbers follow ?1 and ?2 in kOwnerAndRole, where the role's ?2 stands first in the text;
  // binding by order of appearance would swap them.
  if (!st->bind_text(1, project_id) || !st->bind_text(2, role_id))
    return fail("personal_scope_lookup_failed");
  auto step = st->step();
  if (!step) return fail("personal_scope_lookup_failed");
  // No row means that some condition of the query failed, not which one. A second user in the
  // tenant, for example, makes the count 2 and leaves no row.
  if (*step != storage::StepResult::kRow) return required();
  // The id comes from the users row, not from the config, so "ownerRef" is measured against a
  // value the config does not supply.
  const std::string owner_id = st->column_text(0);
  auto config = json::parse(st->column_text(1));
  if (!config) return required();
  const bj::value* agent = member(*config, "personalAgent");
  if (!agent || !agent->is_object()) return required();
  const bj::value* purpose = member(*agent, "purpose");
  // The type test has to precede get_string(), which requires a string. With owner u1 and project
  // p1, purpose "group", ownerRef "user:u1" and projectId "p1" pass, while "user:u1 " with a
  // trailing blank fails.
  if (!purpose || !purpose->is_string() || !is_personal_agent_purpose(purpose->get_string()) ||
      !string_equals(member(*agent, "ownerRef"), "user:" + owner_id) ||
      !string_equals(member(*agent, "projectId"), project_id)) {
    return required();
  }
  return ok();
}

}  // namespace nuvra::domain::company

namespace nuvra::domain::company {
namespace {

// For role "pa-1" the prefix is "personal-agent:pa-1:c:", 22 characters, so only an id of 54 can
// pass. The role is part of the prefix, which keeps one role from naming another's conversation.
bool conversation_form(std::string_view id, std::string_view role_id) {
  const std::string prefix = "personal-agent:" + std::string(role_id) + ":c:";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 32) return false;
  for (char c : id.substr(prefix.size())) {
    // The cast keeps a byte above 0x7f from reaching isxdigit as a negative number, which is
    // undefined. Digits of either letter case pass.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A session without a thread yet fits every project; a projectless thread only while it has no
// runs.
Result<bool> session_fits(std::string_view session, std::string_view project_id) {
  NUVRA_TRY_LET(std::optional<storage::PersonalAgentThread> thread,
                storage::read_personal_agent_thread(session));
  if (!thread) return true;
  if (!thread->project_id) return !thread->has_runs;
  return *thread->project_id == project_id;
}

}  // namespace

// Only the current conversation depends on the role's row. The two fallback names are built from
// the arguments alone, so an unknown role id still gets an answer.
Result<std::string> get_personal_agent_session(std::string_view project_id,
                                               std::string_view role_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  std::optional<std::string> current;
  {
    // json_extract raises an error on malformed JSON, so a config that cannot be parsed ends in
    // the unavailable error and not in the default session.
    auto st = c.prepare(
        "SELECT json_extract(config_json, '$.personalAgent.currentSessionId') FROM "
        "company_roles WHERE id = ?1 AND json_extract(config_json, '$.personalAgent.purpose') "
        "IN ('personal_assistant', 'resident', 'group')");
    if (!st || !st->bind_text(1, role_id)) return fail("personal_agent_session_unavailable");
    auto step = st->step();
    if (!step) return fail("personal_agent_session_unavailable");
    // A missing key, a null or a number is not text and leaves `current` empty, just as an id of
    // the wrong form does.
    if (*step == storage::StepResult::kRow && st->column_type(0) == storage::ColumnType::kText) {
      std::string id = st->column_text(0);
      if (conversation_form(id, role_id)) current = std::move(id);
    }
  }
  const std::string default_session = "personal-agent:" + std::string(role_id);
  std::vector<std::string> candidates;
  if (current) candidates.push_back(*current);
  candidates.push_back(default_session);
  candidates.push_back(default_session + ":project:" + std::string(project_id));
  for (const std::string& s : candidates) {
    NUVRA_TRY_LET(bool fits, session_fits(s, project_id));
    if (fits) return s;
  }
  // Reached only when even the name that carries the project id belongs to a thread of another
  // project, or to a projectless one with runs.
  return fail("personal_agent_session_scope_conflict");
}

}  // namespace nuvra::domain::company
