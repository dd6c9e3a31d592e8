// Personal agent role resolution and the personal assistant's provisioning.
#include "domain/personal_agents/personal_agent_roles.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/company/builtin_templates.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_roles.h"
#include "domain/company/default_company.h"
#include "domain/company/default_workspace.h"
#include "domain/company/local_tenant.h"
#include "domain/company/role_template_service.h"
#include "domain/company/role_templates.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;
using company::CompanyRole;
using company::Project;

namespace {

// Finds the role and project behind a personal agent and, when no role is named, creates the
// tenant's personal assistant on first use. Callers enter through resolve_personal_agent_role: a
// missing or blank id leads to the template and then to provisioning, while a given id must belong
// to a role with a known purpose and a text projectId. Both ways pass the company's scope check
// before a PersonalAgentScope is returned. Provisioning counts, creates and links inside one
// immediate transaction, so two openings at the same time can't both find no assistant and each
// create one.
std::unexpected<Error> unavailable() { return fail(std::string(kScopeUnavailable)); }

// The sole owner of the local workspace: "personal_scope_local_bound_role_required" unless the
// local tenant has exactly one user and that user is its owner.
Status check_sole_owner(storage::Connection& c, std::string_view tenant_id,
                        std::string_view user_id) {
  // The inner count covers the tenant's users whatever their role. With an owner and one more user
  // it is 2, no row matches, the outer count is 0 and the column reads 0.
  auto st = c.prepare(
      "SELECT COUNT(*) = 1 FROM users u JOIN tenants t ON t.id = u.tenant_id WHERE t.id = ?1 AND "
      "u.id = ?2 AND t.slug = 'local-default' AND t.mode = 'local_single_user' AND u.role_kind = "
      "'owner' AND (SELECT COUNT(*) FROM users WHERE tenant_id = t.id) = 1");
  if (!st || !st->bind_text(1, tenant_id) || !st->bind_text(2, user_id)) {
    return fail("personal_scope_lookup_failed");
  }
  auto step = st->step();
  // A COUNT query returns a row even when nothing matches, so getting none is a failed lookup and
  // not a missing owner.
  if (!step || *step != storage::StepResult::kRow) return fail("personal_scope_lookup_failed");
  if (st->column_int64(0) != 1) return fail(std::string(company::kPersonalScopeRequired));
  return ok();
}

struct AssistantRow {
  std::string id;
};

// Archived roles are included, since there is no condition on status, so an archived second
// assistant still counts as a duplicate. json_valid is there because json_extract raises an error
// on malformed JSON.
Result<std::vector<AssistantRow>> tenant_assistants(storage::Connection& c,
                                                    std::string_view tenant_id) {
  auto st = c.prepare(
      "SELECT id FROM company_roles WHERE tenant_id = ?1 AND json_valid(config_json) AND "
      "json_extract(config_json, '$.personalAgent.purpose') = 'personal_assistant' ORDER BY "
      "created_at, id");
  if (!st || !st->bind_text(1, tenant_id)) return fail("personal_scope_lookup_failed");
  std::vector<AssistantRow> out;
  for (;;) {
    auto step = st->step();
    // An error halfway drops the rows read so far. A short list could pass for "none yet" and lead
    // to a second assistant.
    if (!step) return fail("personal_scope_lookup_failed");
    if (*step != storage::StepResult::kRow) break;
    out.push_back({st->column_text(0)});
  }
  return out;
}

// Runs one statement and reports any failure under the caller's error code. An empty optional is
// bound as NULL. The number of changed rows is not looked at, so an UPDATE that matches nothing
// counts as success, which the title replacement in provisioning relies on.
Status run(storage::Connection& c, std::string_view sql,
           std::initializer_list<std::optional<std::string_view>> binds, std::string_view error) {
  auto st = c.prepare(sql);
  if (!st) return fail(std::string(error));
  // SQLite numbers its parameters from 1, so the first value in the list fills ?1.
  int i = 1;
  for (const auto& b : binds) {
    if (!(b ? st->bind_text(i, *b) : st->bind_null(i))) return fail(std::string(error));
    ++i;
  }
  if (!st->run()) return fail(std::string(error));
  return ok();
}

Status create_assistant(storage::Connection& c, const company::LocalTenantContext& ctx,
                        std::string_view company_id, const company::OpcRoleTemplate& tmpl) {
  // The ids are derived, not random: the same tenant and owner give the same ones each time. A
  // role id is the 14 characters of "personal-role-" plus 24 from the digest, 38 in all.
  const std::string digest = sha256_hex_of_bytes(ctx.tenant_id + ":" + ctx.owner_user_id);
  const std::string project_id = "personal-project-" + digest.substr(0, 24);
  const std::string slug = "nuvra-personal-" + digest.substr(0, 12);
  const std::string role_id = "personal-role-" + digest.substr(0, 24);
  const std::string now = now_rfc3339();
  const std::string root = company::default_project_workspace_dir(slug).string();
  constexpr std::string_view kCreate = "personal_scope_create_failed";
  // The project comes first because the role's config below refers to it. Its owner_role_id starts
  // as NULL, as the role doesn't exist yet.
  NUVRA_TRY(run(c,
                "INSERT INTO projects (id, tenant_id, company_id, owner_role_id, workspace_root, "
                "workspace_mode, slug, name, summary, status, created_by, updated_by, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, NULL, ?4, 'managed', ?5, 'Nuvra Personal', '', "
                "'active', ?6, ?6, ?7, ?7)",
                {project_id, ctx.tenant_id, company_id, root, slug, ctx.owner_user_id, now},
                kCreate));
  // The projectId stored here is the link from role to project. Without it neither provisioning
  // nor resolving by id accepts the role.
  bj::object config{{"createdFrom", "personal_agent"},
                    {"personalAgent", bj::object{{"ownerRef", "user:" + ctx.owner_user_id},
                                                 {"projectId", project_id},
                                                 {"purpose", "personal_assistant"}}},
                    {"templateLinkedAt", now}};
  // Values are bound by their place in the list, not by where they appear in the SQL. The slug is
  // the twelfth value and so ?12, although its column comes before ?5. A new value belongs at the
  // end, or the numbers after it must shift.
  return run(c,
             "INSERT INTO company_roles (id, tenant_id, company_id, role_template_id, slug, title, "
             "summary, mission_md, operating_rules_md, success_metrics_md, headcount_mode, "
             "status, config_json, created_by, updated_by, created_at, updated_at) VALUES (?1, "
             "?2, ?3, ?4, ?12, 'Personal Assistant', ?5, ?6, ?7, ?8, "
             "'single_agent', 'active', ?9, ?10, ?10, ?11, ?11)",
             {role_id, ctx.tenant_id, company_id, tmpl.id, tmpl.summary, tmpl.mission_md,
              tmpl.rules_md, tmpl.success_metrics_md, json::write(config), ctx.owner_user_id, now,
              company::kPersonalAssistantRoleSlug},
             kCreate);
}

// Links a role that has no template, or only blank texts, to the template; blank texts only.
Status link_to_template(storage::Connection& c, const CompanyRole& role,
                        const company::OpcRoleTemplate& tmpl) {
  constexpr std::string_view kUpdate = "personal_scope_update_failed";
  const bool all_blank = is_blank(role.summary) && is_blank(role.mission_md) &&
                         is_blank(role.operating_rules_md) && is_blank(role.success_metrics_md);
  // A linked role with any text left is not touched, so a field the user cleared stays empty. A
  // linked role with all four texts blank is filled again, and one without a template gets the
  // link while its own texts stay.
  if (role.role_template_id && !all_blank) return ok();
  // The result is a copy, not a reference. It lives until the end of the full call to run below,
  // long enough for the views that run binds.
  auto pick = [](const std::string& current, const std::string& from) {
    return is_blank(current) ? from : current;
  };
  // The link is bookkeeping, not an edit of the role: updated_at stays.
  const std::string now = now_rfc3339();
  // The inner json_set adds the link time and the outer json_remove drops the seed version.
  // Removing a key that isn't there changes nothing.
  return run(c,
             "UPDATE company_roles SET role_template_id = ?2, summary = ?3, mission_md = ?4, "
             "operating_rules_md = ?5, success_metrics_md = ?6, config_json = "
             "json_remove(json_set(config_json, '$.templateLinkedAt', ?7), "
             "'$.personalAgent.promptSeedVersion') WHERE id = ?1",
             {role.id, tmpl.id, pick(role.summary, tmpl.summary),
              pick(role.mission_md, tmpl.mission_md), pick(role.operating_rules_md, tmpl.rules_md),
              pick(role.success_metrics_md, tmpl.success_metrics_md), now},
             kUpdate);
}

}  // namespace

