// Company role creation and changes.
#include "domain/company/company_role_service.h"

#include <map>
#include <vector>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_slug.h"
#include "domain/company/role_template_service.h"
#include "domain/company/project_service.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

// Upper bound on the walk up the chain of superiors. The walk looks roles up in a list of at most
// 500, so a chain that ends does so well before this; only a loop already in the stored data, not
// passing through the role being changed, can reach it.
constexpr std::size_t kMaxReportingAncestors = 1025;

// Both bounds are inclusive and count characters, not bytes: within(title, 1, 80) accepts 80
// Chinese characters and refuses 81. It does not trim, so callers pass text that is already
// trimmed.
bool within(std::string_view text, std::size_t least, std::size_t most) {
  const std::size_t n = char_count(text);
  return n >= least && n <= most;
}

// Takes the scope and the company from the role as the store returned it, not from the caller's
// input. Callers run it after their change has succeeded, so a refused change leaves no event.
Status record_role_event(const LocalTenantContext& context, const CompanyRole& role,
                         std::string event_type, bj::object details) {
  return record_company_audit_event(context, {.event_type = std::move(event_type),
                                              .scope_kind = "company_role",
                                              .scope_id = role.id,
                                              .company_id = role.company_id,
                                              .details = std::move(details)});
}

// The tenant's roles that are not archived, most recently updated first, whatever company.
Result<std::vector<CompanyRole>> live_tenant_roles(CompanyRepository& repository,
                                                   std::uint32_t limit) {
  return list_company_roles(repository.connection, repository.context.tenant_id,
                            CompanyRoleListQuery{.limit = limit});
}

// An absent or blank id is a success holding no template, which callers take as "none wanted". An
// id that is given but cannot be resolved is an error, so a mistyped template never passes as no
// template.
Result<std::optional<ResolvedRoleTemplate>> template_of(
    CompanyRepository& repository, const std::optional<std::string>& template_id) {
  std::optional<std::string> id = trimmed_non_blank_owned(template_id);
  if (!id) return std::optional<ResolvedRoleTemplate>();
  NUVRA_TRY_LET(ResolvedRoleTemplate resolved, resolve_role_template_for_use(repository, *id));
  return std::optional<ResolvedRoleTemplate>(std::move(resolved));
}

}  // namespace

Result<ResolvedRoleTemplate> resolve_role_template_for_use(CompanyRepository& repository,
                                                           std::string_view requested_id) {
  const std::string_view template_id = trim(requested_id);
  // An owned copy, because a built-in id is replaced below by the id of its local copy, and that
  // is the id the query must look for.
  std::string local_id(template_id);
  if (template_id.starts_with(kBuiltinTemplatePrefix)) {
    // A built-in template is used through its local copy.
    NUVRA_TRY_LET(OpcRoleTemplate copy, copy_builtin_role_template_record(template_id, {}));
    local_id = copy.id;
  }
  // The lambda gathers the failures of preparing, binding and stepping, so that all of them get
  // the same prefix in one place. The tenant is part of the condition, so an id of another
  // tenant's template finds no row.
  auto read = [&]() -> Result<ResolvedRoleTemplate> {
    NUVRA_TRY_LET(auto s, repository.connection.prepare(
                              "SELECT id, summary, mission_md, rules_md, success_metrics_md FROM "
                              "role_templates WHERE id = ?1 AND tenant_id = ?2"));
    NUVRA_TRY(s.bind_text(1, local_id));
    NUVRA_TRY(s.bind_text(2, repository.context.tenant_id));
    NUVRA_TRY(storage::step_to_row(s));
    return ResolvedRoleTemplate{s.column_text(0), s.column_text(1), s.column_text(2),
                                s.column_text(3), s.column_text(4)};
  };
  auto resolved = read();
  if (!resolved) return fail("Failed to read template details: {}", resolved.error());
  return resolved;
}

// Compares slugs, not titles, so two different titles that reduce to the same slug clash; the
// title only fills in the message. The answer holds only as long as nobody else can insert, so a
// caller that goes on to create the role must already hold the write transaction.
Status check_role_name_free(CompanyRepository& repository, std::string_view slug,
                            std::string_view title, const std::optional<std::string>& company_id) {
  // Held for the personal assistant even before it is made: a role taking it first would stop
  // the assistant from ever being made in the default company.
  if (slug == kPersonalAssistantRoleSlug) {
    return fail("该组织下已存在名称相近的角色「{}」，请使用不同的名称", title);
  }
  NUVRA_TRY_LET(std::vector<CompanyRole> roles,
                list_company_roles(repository.connection, repository.context.tenant_id,
                                   CompanyRoleListQuery{.company_id = company_id, .limit = 500}));
  for (const CompanyRole& role : roles) {
    if (role.slug == slug) {
      return fail("该组织下已存在名称相近的角色「{}」，请使用不同的名称", title);
    }
  }
  return ok();
}

