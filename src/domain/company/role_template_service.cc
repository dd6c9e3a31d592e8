// Role template detail and markdown saves.
#include "domain/company/role_template_service.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "domain/company/builtin_templates.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_folders.h"
#include "domain/company/role_templates.h"
#include "storage/atomic_file.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Moves role templates between database rows, markdown files and the JSON detail view. Reads load
// a row, or a built-in template when the id carries the prefix below, and turn the record into
// JSON with its markdown and quality warnings. Copies and edits share one order: parse the
// markdown, write the file, write the row, read the row back, then record an audit event. A step
// that fails returns at once, so the steps before it stay done and the later ones do not happen.
// The tenant and the acting user come from the repository's context, not from the caller.
constexpr std::string_view kBuiltinPrefix = "builtin__";

// Keeps a missing key apart from an empty value: the first gives nullopt, which ends up as NULL in
// the column, the second an empty string.
std::optional<std::string> frontmatter_text(const Frontmatter& fm, const std::string& key) {
  auto it = fm.find(key);
  if (it == fm.end()) return std::nullopt;
  return it->second;
}

// A free value with every object's members in byte order of their keys, the order in which
// the stored JSON columns are written.
bj::value members_in_key_order(const bj::value& value) {
  if (value.is_array()) {
    bj::array out;
    // Elements keep their positions, since array order carries meaning; only objects nested inside
    // them are reordered.
    for (const bj::value& element : value.get_array()) out.push_back(members_in_key_order(element));
    return out;
  }
  if (!value.is_object()) return value;
  // Sorting pointers avoids copying whole subtrees. They point into the argument, which has to
  // stay unchanged until the loop below is done.
  std::vector<const bj::key_value_pair*> members;
  for (const bj::key_value_pair& member : value.get_object()) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  // A Boost.JSON object keeps insertion order while nothing is erased, so inserting in sorted
  // order is enough: {"b":1,"a":2} becomes {"a":2,"b":1}.
  bj::object out;
  for (const bj::key_value_pair* member : members) {
    out[member->key()] = members_in_key_order(member->value());
  }
  return out;
}

}  // namespace

// Starts from the record's own members and appends the computed ones, so the order of the
// statements here is the member order of the answer.
bj::value role_template_detail_json(const OpcRoleTemplate& record) {
  bj::value out = to_json_value(record);
  bj::object& object = out.as_object();
  // Answers keep the members in the order they are built here; the two JSON columns read as
  // they are stored.
  for (std::string_view key : {"rawFrontmatterJson", "rawSectionsJson"}) {
    // The sorted copy is complete before it is assigned over the value it was read from.
    if (bj::value* column = object.if_contains(key)) *column = members_in_key_order(*column);
  }
  // This may read the template's source file, so the markdown shown can differ from the columns if
  // the file was changed outside the service.
  object["contentMarkdown"] = role_template_markdown(record);
  // The frontmatter is passed as JSON text, the three sections as stored. Identity, deliverable
  // and metrics texts play no part in the warnings.
  const std::vector<std::string> warnings =
      template_quality_warnings(json::write(record.raw_frontmatter_json), record.mission_md,
                                record.rules_md, record.workflow_md);
  object["qualityWarnings"] = bj::array(warnings.begin(), warnings.end());
  object["warningCount"] = warnings.size();
  return out;
}

// The repository stays open in this scope while the row is loaded. The answer is then built from
// the record alone, with no further use of the connection.
Result<bj::value> get_role_template(std::string_view template_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(OpcRoleTemplate row, load_role_template_row(repository.connection, template_id));
  return role_template_detail_json(row);
}

Result<std::vector<RoleTemplateSummary>> list_company_role_templates(
    const std::optional<OpcTemplateListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // No query at all behaves like an empty one: no search, category or source kind, and the default
  // limit below.
  const OpcTemplateListQuery q = query.value_or(OpcTemplateListQuery{});
  RoleTemplateListFilter filter;
  // The tenant is taken from the opened repository; the query has no say in it.
  filter.tenant_id = repository.context.tenant_id;
  filter.source_kind = q.source_kind;
  filter.limit = q.limit.value_or(100);
  filter.search = q.search;
  filter.category = q.category;
  return list_role_templates(repository.connection, filter);
}