// Reuses the tenant's own copy of the built-in template when one refers to it, and makes a copy
// otherwise, so repeated openings don't pile up copies.
Result<company::OpcRoleTemplate> ensure_personal_assistant_role_template() {
  const std::string builtin_id =
      company::builtin_template_id(kPersonalAssistantTemplatePack, kPersonalAssistantTemplatePath);
  {
    // This connection lives only inside the block. It is gone before the copying call below, which
    // is not given one.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
    NUVRA_TRY_LET(std::vector<company::RoleTemplateSummary> copies,
                  company::list_role_templates(
                      c, company::RoleTemplateListFilter{.tenant_id = ctx.tenant_id,
                                                         .status = std::nullopt,
                                                         .source_kind = "builtin_copy",
                                                         .limit = 500}));
    for (const company::RoleTemplateSummary& copy : copies) {
      if (copy.source_ref == builtin_id) return company::load_role_template_row(c, copy.id);
    }
  }
  return company::copy_builtin_role_template_record(builtin_id, std::nullopt);
}

Result<PersonalAgentScope> provision_personal_assistant(const company::OpcRoleTemplate& tmpl) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  // Ownership is checked before the default company or anything else for the assistant is created.
  NUVRA_TRY(check_sole_owner(c, ctx.tenant_id, ctx.owner_user_id));
  NUVRA_TRY_LET(company::Company company,
                company::ensure_default_company(c, ctx.tenant_id, ctx.owner_user_id));
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // add an assistant between the count and the insert.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("personal_scope_unavailable");
  NUVRA_TRY_LET(std::vector<AssistantRow> rows, tenant_assistants(c, ctx.tenant_id));
  // With several candidates none is picked, since the choice would decide whose project and texts
  // are used.
  if (rows.size() > 1) return fail("personal_agent_scope_ambiguous");
  if (rows.empty()) {
    NUVRA_TRY(create_assistant(c, ctx, company.id, tmpl));
    // The new role is found through the same query as an existing one. That proves later openings
    // will find it too, and gives both cases one path from here on.
    NUVRA_TRY_ASSIGN(rows, tenant_assistants(c, ctx.tenant_id));
    if (rows.size() != 1) return fail("personal_scope_create_failed");
  }
  auto role = company::get_company_role(c, rows.front().id);
  if (!role) return fail("personal_scope_unavailable");
  const std::string project_id = personal_agent_text(role->config_json, "projectId");
  const bj::object* agent = personal_agent_object(role->config_json);
  const bj::value* pid = agent ? agent->if_contains("projectId") : nullptr;
  // personal_agent_text returns an empty string both for a missing projectId and for one that
  // isn't text, so the member itself is looked at to reject those cases.
  if (!pid || !pid->is_string()) return fail("personal_scope_unavailable");
  // The scope is checked before the two updates below, so a role that fails it is left as it was.
  NUVRA_TRY(company::check_personal_agent_role_scope(c, project_id, role->id, kWorkPack));
  NUVRA_TRY(link_to_template(c, *role, tmpl));
  // The earlier default title gives way to the current one; any other title is the user's.
  NUVRA_TRY(run(c,
                "UPDATE company_roles SET title = 'Personal Assistant' WHERE id = ?1 AND title = "
                "'Nuvra Bot'",
                {role->id}, "personal_scope_update_failed"));
  // Both records are read after the updates, so the returned role has the new title, template link
  // and texts. The role loaded earlier predates them.
  auto project = company::get_active_project(c, project_id);
  auto linked = company::get_company_role(c, role->id);
  if (!project || !linked) return fail("personal_scope_unavailable");
  // The commit comes after the reads, so a scope is returned only once its changes are stored.
  if (!tx->commit()) return fail("personal_scope_create_failed");
  return PersonalAgentScope{std::move(*project), std::move(*linked)};
}

