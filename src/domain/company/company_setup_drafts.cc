// Company setup drafts: the store and the draft operations.
#include "domain/company/company_setup_drafts.h"

#include <array>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/live_rows.h"
#include "domain/company/manifest_publication.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/ordered_json.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace bj = boost::json;
using storage::Connection;

namespace {

// A draft is live while archived_at is NULL. Both indexes lead with tenant_id and end with
// updated_at DESC because the list query filters by tenant, optionally by status or source
// company, and returns the newest first. updated_at is text, so that order is a text comparison of
// the timestamps. source_company_id may be NULL, the other references may not.
constexpr std::string_view kSetupDrafts = R"sql(
CREATE TABLE IF NOT EXISTS company_setup_drafts (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  source_company_id TEXT REFERENCES companies(id),
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  reference_summary_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL REFERENCES users(id),
  updated_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_company_setup_drafts_tenant_status
  ON company_setup_drafts(tenant_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_company_setup_drafts_source_company
  ON company_setup_drafts(tenant_id, source_company_id, updated_at DESC);
)sql";

constexpr std::array<storage::Migration, 1> kMigrations = {{
    {110, "0011_company_setup_drafts", kSetupDrafts, nullptr},
}};

// The payload, read leniently as the other JSON columns are; its text is kept beside it when it
// names a key twice. It is written in its own order, so that its snapshots keep their records'.
storage::ColumnSpec<CompanySetupDraft> payload_column() {
  // Only the column name is taken from this spec; the reader and the writer are both replaced
  // below.
  const storage::ColumnSpec<CompanySetupDraft> lenient =
      storage::json_or_empty_object<&CompanySetupDraft::payload_json>("payload_json");
  return {
      lenient.name,
      [](const storage::Statement& s, int i, std::string_view n, CompanySetupDraft& row) -> Status {
        NUVRA_TRY_ASSIGN(row.payload_json, storage::row_detail::read_json_or_empty_object(s, i, n));
        // Cleared before the check, so that a row object read into twice does not keep the text of
        // an earlier payload.
        row.payload_text.reset();
        // The raw text is fetched again because the parsed value cannot show the problem: from
        // {"a":1,"a":2} a parsed object holds a single "a".
        if (std::string text = s.column_text(i); json::names_a_key_twice(text)) {
          row.payload_text = std::move(text);
        }
        return ok();
      },
      [](storage::Statement& s, int i, const CompanySetupDraft& row) -> Status {
        // Only the parsed value is written. payload_text is derived on reading and plays no part
        // here.
        return s.bind_text(i, to_json_text(row.payload_json));
      }};
}

// A JSON column read leniently and written in the order its value was built or read.
template <auto Member>
storage::ColumnSpec<CompanySetupDraft> ordered_json_column(std::string_view name) {
  const storage::ColumnSpec<CompanySetupDraft> lenient =
      storage::json_or_empty_object<Member>(name);
  // Reading stays as the lenient spec has it; only the writer is replaced, so that the stored text
  // follows the member's own key order.
  return {lenient.name, lenient.read,
          [](storage::Statement& s, int i, const CompanySetupDraft& row) -> Status {
            return s.bind_text(i, to_json_text(row.*Member));
          }};
}

// The table is a function-local static, built once on the first call and shared by reads and
// inserts. The list query and the update spell out their own SQL, so a new column has to be added
// to the schema, the struct and this list, and to those statements too if they should return or
// change it.
const storage::RowTable<CompanySetupDraft>& draft_rows() {
  using R = CompanySetupDraft;
  using storage::column;
  static const storage::RowTable<R> table(
      "company_setup_drafts",
      {
          column<&R::id>("id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::source_company_id>("source_company_id"),
          column<&R::title>("title"),
          column<&R::summary>("summary"),
          column<&R::status>("status"),
          payload_column(),
          ordered_json_column<&R::reference_summary_json>("reference_summary_json"),
          column<&R::created_by>("created_by"),
          column<&R::updated_by>("updated_by"),
          column<&R::created_at>("created_at"),
          column<&R::updated_at>("updated_at"),
          column<&R::archived_at>("archived_at"),
      });
  return table;
}

// Each row goes through to_ordered_json, so a snapshot carries its record's key order into the
// payload. The array keeps the order of the rows, which matters because the single-item edits
// address an item by its index.
template <class T>
bj::array json_array_of(const std::vector<T>& rows) {
  bj::array out;
  for (const T& row : rows) out.push_back(to_ordered_json(row));
  return out;
}

// The array under `key`, or none when the payload is not an object or the key holds no array.
bj::array* array_at(bj::value& payload, std::string_view key) {
  bj::object* object = payload.if_object();
  bj::value* found = object ? object->if_contains(key) : nullptr;
  return found ? found->if_array() : nullptr;
}
// The read-only twin of the lookup above: validation goes through this one, while the edits need
// the mutable pointer to change items in place. The pointer is into the payload and lasts only as
// long as that value is not replaced.
const bj::array* array_at(const bj::value& payload, std::string_view key) {
  const bj::object* object = payload.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  return found ? found->if_array() : nullptr;
}

// An absent text becomes an explicit JSON null, so the key is still present in the object being
// built.
bj::value optional_json(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// Removes one leading "skill/", whose length is the 6: "skill/review" gives "review", and "review"
// comes back unchanged. The result is a view into the caller's text and must not outlive it.
std::string_view without_skill_prefix(std::string_view ref) {
  return ref.starts_with("skill/") ? ref.substr(6) : ref;
}

// A missing key and a value that is not a string both count as no match, so malformed items are
// passed over and do not raise an error.
bool is_text(const bj::object& object, std::string_view key, std::string_view value) {
  const bj::value* found = object.if_contains(key);
  return found && found->is_string() && found->get_string() == value;
}

// Stores an edited payload and brings its reference summary up to date, in two writes. Validation
// takes only a draft id and reads the stored row, so the new payload has to be in the table before
// it runs; validating first would judge the old references. The edits all end here, and the caller
// gets the draft as read back after the second write.
Result<CompanySetupDraft> refresh_setup_draft(Connection& connection,
                                              const CompanySetupDraft& draft,
                                              const bj::value& payload, std::string_view updated_by,
                                              const SetupCatalogueLoader& load) {
  // No missing groups are known for the new payload yet, so this interim summary is built without
  // them.
  NUVRA_TRY_LET(bj::object first, build_setup_reference_summary(payload, {}));
  NUVRA_TRY(update_company_setup_draft(connection, draft.id, payload, first, updated_by));
  NUVRA_TRY_LET(CompanySetupValidation validation, validate_company_setup_payload(draft.id, load));
  // The same payload again, now with the groups validation has just found. Only the summary
  // differs between the two writes.
  NUVRA_TRY_LET(bj::object second,
                build_setup_reference_summary(payload, validation.missing_ref_groups));
  return update_company_setup_draft(connection, draft.id, payload, second, updated_by);
}

}  // namespace

Status register_company_setup_draft_migrations() {
  return storage::register_app_migrations(kMigrations);
}

Result<CompanySetupDraft> get_company_setup_draft(Connection& connection, std::string_view id) {
  return read_live_row_by_id(connection, draft_rows(), id, "Failed to read company setup draft: ");
}

// Builds the SQL from the filters that are present and numbers the placeholders as it goes: ?1 is
// the tenant, then the filters, then the limit. With only a status given, status is ?2 and the
// limit ?3; with both filters, source company is ?2, status ?3 and the limit ?4. The two JSON
// columns are not selected, so a listing never parses payloads.
Result<std::vector<CompanySetupDraftSummary>> list_company_setup_drafts(
    Connection& connection, std::string_view tenant_id, const CompanySetupDraftListQuery& query) {
  std::string sql =
      "SELECT id, source_company_id, title, summary, status, updated_at FROM "
      "company_setup_drafts WHERE tenant_id = ?1 AND archived_at IS NULL";
  // Pointers into the query, which outlives this call. Their order is the order in which the
  // placeholders were numbered, and binding relies on it.
  std::vector<const std::string*> values;
  // A blank filter counts as no filter, so an empty text does not narrow the list to nothing.
  if (query.source_company_id && !is_blank(*query.source_company_id)) {
    values.push_back(&*query.source_company_id);
    // The value has already been pushed, so the first filter sees a size of 1 and takes ?2,
    // leaving ?1 to the tenant.
    sql += fmt::format(" AND source_company_id = ?{}", values.size() + 1);
  }
  if (query.status && !is_blank(*query.status)) {
    values.push_back(&*query.status);
    sql += fmt::format(" AND status = ?{}", values.size() + 1);
  }
  // One past the last filter: with no filters the size is 0 and the limit is ?2.
  sql += fmt::format(" ORDER BY updated_at DESC LIMIT ?{}", values.size() + 2);
  auto s = connection.prepare(sql);
  if (!s) return fail("Failed to prepare company setup draft query: {}", s.error());
  // Must follow the numbering above. After the loop n stands on the limit's placeholder, because
  // it started at 2 and moved once for each filter.
  auto bind = [&]() -> Status {
    NUVRA_TRY(s->bind_text(1, tenant_id));
    int n = 2;
    for (const std::string* value : values) NUVRA_TRY(s->bind_text(n++, *value));
    // No limit means 50 rows, and 0 is raised to 1; other values pass through as given.
    return s->bind_int64(n, query.limit ? std::max<std::uint32_t>(*query.limit, 1) : 50);
  };
  if (Status b = bind(); !b) return fail("Failed to query company setup draft: {}", b.error());
  return storage::collect_rows(
      *s,
      [](const storage::Statement& row) -> Result<CompanySetupDraftSummary> {
        storage::RowReader r(row);
        CompanySetupDraftSummary out;
        NUVRA_TRY_ASSIGN(out.id, r.text("id"));
        NUVRA_TRY_ASSIGN(out.source_company_id, r.optional_text("source_company_id"));
        NUVRA_TRY_ASSIGN(out.title, r.text("title"));
        NUVRA_TRY_ASSIGN(out.summary, r.text("summary"));
        NUVRA_TRY_ASSIGN(out.status, r.text("status"));
        NUVRA_TRY_ASSIGN(out.updated_at, r.text("updated_at"));
        return out;
      },
      "Failed to query company setup draft: ", "Failed to read company setup draft: ");
}

Result<CompanySetupDraft> insert_company_setup_draft(Connection& connection,
                                                     const NewCompanySetupDraft& input) {
  // Taken once, so that a new draft has equal created_at and updated_at.
  const std::string now = now_rfc3339();
  const CompanySetupDraft row{.id = new_uuid_v4(),
                              .tenant_id = input.tenant_id,
                              .source_company_id = input.source_company_id,
                              .title = input.title,
                              .summary = input.summary,
                              .status = input.status,
                              .payload_json = input.payload,
                              .reference_summary_json = input.reference_summary,
                              .created_by = input.created_by,
                              .updated_by = input.updated_by,
                              .created_at = now,
                              .updated_at = now,
                              .archived_at = std::nullopt};
  NUVRA_TRY(
      insert_live_row(connection, draft_rows(), row, "Failed to create company setup draft: "));
  // The draft is read back, not returned from the local row, so the caller gets what the column
  // readers make of the stored text, payload_text included.
  return get_company_setup_draft(connection, row.id);
}

// Replaces the payload and its summary together and stamps who changed them and when; title,
// summary and status stay as they were. An id that matches no row is no error for the UPDATE
// itself, so what the caller then gets is decided by the read at the end.
Result<CompanySetupDraft> update_company_setup_draft(Connection& connection, std::string_view id,
                                                     const bj::value& payload,
                                                     const bj::value& reference_summary,
                                                     std::string_view updated_by) {
  // The lambda is run at once. It gives the macros a Status to return early from, so that a
  // failure in preparing, binding or running gets its prefix in one place.
  Status updated = [&]() -> Status {
    NUVRA_TRY_LET(
        auto s, connection.prepare("UPDATE company_setup_drafts SET payload_json = ?2, "
                                   "reference_summary_json = ?3, updated_by = ?4, updated_at = ?5 "
                                   "WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    // Wrapped in OrderedJson, the type the struct holds, so an update writes keys in the value's
    // own order just as an insert does.
    NUVRA_TRY(s.bind_text(2, to_json_text(OrderedJson(payload))));
    NUVRA_TRY(s.bind_text(3, to_json_text(OrderedJson(reference_summary))));
    NUVRA_TRY(s.bind_text(4, updated_by));
    NUVRA_TRY(s.bind_text(5, now_rfc3339()));
    return s.run();
  }();
  if (!updated) return fail(updated.error().with_prefix("Failed to update company setup draft: "));
  return get_company_setup_draft(connection, id);
}

Result<std::vector<CompanySetupDraftSummary>> list_company_setup_drafts_for_local_tenant(
    const std::optional<CompanySetupDraftListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // An absent query becomes a default one: no filters and the default limit.
  return list_company_setup_drafts(repository.connection, repository.context.tenant_id,
                                   query.value_or(CompanySetupDraftListQuery{}));
}

Result<CompanySetupDraft> get_company_setup_draft_for_local_tenant(std::string_view id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  return get_company_setup_draft(repository.connection, id);
}

// Copies a company's records into a new draft. The snapshots are taken at this moment; later
// changes to the live records do not reach the draft, and edits to the draft touch only its own
// row.
Result<CompanySetupDraft> create_company_setup_draft(std::string_view company_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  Connection& connection = repository.connection;
  const LocalTenantContext& context = repository.context;
  // The company is sought among the tenant's active ones, so an id outside that list ends in the
  // same error as an unknown id. The pointer set below is into this vector, which must stay alive
  // and unchanged until the end.
  NUVRA_TRY_LET(std::vector<Company> companies,
                list_active_companies(connection, context.tenant_id));
  const Company* company = nullptr;
  for (const Company& c : companies) {
    if (c.id == company_id) company = &c;
  }
  if (company == nullptr) return fail("公司不存在");

  const std::string id = company->id;
  // The limits here and below bound what one draft takes in: 200 roles and projects, 500 of each
  // other kind. The counts in the audit event are of the rows read here.
  NUVRA_TRY_LET(
      std::vector<CompanyRole> roles,
      list_company_roles(connection, context.tenant_id, {.company_id = id, .limit = 200}));
  NUVRA_TRY_LET(std::vector<Project> projects,
                list_projects(connection, context.tenant_id, {.company_id = id, .limit = 200}));
  NUVRA_TRY_LET(std::vector<Goal> goals,
                list_goals(connection, context.tenant_id, {.company_id = id, .limit = 500}));
  NUVRA_TRY_LET(
      std::vector<WorkflowBinding> bindings,
      list_workflow_bindings(connection, context.tenant_id, {.company_id = id, .limit = 500}));
  NUVRA_TRY_LET(
      std::vector<ExecutionPolicy> policies,
      list_execution_policies(connection, context.tenant_id, {.company_id = id, .limit = 500}));
  NUVRA_TRY_LET(
      std::vector<AgentAssignment> assignments,
      list_agent_assignments(connection, context.tenant_id, {.company_id = id, .limit = 500}));

  // The payload and its company are objects of this service, in ascending key order; the
  // snapshots in its lists are records and keep their own order.
  bj::object payload;
  payload["company"] = sorted_members(bj::object{{"title", company->name},
                                                 {"summary", company->summary},
                                                 {"slug", company->slug},
                                                 {"sourceCompanyId", company->id},
                                                 {"status", company->status}});
  payload["projects"] = json_array_of(projects);
  payload["roles"] = json_array_of(roles);
  payload["goals"] = json_array_of(goals);
  // Validation and the edits look up "workflowBindings" and "agentAssignments" by these exact
  // keys, so a renamed key must change there too.
  payload["workflowBindings"] = json_array_of(bindings);
  payload["executionPolicies"] = json_array_of(policies);
  payload["agentAssignments"] = json_array_of(assignments);
  // Sorting affects the top-level keys: the result runs agentAssignments, company,
  // executionPolicies, goals, projects, roles, workflowBindings, whatever the order of the
  // assignments above.
  const bj::value payload_value = sorted_members(std::move(payload));
  // Creation takes no catalogue and does not validate, so the summary starts without missing
  // groups; they are first filled in when an edit refreshes the draft.
  NUVRA_TRY_LET(bj::object summary_refs, build_setup_reference_summary(payload_value, {}));

  // A company named "Acme" gives the title "Acme Setup Draft", and if its summary is blank the
  // draft gets a generated one that names the company.
  NUVRA_TRY_LET(
      CompanySetupDraft draft,
      insert_company_setup_draft(
          connection, {.tenant_id = context.tenant_id,
                       .source_company_id = company->id,
                       .title = company->name + " Setup Draft",
                       .summary = is_blank(company->summary)
                                      ? "Portable company operating setup for " + company->name
                                      : company->summary,
                       .status = "draft",
                       .payload = payload_value,
                       .reference_summary = std::move(summary_refs),
                       .created_by = context.owner_user_id,
                       .updated_by = context.owner_user_id}));
  // Recorded after the insert because the event's scope is the new draft's id.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "company_setup_draft.created",
                .scope_kind = "company_setup_draft",
                .scope_id = draft.id,
                .company_id = company->id,
                .details = bj::object{{"companyId", company->id},
                                      {"projectCount", projects.size()},
                                      {"roleCount", roles.size()},
                                      {"goalCount", goals.size()},
                                      {"bindingCount", bindings.size()},
                                      {"policyCount", policies.size()},
                                      {"assignmentCount", assignments.size()}}}));
  return draft;
}

// Checks the stored draft, not a payload in memory, and writes nothing. Each reference that this
// machine's catalogue does not hold adds a warning and a structured entry; the entries are then
// grouped for the reference summary.
Result<CompanySetupValidation> validate_company_setup_payload(std::string_view draft_id,
                                                              const SetupCatalogueLoader& load) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanySetupDraft draft, get_company_setup_draft(repository.connection, draft_id));
  // Calling an empty std::function would throw, so no loader means an empty catalogue. Every
  // workflow and skill reference is then reported missing, while runtime adapters are unaffected,
  // since they are not looked up in it.
  const SetupCatalogue catalogue = load ? load() : SetupCatalogue{};
  const bj::array empty;
  const bj::value& payload = draft.payload_json;
  const bj::array* bindings = array_at(payload, "workflowBindings");
  const bj::array* assignments = array_at(payload, "agentAssignments");
  // A payload without one of the lists is treated as having none of those items: it adds no
  // missing references and counts 0.
  if (bindings == nullptr) bindings = &empty;
  if (assignments == nullptr) assignments = &empty;