Result<bj::value> load_role_template_detail(std::string_view template_id,
                                            const std::optional<std::string>& locale) {
  // The prefix alone decides, so even the bare "builtin__" goes to the packs. This branch opens no
  // repository, and it is the one place here where the locale matters.
  if (template_id.size() >= kBuiltinPrefix.size() && template_id.starts_with(kBuiltinPrefix)) {
    NUVRA_TRY_LET(OpcRoleTemplate builtin, get_builtin_role_template(template_id, locale));
    return role_template_detail_json(builtin);
  }
  return get_role_template(template_id);
}

Result<OpcRoleTemplate> upsert_role_template(storage::Connection& connection,
                                             const OpcRoleTemplate& r) {
  // The lookup and the write are one step, so that two first uses of a template (two opens of
  // the personal assistant at once) meet one row instead of racing to insert two.
  std::optional<storage::Transaction> tx;
  // SQLite does not nest transactions. If the caller already has one open, the work joins it and
  // the caller decides when to commit; otherwise this function starts and commits its own.
  if (!connection.in_transaction()) {
    // An immediate transaction takes the write lock before the lookup. With a deferred one, two
    // connections could both find no row and then both try to insert.
    auto begun = storage::Transaction::immediate(connection);
    if (!begun) return fail("Failed to write template: {}", begun.error());
    tx = std::move(*begun);
  }
  // The lambda runs at once; it lets the early returns of the macros end in one place, where the
  // error gets its prefix.
  auto existing = [&]() -> Result<std::optional<std::string>> {
    // The comparison in ORDER BY yields 1 or 0, so a row with the same slug beats one that shares
    // just the source reference. If row A has the slug and row B the reference, A is the one
    // updated.
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT id FROM role_templates WHERE tenant_id = ?1 "
                                             "AND (slug = ?2 OR source_ref = ?3) "
                                             "ORDER BY slug = ?2 DESC LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, r.tenant_id));
    NUVRA_TRY(s.bind_text(2, r.slug));
    NUVRA_TRY(s.bind_text(3, r.source_ref));
    NUVRA_TRY_LET(storage::StepResult step, s.step());
    // Finding no row is a success with an empty optional, which keeps it distinct from a failed
    // query.
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  }();
  if (!existing) return fail("Failed to query template: {}", existing.error());
  // The id settles what the statement below does: a reused one hits the conflict clause and
  // updates, a new one inserts.
  const std::string id = existing->value_or(new_uuid_v4());
  const std::string now = now_rfc3339();
  Status saved = [&]() -> Status {
    // There are 26 columns but 25 parameters, because ?25 fills both the creation and the update
    // time. On a conflict, tenant, creator and creation time are missing from the SET list, so the
    // old values stay although new ones are bound.
    NUVRA_TRY_LET(
        auto s,
        connection.prepare(
            "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, source_version, "
            "slug, title, summary, icon, accent_color, tagline, category, status, identity_md, "
            "mission_md, rules_md, workflow_md, deliverable_template_md, success_metrics_md, "
            "raw_frontmatter_json, raw_sections_json, source_markdown_path, created_by, "
            "updated_by, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, "
            "?25) ON CONFLICT(id) DO UPDATE SET source_kind = excluded.source_kind, "
            "source_ref = excluded.source_ref, source_version = excluded.source_version, "
            "slug = excluded.slug, title = excluded.title, summary = excluded.summary, "
            "icon = excluded.icon, accent_color = excluded.accent_color, "
            "tagline = excluded.tagline, category = excluded.category, status = excluded.status, "
            "identity_md = excluded.identity_md, mission_md = excluded.mission_md, "
            "rules_md = excluded.rules_md, workflow_md = excluded.workflow_md, "
            "deliverable_template_md = excluded.deliverable_template_md, "
            "success_metrics_md = excluded.success_metrics_md, "
            "raw_frontmatter_json = excluded.raw_frontmatter_json, "
            "raw_sections_json = excluded.raw_sections_json, "
            "source_markdown_path = excluded.source_markdown_path, "
            "updated_by = excluded.updated_by, updated_at = excluded.updated_at"));
    // SQLite numbers parameters from 1, hence the increment before each use. The binds must follow
    // the column list exactly; adding a column means adding its bind at the same place.
    int i = 0;
    NUVRA_TRY(s.bind_text(++i, id));
    NUVRA_TRY(s.bind_text(++i, r.tenant_id));
    NUVRA_TRY(s.bind_text(++i, r.source_kind));
    NUVRA_TRY(s.bind_text(++i, r.source_ref));
    NUVRA_TRY(storage::bind_optional_text(s, ++i, r.source_version));
    NUVRA_TRY(s.bind_text(++i, r.slug));
    NUVRA_TRY(s.bind_text(++i, r.title));
    NUVRA_TRY(s.bind_text(++i, r.summary));
    NUVRA_TRY(storage::bind_optional_text(s, ++i, r.icon));
    NUVRA_TRY(storage::bind_optional_text(s, ++i, r.accent_color));
    NUVRA_TRY(storage::bind_optional_text(s, ++i, r.tagline));
    NUVRA_TRY(storage::bind_optional_text(s, ++i, r.category));
    NUVRA_TRY(s.bind_text(++i, r.status));
    // Fills ?14 to ?19. The order of the section table therefore has to match the columns from
    // identity_md to success_metrics_md; reordering the table would store texts in the wrong
    // columns.
    for (const TemplateSection& section : template_sections()) {
      NUVRA_TRY(s.bind_text(++i, r.*(section.member)));
    }
    NUVRA_TRY(s.bind_text(++i, json::write(r.raw_frontmatter_json)));
    NUVRA_TRY(s.bind_text(++i, json::write(r.raw_sections_json)));
    NUVRA_TRY(storage::bind_optional_text(s, ++i, r.source_markdown_path));
    NUVRA_TRY(s.bind_text(++i, r.created_by));
    NUVRA_TRY(s.bind_text(++i, r.updated_by));
    NUVRA_TRY(s.bind_text(++i, now));
    return s.run();
  }();
  if (!saved) return fail("Failed to write template: {}", saved.error());
  // Read on the same connection before the commit, so it sees the new write. The result also
  // carries what an update left alone, such as the original creation time, which the input record
  // does not have.
  NUVRA_TRY_LET(OpcRoleTemplate stored, load_role_template_row(connection, id));
  // Set only if the transaction was started here; a caller's transaction is left open.
  if (tx) {
    if (Status committed = tx->commit(); !committed) {
      return fail("Failed to write template: {}", committed.error());
    }
  }
  return stored;
}

