// Role drafts: save and adopt.
#include "domain/company/role_drafts.h"

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_slug.h"
#include "domain/company/default_company.h"
#include "domain/company/role_template_service.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace bj = boost::json;

namespace {

// Turns a role template into a stored draft, and a stored draft into a role of the default
// company. Saving resolves the template, builds the document from the template's detail and
// serializes it into a new row. Adoption reads that row back and picks its texts out by the same
// camelCase keys the record wrote. Generating, saving and adopting each open their own repository
// and record an audit event, so one save leaves two events. Document reads go through two lookup
// helpers that turn a missing key into an empty text or a null instead of an error.
std::string text_of(const bj::value& document, std::string_view key) {
  const bj::object* object = document.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

// Keeps whatever JSON type it finds, so a list such as the recommended workflows survives as an
// array. A document that is not an object and an absent key both give JSON null. The value is
// returned as a copy, independent of the document.
bj::value member_or_null(const bj::value& document, std::string_view key) {
  const bj::object* object = document.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  return found ? *found : bj::value(nullptr);
}

}  // namespace

// Each document's keys in its record's order, the free values inside sorted, as the draft row
// stores them.
bj::value serialize_role_draft_content(const RoleDraftContent& content) {
  // The key order comes from the NUVRA_RECORD field list in the header, so reordering the fields
  // there changes the stored text.
  return to_ordered_json(content);
}
bj::value serialize_skill_draft_content(const SkillDraftContent& content) {
  return to_ordered_json(content);
}
bj::value serialize_workflow_draft_content(const WorkflowDraftContent& content) {
  // Here the free values are the input schema and the suggested nodes.
  return to_ordered_json(content);
}

Result<RoleDraftContent> generate_role_draft(std::string_view template_id) {
  NUVRA_TRY_LET(bj::value detail, load_role_template_detail(template_id, std::nullopt));
  // The detail names its rules "rulesMd", while the draft stores them as "operatingRulesMd". A key
  // that is missing or not a string arrives here as an empty text, which the fallbacks below then
  // treat like a blank section.
  RoleDraftContent draft{.template_id = text_of(detail, "id"),
                         .title = text_of(detail, "title"),
                         .summary = text_of(detail, "summary"),
                         .mission_md = text_of(detail, "missionMd"),
                         .operating_rules_md = text_of(detail, "rulesMd"),
                         .recommended_runtime = "openclaw",
                         .recommended_workflows = {}};
  // An imported template stores its sections empty: its summary and tagline stand in for them.
  if (trim(draft.mission_md).empty()) draft.mission_md = std::string(trim(draft.summary));
  // Only a blank section is replaced, and its substitute is trimmed; text that is present stays
  // exactly as written. If the tagline is blank too, the rules end up empty.
  if (trim(draft.operating_rules_md).empty()) {
    draft.operating_rules_md = std::string(trim(text_of(detail, "tagline")));
  }
  // The only recommendation is the slug of the title: "Growth Lead" gives ["growth-lead"].
  draft.recommended_workflows.push_back(slugify_company_name(draft.title));
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // Recorded even when the caller never stores the draft, under the id as passed in. If recording
  // fails, the caller gets the error and no draft.
  NUVRA_TRY(record_company_audit_event(repository.context,
                                       {.event_type = "role_draft.created",
                                        .scope_kind = "role_template",
                                        .scope_id = std::string(template_id),
                                        .details = bj::object{{"templateId", template_id}}}));
  return draft;
}

Result<OpcDraft> save_role_draft(std::string_view template_id) {
  // Resolving comes first because the row must point at the resolved id, and an unknown template
  // has to fail before anything is inserted.
  NUVRA_TRY_LET(CompanyRepository resolving, open_company_repository());
  NUVRA_TRY_LET(ResolvedRoleTemplate resolved,
                resolve_role_template_for_use(resolving, template_id));
  // The draft is built from the id as resolved: a padded id names the same template.
  NUVRA_TRY_LET(RoleDraftContent document, generate_role_draft(trim(template_id)));
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  // Existing drafts are not looked up, so saving the same template twice gives two rows. The row
  // carries the resolved id, while the document keeps the id found in the template detail.
  NUVRA_TRY_LET(OpcDraft draft, create_opc_draft(repository.connection,
                                                 {.tenant_id = context.tenant_id,
                                                  .template_id = resolved.id,
                                                  .draft_kind = "role",
                                                  .title = document.title,
                                                  .summary = document.summary,
                                                  .status = "draft",
                                                  .content = serialize_role_draft_content(document),
                                                  .created_by = context.owner_user_id,
                                                  .updated_by = context.owner_user_id}));
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "role_draft.saved",
                .scope_kind = "opc_draft",
                .scope_id = draft.id,
                .details = bj::object{{"templateId", resolved.id}, {"draftId", draft.id}}}));
  return draft;
}