  CompanySetupValidation out;
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < bindings->size(); ++i) {
    // The index must be the item's place in the payload's list, because the snapshot may be read
    // from the stored text at that same place. A snapshot that does not read as its record ends
    // the validation with an error; it is not turned into a warning.
    auto binding =
        read_setup_snapshot<WorkflowBinding>(draft, "workflowBindings", i, (*bindings)[i]);
    if (!binding) return fail("解析 workflow binding snapshot 失败: {}", binding.error());
    if (!catalogue.workflow_ids.contains(binding->workflow_id)) {
      warnings.push_back("Missing workflow ref: " + binding->workflow_id);
      out.missing_refs.push_back(
          bj::object{{"kind", "workflow"},
                     {"targetRef", binding->workflow_id},
                     {"source", "workflow_binding"},
                     {"companyRoleId", optional_json(binding->company_role_id)},
                     {"goalId", optional_json(binding->goal_id)}});
    }
  }
  for (std::size_t i = 0; i < assignments->size(); ++i) {
    auto assignment =
        read_setup_snapshot<AgentAssignment>(draft, "agentAssignments", i, (*assignments)[i]);
    if (!assignment) return fail("解析 agent assignment snapshot 失败: {}", assignment.error());
    const std::string& kind = assignment->assignment_kind;
    const std::string& ref = assignment->target_ref;
    // Stays true for a kind not listed below, so such an assignment is never reported as missing.
    bool known = true;
    if (kind == "skill") {
      // Both spellings are tried: "skill/review" is known if the catalogue holds "review" or
      // "skill/review". A bare "review" matches only "review".
      known = catalogue.skill_ids.contains(without_skill_prefix(ref)) ||
              catalogue.skill_ids.contains(ref);
    } else if (kind == "workflow") {
      known = catalogue.workflow_ids.contains(ref);
    } else if (kind == "runtime_adapter") {
      // Adapters have no catalogue here; the prefix alone decides.
      known = ref.starts_with("runtime/");
    }
    if (known) continue;
    warnings.push_back("Missing " + kind + " ref: " + ref);
    out.missing_refs.push_back(bj::object{{"kind", kind},
                                          {"targetRef", ref},
                                          {"source", "agent_assignment"},
                                          {"companyRoleId", assignment->company_role_id},
                                          {"policyId", optional_json(assignment->policy_id)}});
  }
  // Warnings are merged by text while missing_refs keeps an entry for each use: two bindings to
  // the same absent workflow give one warning and two entries.
  out.warnings = sorted_unique_texts(std::move(warnings));
  out.valid = out.missing_refs.empty();
  out.missing_ref_groups = group_missing_refs(out.missing_refs);
  // These count whole lists, with resolved and missing references alike.
  out.counts = {static_cast<std::uint32_t>(bindings->size()),
                static_cast<std::uint32_t>(assignments->size())};
  return out;
}

