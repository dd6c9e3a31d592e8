/*
 * Stores a tenant's role templates in SQLite, lists them with quality warnings, and turns a parsed
 * Markdown draft into a row. An import runs slug, lookup, Markdown copy, upsert, audit event and
 * re-read in that order, and commits last. The listing and the re-read both select
 * `kSummaryColumns` and decode rows through `read_role_template_summary_row`, so the column list
 * and the reader must change together. Columns are found by name and checked for type, which turns
 * a mismatch into an error naming the column. The connection and the ids an import needs come from
 * `open_local_company_scope`.
 */
#include "domain/company/role_templates.h"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "domain/company/company_slug.h"
#include "domain/company/default_company.h"
#include "domain/company/role_template_service.h"
#include "domain/company/local_tenant.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
using storage::Migration;

// Slugs are unique per tenant across archived rows too, since `archived_at` is not part of the
// constraint: an archived template keeps its slug taken. The section and raw JSON columns are NOT
// NULL with defaults, so their readers may insist on text.
constexpr std::string_view kRoleTemplates = R"sql(
CREATE TABLE IF NOT EXISTS role_templates (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_ref TEXT NOT NULL,
  source_version TEXT,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  icon TEXT,
  accent_color TEXT,
  tagline TEXT,
  category TEXT,
  status TEXT NOT NULL,
  identity_md TEXT NOT NULL DEFAULT '',
  mission_md TEXT NOT NULL DEFAULT '',
  rules_md TEXT NOT NULL DEFAULT '',
  workflow_md TEXT NOT NULL DEFAULT '',
  deliverable_template_md TEXT NOT NULL DEFAULT '',
  success_metrics_md TEXT NOT NULL DEFAULT '',
  raw_frontmatter_json TEXT NOT NULL DEFAULT '{}',
  raw_sections_json TEXT NOT NULL DEFAULT '{}',
  source_markdown_path TEXT,
  derived_openclaw_soul_path TEXT,
  derived_openclaw_agents_path TEXT,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (tenant_id, slug),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (created_by) REFERENCES users(id),
  FOREIGN KEY (updated_by) REFERENCES users(id)
);
CREATE INDEX IF NOT EXISTS idx_role_templates_tenant_status
  ON role_templates(tenant_id, status);
CREATE INDEX IF NOT EXISTS idx_role_templates_source
  ON role_templates(tenant_id, source_kind, source_ref);
)sql";

constexpr std::array<Migration, 1> kRoleTemplateMigrations = {{
    {30, "0003_role_templates", kRoleTemplates, nullptr},
}};

// Scans the result's column names from the left and returns the first match. Looking up by name
// leaves the readers independent of SELECT order, so a query may append columns, as the listing
// does, without shifting the others.
Result<int> column_of(const storage::Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i)
    if (row.column_name(i) == name) return i;
  return fail("role template column missing: {}", name);
}

// Reads a column that must hold text. NULL, a number or a blob is an error here.
Result<std::string> text_column(const storage::Statement& row, std::string_view name) {
  NUVRA_TRY_LET(int i, column_of(row, name));
  // SQLite column types are affinities, so a TEXT column can still hold a blob. Without this check
  // the value would be converted on reading and the bad row would pass unnoticed.
  if (row.column_type(i) != storage::ColumnType::kText)
    return fail("role template column {} is not text", name);
  return row.column_text(i);
}

// Like `text_column`, but SQL NULL becomes an empty optional; a value of another type still fails.
Result<std::optional<std::string>> optional_text_column(const storage::Statement& row,
                                                        std::string_view name) {
  NUVRA_TRY_LET(int i, column_of(row, name));
  // NULL has a column type of its own, so it must be handled before the text check, which would
  // refuse it.
  if (row.column_is_null(i)) return std::optional<std::string>();
  if (row.column_type(i) != storage::ColumnType::kText)
    return fail("role template column {} is not text", name);
  return std::optional<std::string>(row.column_text(i));
}

