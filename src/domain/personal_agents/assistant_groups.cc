// Assistant group creation and its summary.
#include "domain/personal_agents/assistant_groups.h"

#include <algorithm>
#include <array>
#include <set>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/local_tenant.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;

namespace {

// Compared exactly, so "Teal" is not accepted.
constexpr std::array<std::string_view, 11> kColors = {"teal",   "blue",  "violet", "pink",
                                                      "orange", "green", "red",    "slate",
                                                      "berry",  "ocean", "butter"};

std::unexpected<Error> invalid() { return fail("assistant_group_invalid_input"); }

}  // namespace

bool is_assistant_color(std::string_view color) {
  return std::find(kColors.begin(), kColors.end(), color) != kColors.end();
}

// Checks the input alone, without looking up whether the members exist. Each failure gives the
// same error, so callers cannot tell which rule was broken.
Status validate_group_shape(std::string_view name, const std::vector<std::string>& member_ids,
                            std::string_view host_id) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty() || char_count(trimmed) > 40) return invalid();
  if (member_ids.size() < 2 || member_ids.size() > 6) return invalid();
  // Holds views into the member ids, which outlive it.
  std::set<std::string_view> seen;
  for (const std::string& id : member_ids) {
    // Compared after trimming, so "a" and " a " are duplicates and the group is refused.
    const std::string_view member = trim(id);
    if (member.empty() || !seen.insert(member).second) return invalid();
  }
  // The host has to be one of the members, not an extra participant.
  if (!seen.contains(trim(host_id))) return invalid();
  return ok();
}

// Reads the config leniently: a missing or wrongly typed part becomes null or an empty array,
// never an error, and the result has the same five keys for any config.
bj::value build_group_summary(const bj::value& config) {
  const bj::object* agent = personal_agent_object(config);
  const bj::value* g = agent ? agent->if_contains("group") : nullptr;
  const bj::object* group = g ? g->if_object() : nullptr;
  // Gives null when there is no group object, so the lookups below need no check of their own.
  auto member = [&](std::string_view key) -> const bj::value* {
    return group ? group->if_contains(key) : nullptr;
  };
  auto array_or_empty = [&](std::string_view key) -> bj::value {
    const bj::value* v = member(key);
    return v && v->is_array() ? *v : bj::value(bj::array{});
  };
  auto string_or_null = [&](std::string_view key) -> bj::value {
    const bj::value* v = member(key);
    return v && v->is_string() ? *v : bj::value(nullptr);
  };
  bj::value mailbox = nullptr;
  if (const bj::value* outbox = member("outbox"); outbox && outbox->is_object()) {
    const bj::value* m = outbox->get_object().if_contains("mailboxInstanceId");
    // A blank mailbox id counts as none; any other is returned trimmed.
    if (m && m->is_string() && !is_blank(m->get_string())) {
      mailbox = std::string(trim(m->get_string()));
    }
  }
  return bj::object{{"hostRoleId", string_or_null("hostRoleId")},
                    {"lanes", array_or_empty("lanes")},
                    {"ledgerId", string_or_null("ledgerId")},
                    {"mailboxInstanceId", std::move(mailbox)},
                    {"memberRoleIds", array_or_empty("memberRoleIds")}};
}

Result<bj::value> create_assistant_group(const company::AssistantGroupCreateInput& input) {
  // Comes first, so that a refused write stops before any lookup or insert.
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.group_create"));
  std::vector<std::string> members;
  // The trimmed ids are the ones checked, looked up and stored from here on.
  for (const std::string& id : input.member_role_ids) members.emplace_back(trim(id));
  NUVRA_TRY(validate_group_shape(input.name, members, input.host_role_id));
  for (const std::string& id : members) {
    auto member = resolve_personal_agent_role(id);
    // A group cannot be a member of another group. A member that cannot be resolved gives the same
    // error, and the underlying one is not passed on.
    if (!member || personal_agent_purpose(member->role.config_json) == "group") {
      return fail("assistant_group_member_unavailable");
    }
  }
  // The default applies only when no color is given; an empty or unlisted one is refused instead
  // of replaced.
  std::string color = "violet";
  if (input.color) {
    color = std::string(trim(*input.color));
    if (!is_assistant_color(color)) return invalid();
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  auto project = company::get_active_project(c, trim(input.project_id));
  if (!project) return fail("assistant_group_project_unavailable");
  NUVRA_TRY_LET(company::OpcRoleTemplate tmpl, ensure_personal_assistant_role_template());
  // One random value serves both names: the role id takes its first 24 digits and the slug the
  // first 12, so the slug can be matched to its role by eye.
  const std::string hex = new_uuid_v4_hex();
  const std::string role_id = "assistant-group-" + hex.substr(0, 24);
  // Taken once, so the times in the config and those of the row are identical.
  const std::string now = now_rfc3339_millis();
  bj::array member_values;
  for (const std::string& id : members) member_values.emplace_back(id);
  // The member ids keep the order of the input. The summary builder above reads this same group
  // object, and since no lanes, ledger or outbox are set here, a new group shows them as empty or
  // null.
  const bj::object config{
      {"createdFrom", "assistant_group"},
      {"personalAgent",
       bj::object{{"appearance", bj::object{{"color", color}}},
                  {"group", bj::object{{"hostRoleId", std::string(trim(input.host_role_id))},
                                       {"memberRoleIds", std::move(member_values)}}},
                  {"lastSeenAt", now},
                  {"ownerRef", "user:" + ctx.owner_user_id},
                  {"projectId", project->id},
                  {"purpose", "group"}}},
      {"templateLinkedAt", now}};
  const std::string summary = "Group chat of the user's assistants in the project " + project->name;
  {
    // Seventeen columns from eleven values and three literals: ?7 fills both the summary and the
    // mission, ?10 both user columns and ?11 both times.
    auto s = c.prepare(
        "INSERT INTO company_roles (id, tenant_id, company_id, role_template_id, slug, title, "
        "summary, mission_md, operating_rules_md, success_metrics_md, headcount_mode, status, "
        "config_json, created_by, updated_by, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?7, ?8, '', 'single_agent', 'active', ?9, ?10, ?10, ?11, ?11)");
    const std::string slug = "group-" + hex.substr(0, 12);
    const std::string config_text = json::write(config);
    // Position i is bound to placeholder i + 1, so the order must follow the statement, and the
    // loop bound must change with the number of entries. These are views, so the strings behind
    // them have to live until the statement has run.
    const std::string_view binds[] = {
        role_id, ctx.tenant_id, project->company_id, tmpl.id,           slug, trim(input.name),
        summary, tmpl.rules_md, config_text,         ctx.owner_user_id, now};
    bool bound = static_cast<bool>(s);
    // Stops at the first bind that fails, and the insert is then not run.
    for (int i = 0; bound && i < 11; ++i) bound = static_cast<bool>(s->bind_text(i + 1, binds[i]));
    if (!bound || !s->run()) return fail("assistant_group_create_failed");
  }
  // The row is already stored when its scope is checked, so a refusal deletes it again. The
  // outcome of the delete is ignored, and the caller gets the scope error either way.
  if (Status scope = company::check_personal_agent_role_scope(c, project->id, role_id, kAssignment);
      !scope) {
    if (auto d = c.prepare("DELETE FROM company_roles WHERE id = ?1");
        d && d->bind_text(1, role_id)) {
      (void)d->run();
    }
    return fail(scope.error());
  }
  // The new group is returned by opening it like any other personal agent, so the answer comes
  // from that path and not from the values built here.
  return open_personal_agent(role_id);
}

}  // namespace nuvra::domain::personal_agents