// Replaces a reference wherever the draft uses it. A skill can occur only in assignments, a
// workflow in bindings and in assignments, so the workflow case goes through both lists. Edits are
// made on a copy of the payload, and nothing is stored unless at least one item matched.
Result<CompanySetupDraft> replace_setup_draft_reference(std::string_view draft_id,
                                                        std::string_view kind,
                                                        std::string_view old_ref,
                                                        std::string_view new_ref,
                                                        const std::optional<std::string>& new_name,
                                                        const SetupCatalogueLoader& load) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanySetupDraft draft, get_company_setup_draft(repository.connection, draft_id));
  bj::value payload = draft.payload_json;
  if (!payload.is_object()) return fail("company setup draft payload 非法");
  // An absent or blank name leaves each targetName as it is.
  const bool rename = new_name && !is_blank(*new_name);
  std::size_t replaced = 0;
  auto replace_assignments = [&](std::string_view assignment_kind, bool strip_prefix) {
    bj::array* assignments = array_at(payload, "agentAssignments");
    if (assignments == nullptr) return;
    for (bj::value& item : *assignments) {
      bj::object* object = item.if_object();
      if (object == nullptr || !is_text(*object, "assignmentKind", assignment_kind)) continue;
      const bj::value* target = object->if_contains("targetRef");
      if (target == nullptr || !target->is_string()) continue;
      const std::string_view ref = target->get_string();
      // For skills the prefix is ignored on both sides, so an old reference "review" also matches
      // "skill/review". The new reference is written exactly as given, with no prefix added or
      // removed. The match is worked out before the assignment below, because ref is a view into
      // the string being replaced.
      const bool match = ref == old_ref || (strip_prefix && without_skill_prefix(ref) ==
                                                                without_skill_prefix(old_ref));
      if (!match) continue;
      (*object)["targetRef"] = new_ref;
      if (rename) (*object)["targetName"] = *new_name;
      ++replaced;
    }
  };
  if (kind == "skill") {
    replace_assignments("skill", true);
  } else if (kind == "workflow") {
    if (bj::array* bindings = array_at(payload, "workflowBindings")) {
      for (bj::value& item : *bindings) {
        bj::object* object = item.if_object();
        // Workflow ids must match exactly. Bindings take no new name; only assignments carry a
        // targetName here.
        if (object == nullptr || !is_text(*object, "workflowId", old_ref)) continue;
        (*object)["workflowId"] = new_ref;
        ++replaced;
      }
    }
    replace_assignments("workflow", false);
  } else {
    return fail("暂不支持该类型的 setup draft 引用替换");
  }
  // Checked before the refresh, so a call that matches nothing changes neither the row nor its
  // updated_at, and leaves no audit event.
  if (replaced == 0) return fail("没有匹配到需要替换的 setup draft 引用");
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(CompanySetupDraft stored, refresh_setup_draft(repository.connection, draft, payload,
                                                              context.owner_user_id, load));
  // Runs only once the refresh has succeeded. newName is logged as it was passed, null when
  // absent, even if it was blank and therefore not applied.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "company_setup_draft.reference_replaced",
                .scope_kind = "company_setup_draft",
                .scope_id = draft.id,
                .company_id = draft.source_company_id,
                .details = bj::object{{"draftId", draft.id},
                                      {"kind", kind},
                                      {"oldRef", old_ref},
                                      {"newRef", new_ref},
                                      {"newName", optional_json(new_name)}}}));
  return stored;
}