// A key that is present with an empty value counts as absent, so the column it feeds gets NULL and
// not an empty string.
std::optional<std::string> frontmatter_value(const RoleTemplateDocument& document,
                                             std::string_view key) {
  auto found = document.frontmatter.find(std::string(key));
  if (found == document.frontmatter.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// An empty optional is bound as SQL NULL. The listing depends on this: its `?n IS NULL OR ...`
// conditions switch a filter off exactly when NULL is bound.
Status bind_optional(storage::Statement& s, int index, const std::optional<std::string>& value) {
  return value ? s.bind_text(index, *value) : s.bind_null(index);
}

// Must name every column that `read_role_template_summary_row` asks for, or each row read fails
// with a missing column. The order is free.
constexpr std::string_view kSummaryColumns =
    "id, slug, title, summary, category, source_kind, source_ref, source_version, status, "
    "updated_at";

}  // namespace

// Only `category` and `source_version` may be NULL, matching the schema. `tags`, `usage_count` and
// `quality_warnings` keep their defaults, as no summary column feeds them.
Result<RoleTemplateSummary> read_role_template_summary_row(const storage::Statement& row) {
  RoleTemplateSummary s;
  NUVRA_TRY_ASSIGN(s.id, text_column(row, "id"));
  NUVRA_TRY_ASSIGN(s.slug, text_column(row, "slug"));
  NUVRA_TRY_ASSIGN(s.title, text_column(row, "title"));
  NUVRA_TRY_ASSIGN(s.summary, text_column(row, "summary"));
  NUVRA_TRY_ASSIGN(s.source_kind, text_column(row, "source_kind"));
  NUVRA_TRY_ASSIGN(s.source_ref, text_column(row, "source_ref"));
  NUVRA_TRY_ASSIGN(s.status, text_column(row, "status"));
  NUVRA_TRY_ASSIGN(s.updated_at, text_column(row, "updated_at"));
  NUVRA_TRY_ASSIGN(s.category, optional_text_column(row, "category"));
  NUVRA_TRY_ASSIGN(s.source_version, optional_text_column(row, "source_version"));
  return s;
}

Status register_role_template_migrations() {
  return storage::register_app_migrations(kRoleTemplateMigrations);
}

// The steps depend on each other: the tenant is looked up on the open connection, and the default
// company needs the tenant's id and its owner's. The owner then acts as the user of whatever is
// done with the scope.
Result<LocalCompanyScope> open_local_company_scope() {
  LocalCompanyScope scope;
  NUVRA_TRY_ASSIGN(scope.connection, storage::open_app_database());
  NUVRA_TRY_LET(LocalTenantContext tenant, ensure_local_tenant(scope.connection));
  NUVRA_TRY_LET(Company company,
                ensure_default_company(scope.connection, tenant.tenant_id, tenant.owner_user_id));
  scope.tenant_id = tenant.tenant_id;
  scope.user_id = tenant.owner_user_id;
  scope.company_id = company.id;
  return scope;
}

std::filesystem::path agency_agents_dir() { return storage_plane::data_dir() / "agency-agents"; }

// Builds one fixed statement in which each optional filter is a parameter that may be NULL, then
// reads each row's summary and computes its warnings. One unreadable row fails the whole listing.
Result<std::vector<RoleTemplateSummary>> list_role_templates(storage::Connection& connection,
                                                             const RoleTemplateListFilter& filter) {
  // Numbered parameters let one bound value serve both the NULL test and the comparison. With only
  // a status given, the conditions reduce to tenant, not archived and status. `updated_at` is
  // text, so newest first holds while the stamps share a format that sorts by time; equal stamps
  // have no second sort key.
  const std::string sql = fmt::format(
      "SELECT {}, mission_md, rules_md, workflow_md, raw_frontmatter_json FROM role_templates "
      "WHERE tenant_id = ?1 AND archived_at IS NULL "
      "AND (?2 IS NULL OR status = ?2) AND (?3 IS NULL OR source_kind = ?3) "
      "AND (?5 IS NULL OR title LIKE ?5 OR summary LIKE ?5) AND (?6 IS NULL OR category = ?6) "
      "ORDER BY updated_at DESC LIMIT ?4",
      kSummaryColumns);
  // Preparing and binding sit in a lambda so that a failure in either gets the same message prefix
  // below.
  auto query = [&]() -> Result<storage::Statement> {
    NUVRA_TRY_LET(storage::Statement s, connection.prepare(sql));
    NUVRA_TRY(s.bind_text(1, filter.tenant_id));
    // Status is bound as given: it does not pass through the blank check used for the source kind
    // and the category.
    NUVRA_TRY(bind_optional(s, 2, filter.status));
    // A blank filter value filters nothing; a limit of 0 still lists one.
    auto given = [](const std::optional<std::string>& v) {
      return v && !is_blank(*v) ? v : std::nullopt;
    };
    NUVRA_TRY(bind_optional(s, 3, given(filter.source_kind)));
    NUVRA_TRY(s.bind_int64(4, static_cast<std::int64_t>(std::max<std::size_t>(filter.limit, 1))));
    std::optional<std::string> pattern;
    // The text is trimmed and wrapped, so "  grow " becomes "%grow%" and matches anywhere in the
    // title or summary. `%` and `_` typed by the user keep their LIKE meaning: a search for "%"
    // becomes "%%%" and matches every title.
    if (filter.search && !is_blank(*filter.search)) {
      pattern = "%" + std::string(trim(*filter.search)) + "%";
    }
    NUVRA_TRY(bind_optional(s, 5, pattern));
    NUVRA_TRY(bind_optional(s, 6, given(filter.category)));
    return s;
  };
  auto s = query();
  if (!s) return fail("Failed to query template list: {}", s.error().text());
  std::vector<RoleTemplateSummary> out;
  for (;;) {
    auto step = s->step();
    if (!step) return fail("Failed to read template list: {}", step.error().text());
    if (*step != storage::StepResult::kRow) break;
    auto summary = read_role_template_summary_row(*s);
    if (!summary) return fail("Failed to read template list: {}", summary.error().text());
    // Slots follow the column order of the loop: 0 mission, 1 rules, 2 workflow, 3 front matter.
    // The call below takes the front matter first, so slot 3 leads there; reordering either place
    // needs the other changed.
    std::string sections[4];
    std::size_t at = 0;
    for (std::string_view column :
         {"mission_md", "rules_md", "workflow_md", "raw_frontmatter_json"}) {
      auto text = text_column(*s, column);
      if (!text) return fail("Failed to read template list: {}", text.error().text());
      sections[at++] = std::move(*text);
    }
    summary->quality_warnings =
        template_quality_warnings(sections[3], sections[0], sections[1], sections[2]);
    out.push_back(std::move(*summary));
  }
  return out;
}

// An absent category or source version is written as null, not left out, so the object has the
// same keys for every template. `tags` and `usage_count` are not written.
bj::object role_template_summary_json(const RoleTemplateSummary& t) {
  const auto optional = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  return bj::object{
      {"id", t.id},
      {"slug", t.slug},
      {"title", t.title},
      {"summary", t.summary},
      {"category", optional(t.category)},
      {"sourceKind", t.source_kind},
      {"sourceRef", t.source_ref},
      {"sourceVersion", optional(t.source_version)},
      {"status", t.status},
      {"updatedAt", t.updated_at},
      {"qualityWarnings", bj::array(t.quality_warnings.begin(), t.quality_warnings.end())},
      {"warningCount", t.quality_warnings.size()}};
}

std::vector<std::string> template_quality_warnings(std::string_view raw_frontmatter_json,
                                                   std::string_view mission_md,
                                                   std::string_view rules_md,
                                                   std::string_view workflow_md) {
  // Only the key's presence counts, so `{"name":""}` already returns no warnings, even with all
  // three sections blank. Text that does not parse, or is not an object, falls through to the
  // section checks, as `{}` does: with only the rules blank it gives "missing_rules".
  if (auto front = json::parse(raw_frontmatter_json); front && front->is_object()) {
    for (std::string_view key : {"name", "description", "color", "emoji", "vibe"}) {
      if (front->as_object().contains(key)) return {};
    }
  }
  std::vector<std::string> warnings;
  if (is_blank(mission_md)) warnings.emplace_back("missing_mission");
  if (is_blank(rules_md)) warnings.emplace_back("missing_rules");
  if (is_blank(workflow_md)) warnings.emplace_back("missing_workflow");
  return warnings;
}

// Takes a draft already parsed from `markdown`; the text itself is only copied to disk, so the
// caller must pass a matching pair.
Result<ImportedRoleTemplate> import_role_template_markdown(LocalCompanyScope& scope,
                                                           std::string_view markdown,
                                                           const RoleTemplateDocument& draft,
                                                           const std::filesystem::path& folder,
                                                           std::string_view source_kind,
                                                           std::string_view source_ref) {
  const std::string slug = slugify_company_name(draft.name);
  // Checked before the transaction and the file, so a name such as "---" leaves no trace. An empty
  // slug would otherwise name the copy ".md".
  if (slug.empty()) return fail("模板 name 无法生成 slug: {}", draft.name);
  storage::Connection& db = scope.connection;
  // An immediate transaction takes SQLite's write lock at once, so no other writer can change the
  // matching row between the lookup and the upsert.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(db));

  // Used only to report whether the import created a template. The id is not handed to the upsert,
  // which finds its row by itself.
  std::optional<std::string> existing;
  {
    auto find = [&]() -> Result<std::optional<std::string>> {
      // `slug = ?2` is 1 or 0, so the descending sort prefers a slug match when another row
      // matches by source reference. Archived rows are not excluded, so a match on one also counts
      // as existing.
      NUVRA_TRY_LET(storage::Statement s,
                    db.prepare("SELECT id FROM role_templates WHERE tenant_id = ?1 AND "
                               "(slug = ?2 OR source_ref = ?3) ORDER BY slug = ?2 DESC LIMIT 1"));
      NUVRA_TRY(s.bind_text(1, scope.tenant_id));
      NUVRA_TRY(s.bind_text(2, slug));
      NUVRA_TRY(s.bind_text(3, source_ref));
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) return std::optional<std::string>();
      return std::optional<std::string>(s.column_text(0));
    };
    auto found = find();
    if (!found) return fail("Failed to query template: {}", found.error().text());
    existing = std::move(*found);
  }

  std::error_code ec;
  // A folder that already exists is not an error here, so repeated imports pass.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("创建模板导入目录失败({}): {}", folder.string(), ec.message());
  const std::filesystem::path target = folder / (slug + ".md");
  // Written before the upsert, so a failed copy returns with no row changed. The file is named
  // after the slug: importing the same slug again replaces the copy, while a new slug gets a file
  // of its own.
  if (Status written = storage::write_file_atomic(target, markdown); !written)
    return fail("保存模板副本失败({}): {}", target.string(), written.error().text());

  OpcRoleTemplate record;
  record.tenant_id = scope.tenant_id;
  record.source_kind = std::string(source_kind);
  record.source_ref = std::string(source_ref);
  record.slug = slug;
  record.title = draft.name;
  record.summary = draft.description;
  record.icon = frontmatter_value(draft, "emoji");
  record.accent_color = frontmatter_value(draft, "color");
  record.tagline = frontmatter_value(draft, "vibe");
  record.category = draft.category;
  record.status = "active";
  // Each table entry pairs a record field, through a member pointer, with the headings accepted
  // for it. Empty headings are dropped so they are never searched for, and a section that is not
  // found becomes "", which the NOT NULL columns need.
  for (const TemplateSection& section : template_sections()) {
    std::vector<std::string_view> titles;
    for (std::string_view t : section.accepted) {
      if (!t.empty()) titles.push_back(t);
    }
    record.*(section.member) = find_role_template_section(draft.sections, titles).value_or("");
  }
  // The whole front matter and all sections are kept as JSON as well, so keys without a column of
  // their own, such as `html_url`, are not lost.
  bj::object frontmatter;
  for (const auto& [k, v] : draft.frontmatter) frontmatter[k] = v;
  record.raw_frontmatter_json = std::move(frontmatter);
  bj::object sections;
  for (const auto& [heading, text] : draft.sections) sections[heading] = text;
  record.raw_sections_json = std::move(sections);
  record.source_markdown_path = target.string();
  record.created_by = scope.user_id;
  record.updated_by = scope.user_id;
  // Later steps use the returned record, not the one built here: on an update the id is that of
  // the row already there. Its `updated_at` also stamps the audit event, so the two times agree.
  NUVRA_TRY_LET(OpcRoleTemplate stored, upsert_role_template(db, record));
  const std::string& id = stored.id;
  const std::string now = stored.updated_at;

  storage::AuditEventInput event;
  event.tenant_id = scope.tenant_id;
  event.company_id = scope.company_id;
  event.actor_type = "user";
  event.actor_id = scope.user_id;
  // A re-import that updates the row in place is recorded as a creation too.
  event.event_type = "role_template.created";
  event.scope_kind = "role_template";
  event.scope_id = id;
  event.severity = "info";
  event.message = event.event_type;
  event.details = bj::object{{"templateId", id}, {"sourceRef", source_ref}};
  event.occurred_at = now;
  // Recorded inside the transaction, so a failure here returns before the commit and a template is
  // not committed without its event.
  NUVRA_TRY(storage::record_audit_event(db, event));

  ImportedRoleTemplate imported;
  {
    // The summary is read back from the table, so the caller gets what was stored. Its
    // `quality_warnings` stay empty, as only the listing computes them. The block ends the
    // statement before the commit.
    NUVRA_TRY_LET(
        storage::Statement s,
        db.prepare(fmt::format("SELECT {} FROM role_templates WHERE id = ?1", kSummaryColumns)));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) return fail("Failed to read template: {} is gone", id);
    NUVRA_TRY_ASSIGN(imported.template_summary, read_role_template_summary_row(s));
  }
  NUVRA_TRY(tx.commit());
  imported.markdown_path = target;
  imported.created = !existing;
  return imported;
}

}  // namespace nuvra::domain::company