// The company, title, template and summary are settled first, and the write lock is held only for
// the name check and the insert.
Result<CompanyRole> create_company_role_in_center(const OpcCompanyRoleCreateInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(std::vector<Company> companies,
                list_active_companies(repository.connection, context.tenant_id));
  bool known = false;
  // Looking the id up in the tenant's list of active companies refuses an id that is not on it
  // with one and the same message.
  for (const Company& c : companies) known = known || c.id == input.company_id;
  if (!known) return fail("组织不存在");
  const std::string title(trim(input.title));
  if (!within(title, 1, 80)) return fail("角色名称需为 1-80 字");
  // Resolved before the transaction starts, because a built-in template has its local copy made or
  // refreshed by a call that is not given this connection. SQLite allows one writer at a time, so
  // a write from another connection would be blocked by a lock held here.
  NUVRA_TRY_LET(std::optional<ResolvedRoleTemplate> tmpl,
                template_of(repository, input.role_template_id));
  // The caller's summary wins, then the template's, then a placeholder text. A summary of spaces
  // counts as not given. The limit below applies to whichever was chosen, so a template summary of
  // 241 characters is refused too.
  std::string summary = trimmed_non_blank_owned(input.summary)
                            .value_or(tmpl ? tmpl->summary : std::string("待补充角色职责摘要"));
  if (char_count(summary) > 240) return fail("角色摘要需为 1-240 字");
  const std::string slug = slugify_company_name(title);

  // Has to come before the name check: BEGIN IMMEDIATE takes the write lock at once, while a check
  // made earlier could be outdated by another process before the insert.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(repository.connection));
  // No company is passed, so the slug must be free across the tenant's companies and not just in
  // the one that gets the role.
  NUVRA_TRY(check_role_name_free(repository, slug, title));
  NewCompanyRole row;
  row.tenant_id = context.tenant_id;
  row.company_id = input.company_id;
  if (tmpl) row.role_template_id = tmpl->id;
  row.slug = slug;
  row.title = title;
  row.summary = std::move(summary);
  // The texts are copied into the role's own columns next to the template id. Without a template
  // they keep the defaults of NewCompanyRole.
  if (tmpl) {
    row.mission_md = tmpl->mission_md;
    row.operating_rules_md = tmpl->rules_md;
    row.success_metrics_md = tmpl->success_metrics_md;
  }
  row.headcount_mode = "single_agent";
  row.status = "draft";
  row.config_json = bj::object{{"createdFrom", "role_center"}, {"templateLinkedAt", now_rfc3339()}};
  row.created_by = row.updated_by = context.owner_user_id;
  NUVRA_TRY_LET(CompanyRole role, create_company_role(repository.connection, row));
  // Committed before the audit event is recorded, so the event describes a role that is really
  // stored.
  NUVRA_TRY(tx.commit());
  NUVRA_TRY(record_role_event(context, role, "company_role.created",
                              {{"companyId", input.company_id},
                               {"templateId", text_or_null(role.role_template_id)}}));
  return role;
}

// Replaces all five texts at once, so the caller must send the unchanged ones too. Title and
// summary are required, while a blank mission, rules or metrics text is accepted and stored as
// empty.
Result<CompanyRole> update_company_role_content(const OpcCompanyRoleContentUpdateInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const std::string title(trim(input.title));
  const std::string summary(trim(input.summary));
  const std::string mission(trim(input.mission_md));
  const std::string rules(trim(input.operating_rules_md));
  const std::string metrics(trim(input.success_metrics_md));
  // Lengths are checked after trimming, so surrounding spaces neither use up the limit nor satisfy
  // the minimum.
  if (!within(title, 1, 80)) return fail("角色名称需为 1-80 字");
  if (!within(summary, 1, 240)) return fail("角色摘要需为 1-240 字");
  if (char_count(mission) > 5000) return fail("角色使命内容过长");
  if (char_count(rules) > 5000) return fail("角色规则内容过长");
  if (char_count(metrics) > 5000) return fail("角色 KPI 内容过长");
  // Not a recursion: the arguments select the store's function of the same name, which takes a
  // connection and the separate texts.
  NUVRA_TRY_LET(CompanyRole role, update_company_role_content(
                                      repository.connection, input.id, title, summary, mission,
                                      rules, metrics, repository.context.owner_user_id));
  NUVRA_TRY(record_role_event(repository.context, role, "company_role.content_updated",
                              {{"companyRoleId", role.id}}));
  return role;
}