Result<CompanyRole> adopt_role_draft(std::string_view draft_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  storage::Connection& connection = repository.connection;
  const LocalTenantContext& context = repository.context;
  // The company is settled before the draft is read, so a call that is refused further down has
  // still passed through this step.
  NUVRA_TRY_LET(Company company,
                ensure_default_company(connection, context.tenant_id, context.owner_user_id));
  NUVRA_TRY_LET(OpcDraft draft, get_opc_draft(connection, draft_id));
  // Other kinds keep different documents: a skill draft has "contentMarkdown" but no "missionMd",
  // so a role made from it would have empty texts.
  if (draft.draft_kind != "role") return fail("只有 role draft 可以采纳为 company role");
  // The template is needed again at adoption because the draft document has no field for success
  // metrics. They come from the template as it stands now, not as it was when the draft was saved.
  NUVRA_TRY_LET(ResolvedRoleTemplate resolved,
                resolve_role_template_for_use(repository, draft.template_id));
  const bj::value& document = draft.content_json;
  // Slug and title come from the draft row, not from the title inside its document.
  const std::string slug = slugify_company_name(draft.title);

  // Declared outside the block because the audit event and the return value need it after the
  // transaction has ended.
  CompanyRole role;
  {
    // Two adoptions of similar names at once must not both pass the slug check.
    NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(connection));
    // BEGIN IMMEDIATE takes the write lock before this check reads, so no other writer can add a
    // role between the check and the insert. A refusal returns before the commit, and no role is
    // kept.
    NUVRA_TRY(check_role_name_free(repository, slug, draft.title, company.id));
    NUVRA_TRY_ASSIGN(
        role,
        create_company_role(
            connection,
            NewCompanyRole{
                .tenant_id = context.tenant_id,
                .company_id = company.id,
                .reports_to_role_id = std::nullopt,
                .role_template_id = resolved.id,
                .source_draft_id = draft.id,
                .slug = slug,
                .title = draft.title,
                .summary = draft.summary,
                .mission_md = text_of(document, "missionMd"),
                .operating_rules_md = text_of(document, "operatingRulesMd"),
                .success_metrics_md = resolved.success_metrics_md,
                .headcount_mode = "single_agent",
                .status = "draft",
                .config_json =
                    bj::object{
                        {"adoptedFromDraftId", draft.id},
                        {"recommendedRuntime", member_or_null(document, "recommendedRuntime")},
                        {"recommendedWorkflows", member_or_null(document, "recommendedWorkflows")}},
                .created_by = context.owner_user_id,
                .updated_by = context.owner_user_id}));
    // From here the role is visible to others. The audit event follows the commit, so it names a
    // role that is really stored.
    NUVRA_TRY(tx.commit());
  }
  NUVRA_TRY(record_company_audit_event(context, {.event_type = "company_role.created",
                                                 .scope_kind = "company_role",
                                                 .scope_id = role.id,
                                                 .company_id = company.id,
                                                 .details = bj::object{{"companyId", company.id},
                                                                       {"templateId", resolved.id},
                                                                       {"draftId", draft.id}}}));
  return role;
}

}  // namespace nuvra::domain::company