Result<CompanySetupDraft> update_setup_draft_binding(std::string_view draft_id,
                                                     std::uint64_t binding_index,
                                                     std::string_view workflow_id,
                                                     std::string_view status,
                                                     const SetupCatalogueLoader& load) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanySetupDraft draft, get_company_setup_draft(repository.connection, draft_id));
  bj::value payload = draft.payload_json;
  if (!payload.is_object()) return fail("company setup draft payload 非法");
  bj::array* bindings = array_at(payload, "workflowBindings");
  // Unlike in validation, a missing list is an error here, since there is no item to address.
  if (bindings == nullptr) return fail("company setup draft 缺少 workflowBindings");
  // The index counts from 0. The bounds test comes first so that the element is not touched when
  // the index is out of range: with 3 bindings, 2 is the last one accepted.
  if (binding_index >= bindings->size() || !(*bindings)[binding_index].is_object()) {
    return fail("未找到指定 binding");
  }
  // A reference into the payload copy, so the two assignments below change what is stored. The
  // snapshot's other fields are kept.
  bj::object& item = (*bindings)[binding_index].as_object();
  item["workflowId"] = workflow_id;
  item["status"] = status;
  return refresh_setup_draft(repository.connection, draft, payload,
                             repository.context.owner_user_id, load);
}