// Relinks the role to a template, or unlinks it when the id is absent or blank. Unlinking leaves
// the texts as they are.
Result<CompanyRole> change_company_role_template(const OpcCompanyRoleTemplateUpdateInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const std::string& actor = repository.context.owner_user_id;
  // Read before the template is resolved, so that an unknown role fails before a built-in template
  // is copied for nothing. Its texts also decide below what needs filling.
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, input.id));
  NUVRA_TRY_LET(std::optional<ResolvedRoleTemplate> tmpl,
                template_of(repository, input.role_template_id));
  NUVRA_TRY_LET(
      CompanyRole changed,
      set_company_role_template(repository.connection, role.id,
                                tmpl ? std::optional<std::string>(tmpl->id) : std::nullopt, actor));
  // Only blank texts are taken from the template. A role with its own summary and an empty mission
  // keeps the summary and receives the template's mission. When nothing is blank the second write
  // is skipped.
  if (tmpl && (is_blank(role.summary) || is_blank(role.mission_md) ||
               is_blank(role.operating_rules_md) || is_blank(role.success_metrics_md))) {
    auto own_or = [](const std::string& own, const std::string& fallback) {
      return is_blank(own) ? fallback : own;
    };
    // Assigned back to changed, so that the event and the answer carry the row as it stands after
    // the second write.
    NUVRA_TRY_ASSIGN(
        changed, update_company_role_content(
                     repository.connection, role.id, role.title,
                     own_or(role.summary, tmpl->summary), own_or(role.mission_md, tmpl->mission_md),
                     own_or(role.operating_rules_md, tmpl->rules_md),
                     own_or(role.success_metrics_md, tmpl->success_metrics_md), actor));
  }
  NUVRA_TRY(record_role_event(repository.context, changed, "company_role.template_changed",
                              {{"companyRoleId", changed.id},
                               {"roleTemplateId", text_or_null(changed.role_template_id)}}));
  return changed;
}

// The status is validated before the repository is opened, so an unknown one costs no database
// work.
Result<CompanyRole> change_company_role_status(std::string_view role_id, std::string_view status) {
  NUVRA_TRY(validate_governance_status(status));
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, role_id));
  NUVRA_TRY_LET(CompanyRole changed, set_company_role_status(repository.connection, role.id, status,
                                                             repository.context.owner_user_id));
  // Archiving also clears the superior of the roles that report to this one, so that they do not
  // go on pointing at an archived role. Other statuses leave the reporting lines alone.
  if (status == "archived") {
    NUVRA_TRY_LET(std::vector<CompanyRole> roles,
                  live_tenant_roles(repository, 1000));
    for (const CompanyRole& report : roles) {
      // An absent superior never equals an id, so roles without one are skipped here too.
      if (report.reports_to_role_id != changed.id) continue;
      // Goes through the public operation with no superior, so each detached role gets its own
      // reporting event, recorded before the status event of the archived role.
      NUVRA_TRY(update_company_role_reporting(
          OpcCompanyRoleReportingUpdateInput{.id = report.id, .reports_to_role_id = {}}));
    }
  }
  NUVRA_TRY(record_role_event(repository.context, changed, "company_role.status_changed",
                              {{"companyRoleId", changed.id}, {"status", changed.status}}));
  return changed;
}

Result<CompanyRole> update_company_role_reporting(const OpcCompanyRoleReportingUpdateInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, input.id));
  // Called only for its failure: the role's company must still be one the tenant can use.
  NUVRA_TRY(get_tenant_company(repository, role.company_id));
  // A blank id means no superior. The checks on the superior are then skipped and the stored link
  // is cleared.
  const std::optional<std::string> superior = trimmed_non_blank_owned(input.reports_to_role_id);
  if (superior && *superior == role.id) return fail("角色不能汇报给自己");
  // The whole tenant is searched, so a superior of another company is named as such.
  NUVRA_TRY_LET(std::vector<CompanyRole> roles,
                list_company_roles(repository.connection, repository.context.tenant_id,
                                   CompanyRoleListQuery{.limit = 500}));
  // The index points into roles, so that vector must stay alive and unchanged while the index is
  // in use.
  std::map<std::string, const CompanyRole*, std::less<>> index;
  for (const CompanyRole& r : roles) index.emplace(r.id, &r);
  if (superior) {
    auto found = index.find(*superior);
    if (found == index.end()) return fail("上级角色不存在");
    if (found->second->company_id != role.company_id) return fail("上级角色必须属于同一个组织");
    // Starts one step above the superior, as the superior itself was already compared with the
    // role. If B reports to A and A is now to report to B, the walk starts at A, finds the role
    // itself and refuses the loop.
    std::optional<std::string> next = found->second->reports_to_role_id;
    for (std::size_t visited = 0; next;) {
      auto ancestor = index.find(*next);
      // An ancestor outside the loaded list ends the walk as if the chain stopped there, and the
      // change goes ahead.
      if (ancestor == index.end()) break;
      if (ancestor->second->id == role.id) return fail("汇报关系会形成循环");
      if (++visited >= kMaxReportingAncestors) return fail("汇报关系链异常");
      next = ancestor->second->reports_to_role_id;
    }
  }
  NUVRA_TRY_LET(CompanyRole changed,
                set_company_role_reporting(repository.connection, role.id, superior,
                                           repository.context.owner_user_id));
  NUVRA_TRY(
      record_role_event(repository.context, changed, "company_role.reporting_updated",
                        {{"companyRoleId", changed.id},
                         {"reportsToRoleId", text_or_null(changed.reports_to_role_id)}}));
  return changed;
}

}  // namespace nuvra::domain::company
