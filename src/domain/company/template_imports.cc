// A file that fails does not stop the job; it is counted and reported. A job whose listing or
// bookkeeping fails stays "running" for good, so a half-done import is never shown as done.
#include "domain/company/template_imports.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/company_folders.h"
#include "domain/company/records.h"
#include "domain/company/role_template_markdown.h"
#include "domain/company/role_template_service.h"
#include "domain/company/role_templates.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using storage::Migration;

// Imports role templates from Markdown files and keeps a job row with the counts and a report of
// each run. import_template_files leads: it stores a "running" job, records the start, lists the
// files, imports them one by one, then writes the final counts and records the end. Files of an
// agency tree can be passed over, by their path before reading or by the parse error afterwards,
// and these are kept apart from failures. The built-in import only picks a folder and then takes
// the same path. Creating or updating a job returns the row as read back from the database.
constexpr std::string_view kImportJobs = R"sql(
CREATE TABLE IF NOT EXISTS template_import_jobs (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  import_kind TEXT NOT NULL,
  source_ref TEXT NOT NULL,
  status TEXT NOT NULL,
  total_count INTEGER NOT NULL DEFAULT 0,
  success_count INTEGER NOT NULL DEFAULT 0,
  failure_count INTEGER NOT NULL DEFAULT 0,
  error_summary TEXT,
  report_json TEXT NOT NULL DEFAULT '{}',
  started_at TEXT,
  finished_at TEXT,
  created_by TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_template_import_jobs_tenant_created_at
  ON template_import_jobs(tenant_id, created_at DESC);
)sql";

// Both statements say IF NOT EXISTS, so running them where the table and index are already present
// changes nothing.
constexpr std::array<Migration, 1> kImportJobMigrations = {{
    {40, "0004_template_import_jobs", kImportJobs, nullptr},
}};

}  // namespace

// Leaves out what macOS adds to archives: anything below a "__MACOSX" folder, and side files such
// as "._scout.md". The folder may stand anywhere in the path, but the "._" prefix is tested on the
// last part only.
bool is_ignored_template_path(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "__MACOSX") return true;
  }
  const std::string name = path.filename().string();
  return name.size() > 1 && name.starts_with("._");
}

// Case matters: "a.md" and "a.markdown" are taken, "a.MD" is not.
bool is_markdown_file(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".md" || ext == ".markdown";
}

// Appends to out without clearing it, so the category walk can gather several folders into one
// list. The files come in the order the file system gives them, which is not sorted.
Status collect_markdown_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("读取目录失败({}): {}", dir.string(), ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("读取目录项失败: {}", ec.message());
    const fs::path p = it->path();
    // Tested before descending, so an ignored folder is not entered at all.
    if (is_ignored_template_path(p)) continue;
    std::error_code type_ec;
    // If the type cannot be read, this is false and the entry is judged by its extension like a
    // file.
    if (it->is_directory(type_ec)) {
      NUVRA_TRY(collect_markdown_files(p, out));
    } else if (is_markdown_file(p)) {
      out.push_back(p);
    }
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop; without this
  // check a listing cut short would pass as complete.
  if (ec) return fail("读取目录项失败: {}", ec.message());
  return ok();
}