// Changes one assignment's target, name and status. Its assignmentKind stays, so the new reference
// is judged under the old kind: a skill assignment given a workflow id is looked up among the
// skills.
Result<CompanySetupDraft> update_setup_draft_assignment(
    std::string_view draft_id, std::uint64_t assignment_index, std::string_view target_ref,
    std::string_view target_name, std::string_view status, const SetupCatalogueLoader& load) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(CompanySetupDraft draft, get_company_setup_draft(repository.connection, draft_id));
  bj::value payload = draft.payload_json;
  if (!payload.is_object()) return fail("company setup draft payload 非法");
  bj::array* assignments = array_at(payload, "agentAssignments");
  if (assignments == nullptr) return fail("company setup draft 缺少 agentAssignments");
  // The same guard as for bindings: bounds first, then the item's type, because as_object needs an
  // object.
  if (assignment_index >= assignments->size() || !(*assignments)[assignment_index].is_object()) {
    return fail("未找到指定 assignment");
  }
  bj::object& item = (*assignments)[assignment_index].as_object();
  item["targetRef"] = target_ref;
  // Written as given, even when blank, whereas the replacement above keeps the old name in that
  // case.
  item["targetName"] = target_name;
  item["status"] = status;
  return refresh_setup_draft(repository.connection, draft, payload,
                             repository.context.owner_user_id, load);
}

}  // namespace nuvra::domain::company