Result<OpcRoleTemplate> copy_builtin_role_template_record(
    std::string_view template_id, const std::optional<std::string>& locale) {
  // An unknown built-in id fails here, before the repository is opened or a file is written.
  NUVRA_TRY_LET(OpcRoleTemplate builtin, get_builtin_role_template(template_id, locale));
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const std::string markdown = render_role_template_markdown(builtin);
  // The rendered text is parsed again for its slug, which thus comes from the name in the
  // markdown. No path is passed, so no file stem can serve as a fallback.
  NUVRA_TRY_LET(RoleTemplateDocument doc, parse_role_template_markdown(markdown, std::nullopt));
  const fs::path target = role_templates_dir() / (doc.slug + ".md");
  std::error_code ec;
  // With an error code argument the call reports failure without throwing, and a folder that
  // already exists is not an error.
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return fail("创建模板目录失败({}): {}", target.parent_path().string(), ec.message());
  }
  // A failed write returns before the row is touched, so no row comes to name a file that was not
  // written.
  if (Status written = storage::write_file_atomic(target, markdown); !written) {
    return fail("保存本地模板副本失败({}): {}", target.string(), written.error());
  }
  // Sections, frontmatter and texts are carried over from the built-in record; of the parsed
  // document just the slug is used.
  OpcRoleTemplate copy = builtin;
  copy.tenant_id = repository.context.tenant_id;
  copy.source_kind = "builtin_copy";
  // An edit can change the slug of the copy but not its source reference, so a later copy of the
  // same built-in can still find this row in the upsert.
  copy.source_ref = builtin.id;
  copy.slug = doc.slug;
  copy.status = "active";
  copy.source_markdown_path = target.string();
  // The creator takes effect on a first copy; when the upsert reuses a row, that row's creator
  // stays.
  copy.created_by = copy.updated_by = repository.context.owner_user_id;
  NUVRA_TRY_LET(OpcRoleTemplate saved, upsert_role_template(repository.connection, copy));
  // The file and the row are already stored at this point, so an error from the audit call is
  // returned with the copy in place.
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "role_template.copied_from_builtin",
                           .scope_kind = "role_template",
                           .scope_id = saved.id,
                           .details = bj::object{{"templateId", saved.id},
                                                 {"builtinTemplateId", builtin.id},
                                                 {"sourceMarkdownPath", target.string()}}}));
  return saved;
}

