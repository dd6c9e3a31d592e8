// Importing role templates from Markdown files on disk as one recorded job: a file, a folder,
// or a copy of the "agency-agents" role catalogue (English or Chinese edition), whose repository
// documents are skipped with their reason. The job row says what was tried, imported, skipped
// and failed; the audit log gets a start and an end event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
class Statement;
}  // namespace nuvra::storage

namespace nuvra::domain::company {

// Adds "0004_template_import_jobs" to the app.db migration list. Idempotent.
Status register_template_import_migrations();

struct TemplateImportJob {
  std::string id, tenant_id, import_kind, source_ref, status;
  std::int64_t total_count = 0, success_count = 0, failure_count = 0;
  std::optional<std::string> error_summary;
  boost::json::value report;  // an object; {} until the end
  std::optional<std::string> started_at, finished_at;
  std::string created_by, created_at, updated_at;
};
// The current row of a `template_import_jobs` query, columns found by name (report_json
// first); the first missing or mistyped column fails it. A report that does not parse reads
// as {}.
Result<TemplateImportJob> read_template_import_job_row(const storage::Statement& row);

// The keys in their declared order.
boost::json::object template_import_job_json(const TemplateImportJob& job);

struct TemplateImportResult {
  TemplateImportJob job;
  std::vector<boost::json::object> imported_templates;  // stored rows with their warnings
  std::vector<std::string> skipped_files;               // the report's "failed" entries
};
// "job", "importedTemplates", "skippedFiles", in this order.
boost::json::object template_import_result_json(const TemplateImportResult& result);
// What the import commands answer: the same, each imported template as its listing row ("id",
// "slug", "title", "summary", "category", "sourceKind", "sourceRef", "sourceVersion",
// "status", "updatedAt", "qualityWarnings", "warningCount").
boost::json::object template_import_answer_json(const TemplateImportResult& result);

// By its extension: ".md" or ".markdown".
bool is_markdown_file(const std::filesystem::path& path);
// Below a "__MACOSX" folder, or an AppleDouble "._" file.
bool is_ignored_template_path(const std::filesystem::path& path);
// Appends the Markdown files below `dir` in listing order, ignored entries passed over;
// "读取目录失败({}): {}" / "读取目录项失败: {}" end the walk.
Status collect_markdown_files(const std::filesystem::path& dir,
                              std::vector<std::filesystem::path>& out);
// The file begins (after white space) with a frontmatter block whose name is not blank.
bool markdown_has_frontmatter_name(const std::filesystem::path& file);

// "agency_agents" and "agency_repo" switch the catalogue's rules on.
bool is_agency_import_kind(std::string_view kind);
// The Markdown files of a source, in listing order (the catalogue: its 20 category folders
// only); "路径不存在: {}" for a source that is not there.
Result<std::vector<std::filesystem::path>> collect_template_files(
    const std::filesystem::path& source, std::string_view import_kind);
// Why a file of the catalogue is no template ("repository docs", ...), or nothing.
std::optional<std::string> agency_skip_reason(std::string_view import_kind,
                                              const std::filesystem::path& file);
// A missing frontmatter name passes a catalogue file over instead of failing it.
bool is_skippable_agency_error(std::string_view import_kind, std::string_view error);

// The tenant's import jobs, newest first, at most `limit` (0 gives none); a report that does not
// parse reads as {}.
Result<std::vector<TemplateImportJob>> list_template_import_jobs(storage::Connection& connection,
                                                                 std::string_view tenant_id,
                                                                 std::uint32_t limit);

// Any tenant's job by id; "Failed to read import job: " and the cause, also for no such job.
Result<TemplateImportJob> get_template_import_job(storage::Connection& connection,
                                                  std::string_view job_id);

struct NewTemplateImportJob {
  std::string tenant_id, import_kind, source_ref, status, created_by;
  std::optional<std::string> started_at;
};
// A new job with zero counts, an empty report and no finish, read back; "Failed to create import
// job: " and the cause.
Result<TemplateImportJob> create_template_import_job(storage::Connection& connection,
                                                     const NewTemplateImportJob& input);

struct TemplateImportJobUpdate {
  std::string id, status;
  std::int64_t total_count = 0, success_count = 0, failure_count = 0;
  std::optional<std::string> error_summary;  // none clears a stored one
  std::optional<std::string> finished_at;    // likewise
  boost::json::value report = boost::json::object();
};
// Every listed column as given, stamped now, read back ("Failed to read import job: Query
// returned no rows" for an unknown id); "Failed to update import job: " and the cause.
Result<TemplateImportJob> update_template_import_job(storage::Connection& connection,
                                                     const TemplateImportJobUpdate& update);

Result<TemplateImportResult> import_template_files(const std::filesystem::path& source,
                                                   std::string_view import_kind);

// "<resources>/opc-templates" or "<resources>/resources/opc-templates", the edition the locale
// prefers first ("zh" and "zh-*" the Chinese one).
Result<std::filesystem::path> resolve_builtin_template_dir(
    const std::filesystem::path& resource_dir, const std::optional<std::string>& locale);
// The built-in catalogue of the resource folder imported as "agency_agents", refused in
// read-only mode before the folder is looked for.
Result<TemplateImportResult> import_builtin_templates(const std::filesystem::path& resource_dir,
                                                      const std::optional<std::string>& locale);

}  // namespace nuvra::domain::company