namespace {

// Binary mode keeps the bytes as they are in the file. An empty file gives an empty string, not an
// error.
Result<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("{}", std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// A file that cannot be read or is not UTF-8 answers false like one without a name, so
// agency_skip_reason passes over such a strategy document and does not report it as failed.
bool markdown_has_frontmatter_name(const fs::path& file) {
  auto text = read_text(file);
  if (!text || !is_valid_utf8(*text)) return false;
  if (!trim_start(*text).starts_with("---")) return false;
  const Frontmatter frontmatter = parse_frontmatter(*text).first;
  const auto name = frontmatter.find("name");
  // A "name" key with a blank value does not count.
  return name != frontmatter.end() && !is_blank(name->second);
}

// Agency trees mix templates with ordinary documents, so missing front matter means "not a
// template" there; for other kinds it is a real failure. The match is on the wording of the error,
// so changing that message would turn these skips into failures.
bool is_skippable_agency_error(std::string_view import_kind, std::string_view error) {
  return is_agency_import_kind(import_kind) &&
         (error.find("模板 frontmatter 缺少 name") != std::string_view::npos ||
          error.find("模板 frontmatter 缺少") != std::string_view::npos);
}

namespace {

std::optional<std::string> category_from_path(const fs::path& file) {
  // Only the folder is passed on, so the file's own name cannot be taken for a category.
  return agency_category_from_path(file.parent_path());
}

// The event type doubles as the message, and the severity stays "info" even for a failed import.
Status audit(storage::Connection& db, const LocalTenantContext& tenant, std::string_view type,
             const std::string& job_id, bj::value details) {
  storage::AuditEventInput e;
  e.tenant_id = tenant.tenant_id;
  e.actor_type = "user";
  e.actor_id = tenant.owner_user_id;
  e.event_type = std::string(type);
  e.scope_kind = "template_import_job";
  e.scope_id = job_id;
  e.severity = "info";
  e.message = std::string(type);
  e.details = std::move(details);
  e.occurred_at = now_rfc3339();
  return storage::record_audit_event(db, e);
}

}  // namespace

Status register_template_import_migrations() {
  return storage::register_app_migrations(kImportJobMigrations);
}

bj::object template_import_job_json(const TemplateImportJob& j) {
  // Absent times and error summaries become null, so the object has the same keys for each job.
  const auto optional = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  return bj::object{{"id", j.id},
                    {"tenantId", j.tenant_id},
                    {"importKind", j.import_kind},
                    {"sourceRef", j.source_ref},
                    {"status", j.status},
                    {"totalCount", j.total_count},
                    {"successCount", j.success_count},
                    {"failureCount", j.failure_count},
                    {"errorSummary", optional(j.error_summary)},
                    {"reportJson", j.report},
                    {"startedAt", optional(j.started_at)},
                    {"finishedAt", optional(j.finished_at)},
                    {"createdBy", j.created_by},
                    {"createdAt", j.created_at},
                    {"updatedAt", j.updated_at}};
}

namespace {

// Ends in a space because the queries append their WHERE clause directly.
constexpr std::string_view kImportJobColumns = "SELECT * FROM template_import_jobs ";

}  // namespace

// Columns are read by name, so their order in the table does not matter. The first one that fails
// ends the read and no partly filled job is returned.
Result<TemplateImportJob> read_template_import_job_row(const storage::Statement& row) {
  storage::RowReader r(row);
  TemplateImportJob job;
  NUVRA_TRY_ASSIGN(job.report, r.json_or_empty_object("report_json"));
  NUVRA_TRY_ASSIGN(job.id, r.text("id"));
  NUVRA_TRY_ASSIGN(job.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(job.import_kind, r.text("import_kind"));
  NUVRA_TRY_ASSIGN(job.source_ref, r.text("source_ref"));
  NUVRA_TRY_ASSIGN(job.status, r.text("status"));
  NUVRA_TRY_ASSIGN(job.total_count, r.int64("total_count"));
  NUVRA_TRY_ASSIGN(job.success_count, r.int64("success_count"));
  NUVRA_TRY_ASSIGN(job.failure_count, r.int64("failure_count"));
  NUVRA_TRY_ASSIGN(job.error_summary, r.optional_text("error_summary"));
  NUVRA_TRY_ASSIGN(job.started_at, r.optional_text("started_at"));
  NUVRA_TRY_ASSIGN(job.finished_at, r.optional_text("finished_at"));
  NUVRA_TRY_ASSIGN(job.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(job.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(job.updated_at, r.text("updated_at"));
  return job;
}


Result<std::vector<TemplateImportJob>> list_template_import_jobs(storage::Connection& connection,
                                                                 std::string_view tenant_id,
                                                                 std::uint32_t limit) {
  // The filter and order match the table's index on tenant and creation time.
  auto s = connection.prepare(std::string(kImportJobColumns) +
                              "WHERE tenant_id = ?1 ORDER BY created_at DESC LIMIT ?2");
  if (!s) return fail("Failed to prepare import job query: {}", s.error());
  auto bind = [&]() -> Status {
    NUVRA_TRY(s->bind_text(1, tenant_id));
    // The limit is unsigned before it is widened, so it cannot reach SQLite as a negative number,
    // which would mean no limit.
    return s->bind_int64(2, limit);
  };
  if (Status bound = bind(); !bound) return fail("Failed to query import job: {}", bound.error());
  return storage::collect_rows(*s, read_template_import_job_row,
                               "Failed to query import job: ", "Failed to read import job: ");
}

Result<TemplateImportJob> get_template_import_job(storage::Connection& connection,
                                                  std::string_view job_id) {
  // The lambda gathers the failures of preparing, binding, stepping and reading, so that all of
  // them get one prefix below.
  auto read = [&]() -> Result<TemplateImportJob> {
    NUVRA_TRY_LET(storage::Statement s,
                  connection.prepare(std::string(kImportJobColumns) + "WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, job_id));
    NUVRA_TRY(storage::step_to_row(s));
    return read_template_import_job_row(s);
  };
  auto job = read();
  if (!job) return fail("Failed to read import job: {}", job.error());
  return job;
}

bj::object template_import_result_json(const TemplateImportResult& r) {
  bj::array imported(r.imported_templates.begin(), r.imported_templates.end());
  bj::array skipped(r.skipped_files.begin(), r.skipped_files.end());
  return bj::object{{"job", template_import_job_json(r.job)},
                    {"importedTemplates", std::move(imported)},
                    {"skippedFiles", std::move(skipped)}};
}

// Shortens each imported template to the listed keys and leaves the job and the skipped files as
// they are. A key the template lacks becomes null, so the rows all have the same shape.
bj::object template_import_answer_json(const TemplateImportResult& r) {
  bj::object out = template_import_result_json(r);
  bj::array listed;
  for (const bj::object& row : r.imported_templates) {
    bj::object summary;
    for (std::string_view key :
         {"id", "slug", "title", "summary", "category", "sourceKind", "sourceRef", "sourceVersion",
          "status", "updatedAt", "qualityWarnings", "warningCount"}) {
      const bj::value* value = row.if_contains(key);
      summary[key] = value != nullptr ? *value : bj::value(nullptr);
    }
    listed.push_back(std::move(summary));
  }
  out["importedTemplates"] = std::move(listed);
  return out;
}

// Both kinds share the category walk, the skip rules and the import root below.
bool is_agency_import_kind(std::string_view kind) {
  return kind == "agency_agents" || kind == "agency_repo";
}

Result<std::vector<fs::path>> collect_template_files(const fs::path& source,
                                                     std::string_view import_kind) {
  std::vector<fs::path> out;
  const std::string own = source.filename().string();
  // In a folder with one of these exact names only the known category folders are walked, so
  // documents at its top level are not listed at all. An agency source with another name is walked
  // in full.
  if (is_agency_import_kind(import_kind) && (own == "agency-agents" || own == "agency-agents-zh")) {
    for (std::string_view category : kAgencyCategories) {
      std::error_code ec;
      // An edition need not have all the categories; a missing one is passed over.
      if (fs::is_directory(source / category, ec)) {
        NUVRA_TRY(collect_markdown_files(source / category, out));
      }
    }
    return out;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  // A status that cannot be read is reported in the same words as a path that is not there.
  if (ec || !fs::exists(status)) return fail("路径不存在: {}", source.string());
  if (fs::is_directory(status)) {
    NUVRA_TRY(collect_markdown_files(source, out));
  } else if (!is_ignored_template_path(source) && is_markdown_file(source)) {
    out.push_back(source);
  }
  return out;
}

// Gives the reason to leave a file out, or nothing when it should be tried. The rules hold only
// inside a folder named agency-agents or agency-agents-zh, so agency files kept elsewhere are all
// tried.
std::optional<std::string> agency_skip_reason(std::string_view import_kind, const fs::path& file) {
  if (!is_agency_import_kind(import_kind)) return std::nullopt;
  std::string p = file.string();
  // With one kind of separator the patterns below also match Windows paths.
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto has = [&](std::string_view part) { return p.find(part) != std::string::npos; };
  if (!(p.ends_with("/agency-agents") || p.ends_with("/agency-agents-zh") ||
        has("/agency-agents/") || has("/agency-agents-zh/"))) {
    return std::nullopt;
  }
  // The slashes on both sides make these match whole folder names: "/examples/" does not match
  // "my-examples" or "examples.md".
  if (has("/.github/")) return "repository metadata";
  if (has("/integrations/")) return "integration docs";
  if (has("/examples/")) return "examples";
  if (has("/scripts/")) return "script docs";
  const std::string name = file.filename().string();
  // These names are documents only in certain places. "strategy/QUICKSTART.md" is left out, but
  // "design/QUICKSTART.md" reaches the return below and is tried as a template.
  if (ascii_lowercase(name) == "readme.md" || name == "QUICKSTART.md" ||
      name == "CONTRIBUTING.md" || name == "EXECUTIVE-BRIEF.md") {
    if (p.ends_with("/README.md") || p.ends_with("/CONTRIBUTING.md") ||
        p.ends_with("/strategy/EXECUTIVE-BRIEF.md") || p.ends_with("/strategy/QUICKSTART.md")) {
      return "repository docs";
    }
    return std::nullopt;
  }
  // The one rule that reads the file, so it comes after those that need only the path. A strategy
  // file with a name in its front matter is still imported.
  if (has("/strategy/") && !markdown_has_frontmatter_name(file)) {
    return "strategy docs without template frontmatter";
  }
  return std::nullopt;
}

Result<TemplateImportJob> create_template_import_job(storage::Connection& connection,
                                                     const NewTemplateImportJob& input) {
  const std::string id = new_uuid_v4();
  // Run on the spot, so that a failure in any bind or in the insert gets the one prefix below. The
  // counts start at zero, the report as an empty object and the finish time as NULL.
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement s,
                  connection.prepare(
                      "INSERT INTO template_import_jobs (id, tenant_id, import_kind, source_ref, "
                      "status, total_count, success_count, failure_count, error_summary, "
                      "report_json, started_at, finished_at, created_by, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, 0, NULL, '{}', ?6, NULL, ?7, ?8, ?8)"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, input.tenant_id));
    NUVRA_TRY(s.bind_text(3, input.import_kind));
    NUVRA_TRY(s.bind_text(4, input.source_ref));
    NUVRA_TRY(s.bind_text(5, input.status));
    NUVRA_TRY(storage::bind_optional_text(s, 6, input.started_at));
    NUVRA_TRY(s.bind_text(7, input.created_by));
    // Bound once and used for both created_at and updated_at, so the two are equal in a new job.
    NUVRA_TRY(s.bind_text(8, now_rfc3339()));
    return s.run();
  }();
  if (!written) return fail("Failed to create import job: {}", written.error());
  return get_template_import_job(connection, id);
}

// Overwrites the status, all three counts, the summary, the report and the finish time together,
// so the caller must pass the complete final state and not just what changed. The source, kind,
// creator and start time stay as they were.
Result<TemplateImportJob> update_template_import_job(storage::Connection& connection,
                                                     const TemplateImportJobUpdate& update) {
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement s,
                  connection.prepare(
                      "UPDATE template_import_jobs SET status = ?2, total_count = ?3, "
                      "success_count = ?4, failure_count = ?5, error_summary = ?6, "
                      "report_json = ?7, finished_at = ?8, updated_at = ?9 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, update.id));
    NUVRA_TRY(s.bind_text(2, update.status));
    NUVRA_TRY(s.bind_int64(3, update.total_count));
    NUVRA_TRY(s.bind_int64(4, update.success_count));
    NUVRA_TRY(s.bind_int64(5, update.failure_count));
    NUVRA_TRY(storage::bind_optional_text(s, 6, update.error_summary));
    NUVRA_TRY(s.bind_text(7, json::write(update.report)));
    NUVRA_TRY(storage::bind_optional_text(s, 8, update.finished_at));
    NUVRA_TRY(s.bind_text(9, now_rfc3339()));
    return s.run();
  }();
  if (!written) return fail("Failed to update import job: {}", written.error());
  return get_template_import_job(connection, update.id);
}

Result<TemplateImportResult> import_template_files(const fs::path& source,
                                                   std::string_view import_kind) {
  NUVRA_TRY_LET(LocalCompanyScope scope, open_local_company_scope());
  storage::Connection& db = scope.connection;
  // The scope's ids in the form audit() takes; the scope's user stands as the owner.
  LocalTenantContext tenant;
  tenant.tenant_id = scope.tenant_id;
  tenant.owner_user_id = scope.user_id;
  TemplateImportJob job;
  // The row is stored before the files are listed, so that the events and any later failure have a
  // job to refer to.
  NUVRA_TRY_ASSIGN(job, create_template_import_job(db, {.tenant_id = scope.tenant_id,
                                                        .import_kind = std::string(import_kind),
                                                        .source_ref = source.string(),
                                                        .status = "running",
                                                        .created_by = scope.user_id,
                                                        .started_at = now_rfc3339()}));
  NUVRA_TRY(audit(db, tenant, "template.import.started", job.id,
                  bj::object{{"path", job.source_ref}, {"importKind", job.import_kind}}));
  NUVRA_TRY_LET(std::vector<fs::path> files, collect_template_files(source, import_kind));

  const bool agency = is_agency_import_kind(import_kind);
  const fs::path root = agency
                            ? storage_plane::data_dir() / "companies" / "imports" / "agency-agents"
                            : storage_plane::data_dir() / "companies" / "templates" / "role";
  // "agency_repo" imports are stored as "agency_agents" too, so the two kinds differ only in the
  // job row and the start event.
  const std::string source_kind = agency ? "agency_agents" : "local_import";
  // tried holds the imported and the failed files, skipped those left out on purpose. With five
  // files, one skipped, three imported and one failed, tried has four entries and the job counts
  // 4, 3 and 1.
  bj::array tried, skipped, failed;
  TemplateImportResult result;
  for (const fs::path& file : files) {
    if (agency) {
      if (auto reason = agency_skip_reason(import_kind, file)) {
        skipped.emplace_back(file.string() + ": " + *reason);
        continue;
      }
    }
    // Wraps the steps for one file, so that an early return inside it ends this file and not the
    // whole job.
    auto imported = [&]() -> Result<bj::object> {
      auto text = read_text(file);
      if (!text) return fail("读取模板文件失败({}): {}", file.string(), text.error().text());
      NUVRA_TRY_LET(RoleTemplateDocument draft, parse_role_template_markdown(*text, file));
      // A category from the front matter wins; the folder's name is used only when there is none.
      if (!draft.category) draft.category = category_from_path(file);
      NUVRA_TRY_LET(
          ImportedRoleTemplate stored,
          import_role_template_markdown(scope, *text, draft, root, source_kind, file.string()));
      // The stored row as the template library shows it, with its quality warnings.
      NUVRA_TRY_LET(OpcRoleTemplate row, load_role_template_row(db, stored.template_summary.id));
      return role_template_detail_json(row).as_object();
    }();
    if (imported) {
      // The path is listed as tried only once the outcome is known, because a file can still turn
      // out to be skipped after parsing.
      tried.emplace_back(file.string());
      result.imported_templates.push_back(std::move(*imported));
      continue;
    }
    const std::string error = imported.error().text();
    // The second way to be skipped: the path looked like a template, but the parser found its
    // front matter lacking.
    if (is_skippable_agency_error(import_kind, error)) {
      skipped.emplace_back(file.string() + ": " + error);
    } else {
      tried.emplace_back(file.string());
      failed.emplace_back(file.string() + ": " + error);
      // The result's skipped_files lists only failures; files left out on purpose appear only in
      // the job's report.
      result.skipped_files.push_back(file.string() + ": " + error);
    }
  }
  const std::size_t ok_count = result.imported_templates.size();
  // Skipped files affect neither the status nor the counts, so a run with nothing but skipped
  // files, or with none at all, is "completed". With failures, one imported file is enough for
  // "partial". The report lists the skipped files under both "ignored" and "skipped".
  TemplateImportJobUpdate end{
      .id = job.id,
      .status = failed.empty() ? "completed" : ok_count > 0 ? "partial" : "failed",
      .total_count = static_cast<std::int64_t>(ok_count + failed.size()),
      .success_count = static_cast<std::int64_t>(ok_count),
      .failure_count = static_cast<std::int64_t>(failed.size()),
      .report = bj::object{
          {"files", tried}, {"ignored", skipped}, {"skipped", skipped}, {"failed", failed}}};
  // Left unset without failures, so a completed job has no summary.
  if (!failed.empty()) end.error_summary = std::to_string(failed.size()) + " 个文件导入失败";
  end.finished_at = now_rfc3339();
  NUVRA_TRY_ASSIGN(job, update_template_import_job(db, end));
  // A "partial" job is recorded as completed too; only a run in which nothing was imported and
  // something failed is recorded as failed.
  NUVRA_TRY(audit(db, tenant,
                  job.status == "failed" ? "template.import.failed" : "template.import.completed",
                  job.id, job.report));
  // Moved only now, because the event above still reads the job.
  result.job = std::move(job);
  return result;
}

Result<fs::path> resolve_builtin_template_dir(const fs::path& resource_dir,
                                              const std::optional<std::string>& locale) {
  // "zh_CN" becomes "zh-cn" and counts as Chinese, as does plain "zh"; "zhx" does not. A missing
  // locale becomes an empty text and so prefers the other edition.
  std::string normalised = ascii_lowercase(trim(locale.value_or("")));
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  const bool chinese = normalised == "zh" || normalised.starts_with("zh-");
  const std::array<std::string_view, 2> editions =
      chinese ? std::array<std::string_view, 2>{"agency-agents-zh", "agency-agents"}
              : std::array<std::string_view, 2>{"agency-agents", "agency-agents-zh"};
  // The place is tried before the edition: if the first folder holds only the less wanted edition,
  // that one is used even when the second folder has the preferred one.
  for (const fs::path& base :
       {resource_dir / "opc-templates", resource_dir / "resources" / "opc-templates"}) {
    for (std::string_view edition : editions) {
      std::error_code ec;
      if (fs::is_directory(base / edition, ec)) return base / edition;
    }
  }
  return fail("未找到内置模板目录: {}", (resource_dir / "opc-templates").string());
}

Result<TemplateImportResult> import_builtin_templates(const fs::path& resource_dir,
                                                      const std::optional<std::string>& locale) {
  // Comes first, so that a refused write neither looks for the folder nor leaves a job row behind.
  NUVRA_TRY(storage::guard_read_only_write("opc.template.import_builtin"));
  NUVRA_TRY_LET(fs::path folder, resolve_builtin_template_dir(resource_dir, locale));
  // The resolved folder has one of the two agency names, so collect_template_files walks only its
  // category folders and the path rules for skipping apply.
  return import_template_files(folder, "agency_agents");
}

}  // namespace nuvra::domain::company