Result<bj::value> copy_builtin_role_template(std::string_view template_id,
                                             const std::optional<std::string>& locale) {
  // Does the copy through the record version and only shapes the answer, for callers that want the
  // detail view instead of the record.
  NUVRA_TRY_LET(OpcRoleTemplate saved, copy_builtin_role_template_record(template_id, locale));
  return role_template_detail_json(saved);
}

Result<bj::value> update_role_template_markdown(std::string_view template_id,
                                                std::string_view markdown) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  storage::Connection& connection = repository.connection;
  // Loaded before the parse because the row supplies the path, and so that an unknown id fails
  // before anything is written.
  NUVRA_TRY_LET(OpcRoleTemplate row, load_role_template_row(connection, template_id));
  std::optional<fs::path> source;
  // A blank path is treated like NULL; otherwise the target would be an empty path.
  if (row.source_markdown_path && !is_blank(*row.source_markdown_path)) {
    source = fs::path(*row.source_markdown_path);
  }
  // The path serves as a slug fallback through its stem when the name yields none. A markdown
  // without a name stops here, with file and row unchanged.
  NUVRA_TRY_LET(RoleTemplateDocument doc, parse_role_template_markdown(markdown, source));

  // An existing file keeps its path even if the name changes: renaming the template in "editor.md"
  // to "Writer" gives the slug "writer" but still writes "editor.md".
  const fs::path target = source ? *source : role_templates_dir() / (doc.slug + ".md");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return fail("创建模板目录失败({}): {}", target.parent_path().string(), ec.message());
  }
  if (Status written = storage::write_file_atomic(target, markdown); !written) {
    return fail("保存模板 Markdown 失败({}): {}", target.string(), written.error());
  }

  // Both maps iterate in key order, so the objects are built sorted. Every frontmatter value is
  // stored as a string, even one that looks like a number.
  bj::object frontmatter;
  for (const auto& [key, value] : doc.frontmatter) frontmatter[key] = value;
  bj::object sections;
  for (const auto& [title, text] : doc.sections) sections[title] = text;
  // Starting from the stored row keeps whatever the markdown does not govern, such as status,
  // category and source reference.
  OpcRoleTemplate updated = row;
  updated.slug = doc.slug;
  updated.title = doc.name;
  updated.summary = doc.description;
  // Three keys feed columns of other names: emoji to icon, color to accent_color, vibe to tagline.
  // Leaving a key out of the markdown clears its column to NULL.
  updated.icon = frontmatter_text(doc.frontmatter, "emoji");
  updated.accent_color = frontmatter_text(doc.frontmatter, "color");
  updated.tagline = frontmatter_text(doc.frontmatter, "vibe");
  // A section that is not found empties its column, so deleting a heading in the markdown deletes
  // the stored text. Text under an unrecognised title survives in raw_sections_json.
  for (const TemplateSection& section : template_sections()) {
    updated.*(section.member) =
        find_role_template_section(doc.sections, section.accepted).value_or("");
  }
  // Moved from here on, so the local objects must not be read below.
  updated.raw_frontmatter_json = std::move(frontmatter);
  updated.raw_sections_json = std::move(sections);
  updated.source_markdown_path = target.string();
  Status stored = [&]() -> Status {
    // The id is ?1 although it stands last, in the WHERE clause, so the SET list starts at ?2. The
    // numbers in the binds below are written out and have to be shifted by hand if a column is
    // added in between.
    NUVRA_TRY_LET(
        auto s,
        connection.prepare(
            "UPDATE role_templates SET slug = ?2, title = ?3, summary = ?4, icon = ?5, "
            "accent_color = ?6, tagline = ?7, category = ?8, identity_md = ?9, mission_md = ?10, "
            "rules_md = ?11, workflow_md = ?12, deliverable_template_md = ?13, "
            "success_metrics_md = ?14, raw_frontmatter_json = ?15, raw_sections_json = ?16, "
            "source_markdown_path = ?17, updated_by = ?18, updated_at = ?19 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, updated.id));
    NUVRA_TRY(s.bind_text(2, updated.slug));
    NUVRA_TRY(s.bind_text(3, updated.title));
    NUVRA_TRY(s.bind_text(4, updated.summary));
    NUVRA_TRY(storage::bind_optional_text(s, 5, updated.icon));
    NUVRA_TRY(storage::bind_optional_text(s, 6, updated.accent_color));
    NUVRA_TRY(storage::bind_optional_text(s, 7, updated.tagline));
    // Binds the category that was stored before. The one in the markdown still reaches
    // raw_frontmatter_json, so the two may differ: "other" in the text, "ops" in the column.
    NUVRA_TRY(storage::bind_optional_text(s, 8, updated.category));
    NUVRA_TRY(s.bind_text(9, updated.identity_md));
    NUVRA_TRY(s.bind_text(10, updated.mission_md));
    NUVRA_TRY(s.bind_text(11, updated.rules_md));
    NUVRA_TRY(s.bind_text(12, updated.workflow_md));
    NUVRA_TRY(s.bind_text(13, updated.deliverable_template_md));
    NUVRA_TRY(s.bind_text(14, updated.success_metrics_md));
    NUVRA_TRY(s.bind_text(15, json::write(updated.raw_frontmatter_json)));
    NUVRA_TRY(s.bind_text(16, json::write(updated.raw_sections_json)));
    NUVRA_TRY(storage::bind_optional_text(s, 17, updated.source_markdown_path));
    // User and time are bound directly and never put into the updated record, which still holds
    // the previous ones.
    NUVRA_TRY(s.bind_text(18, repository.context.owner_user_id));
    NUVRA_TRY(s.bind_text(19, now_rfc3339()));
    return s.run();
  }();
  if (!stored) return fail("Failed to update template markdown: {}", stored.error());
  // Reading the row back gives the answer the new user and update time, which the record in memory
  // lacks.
  NUVRA_TRY_LET(OpcRoleTemplate reread, load_role_template_row(connection, updated.id));
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "role_template.updated",
       .scope_kind = "role_template",
       .scope_id = reread.id,
       .details = bj::object{{"templateId", reread.id}, {"sourceMarkdownPath", target.string()}}}));
  // The content is taken from the file just written, so the caller normally gets back the same
  // markdown it sent.
  return role_template_detail_json(reread);
}

}  // namespace nuvra::domain::company