Result<PersonalAgentScope> ensure_default_personal_assistant() {
  // The template is prepared first because provisioning opens its own connection and holds the
  // write lock while it works.
  NUVRA_TRY_LET(company::OpcRoleTemplate tmpl, ensure_personal_assistant_role_template());
  return provision_personal_assistant(tmpl);
}

Result<PersonalAgentScope> resolve_personal_agent_role(const std::optional<std::string>& role_id) {
  // An id of spaces counts as no id and opens the default assistant.
  if (!role_id || is_blank(*role_id)) return ensure_default_personal_assistant();
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto role = company::get_company_role(c, trim(*role_id));
  if (!role || personal_agent_purpose(role->config_json).empty()) return unavailable();
  const bj::object* agent = personal_agent_object(role->config_json);
  // No null check is needed on agent: a purpose that isn't empty can only have been read from that
  // object.
  const bj::value* pid = agent->if_contains("projectId");
  if (!pid || !pid->is_string()) return unavailable();
  const std::string project_id(pid->get_string());
  // The scope is checked with kAssignment here, whereas provisioning uses kWorkPack.
  NUVRA_TRY(company::check_personal_agent_role_scope(c, project_id, role->id, kAssignment));
  auto project = company::get_active_project(c, project_id);
  if (!project) return unavailable();
  return PersonalAgentScope{std::move(*project), std::move(*role)};
}

// Membership has to be recorded on both sides: the resident names the team in teamRoleId, and the
// team lists the resident in memberRoleIds. If resident "r1" names "g1" but "g1" lists only "r2",
// the result is empty.
std::optional<std::string> resident_team_role_id(storage::Connection& c, const CompanyRole& role) {
  if (personal_agent_purpose(role.config_json) != "resident") return std::nullopt;
  const std::string team = personal_agent_text(role.config_json, "teamRoleId");
  if (team.empty()) return std::nullopt;
  auto group = company::get_company_role(c, team);
  // A failed lookup and an inactive team both give no value instead of an error, so opening the
  // resident still works and just shows no team.
  if (!group || group->status != "active") return std::nullopt;
  const bj::object* agent = personal_agent_object(group->config_json);
  const bj::value* g = agent ? agent->if_contains("group") : nullptr;
  const bj::object* go = g ? g->if_object() : nullptr;
  const bj::value* members = go ? go->if_contains("memberRoleIds") : nullptr;
  if (!members || !members->is_array()) return std::nullopt;
  const bj::array& list = members->get_array();
  const bool listed = std::any_of(list.begin(), list.end(), [&](const bj::value& m) {
    // Entries that aren't text are passed over and don't spoil the rest of the list.
    return m.is_string() && m.get_string() == role.id;
  });
  return listed ? std::optional<std::string>(team) : std::nullopt;
}

}  // namespace nuvra::domain::personal_agents
