// Create, read, list, pin and archive. No operation wraps files and row in one transaction:
// files are written before the row, and reconcile repairs the index from the folders.
#include "domain/live_artifacts/store.h"

#include "domain/workflow_capabilities/media_jobs.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/display_titles.h"
#include "domain/live_artifacts/page_libraries.h"
#include "domain/live_artifacts/payload.h"
#include "domain/live_artifacts/renderer.h"
#include "domain/live_artifacts/visible_files.h"
#include "domain/live_artifacts/zip_archive.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage_plane/roots.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The CHECK lists hold the accepted kinds and states, so a new value needs a migration as well as
// a change in its parser. A refresh run has no 'idle' state, which belongs to the artifact alone.
// Runs and versions name their artifact with ON DELETE CASCADE. Timestamps are text and are sorted
// as text, so they must share one format.
constexpr std::string_view kLiveArtifactsV1 = R"sql(
CREATE TABLE IF NOT EXISTS live_artifacts (
  artifact_id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  workspace_id TEXT NOT NULL,
  project_id TEXT,
  session_id TEXT,
  run_id TEXT,
  turn_id TEXT,
  kind TEXT NOT NULL CHECK(kind IN ('live_dashboard', 'live_document', 'live_table',
    'live_media_board', 'live_workflow_console', 'interactive_tool', 'live_agent_workspace')),
  title TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('creating', 'ready', 'failed', 'stale', 'archived')),
  refresh_status TEXT NOT NULL CHECK(refresh_status IN ('idle', 'running', 'succeeded', 'failed',
    'cancelled', 'blocked')),
  preview_path TEXT,
  manifest_path TEXT,
  manifest_summary_json TEXT NOT NULL DEFAULT '{}',
  origin_device_id TEXT,
  origin_device_label TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_refreshed_at TEXT,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_live_artifacts_workspace_updated
  ON live_artifacts(workspace_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_artifacts_project_updated
  ON live_artifacts(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_artifacts_run ON live_artifacts(run_id);
CREATE INDEX IF NOT EXISTS idx_live_artifacts_status
  ON live_artifacts(workspace_id, status, refresh_status);
CREATE INDEX IF NOT EXISTS idx_live_artifacts_kind ON live_artifacts(workspace_id, kind);
CREATE TABLE IF NOT EXISTS live_artifact_refresh_runs (
  refresh_id TEXT PRIMARY KEY,
  artifact_id TEXT NOT NULL REFERENCES live_artifacts(artifact_id) ON DELETE CASCADE,
  workspace_id TEXT NOT NULL,
  run_id TEXT,
  status TEXT NOT NULL CHECK(status IN ('running', 'succeeded', 'failed', 'cancelled', 'blocked')),
  source_count INTEGER NOT NULL DEFAULT 0,
  refresh_trail_path TEXT,
  error_code TEXT,
  error_summary TEXT,
  audit_id TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_live_artifact_refresh_artifact
  ON live_artifact_refresh_runs(artifact_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_artifact_refresh_workspace
  ON live_artifact_refresh_runs(workspace_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_artifact_refresh_audit
  ON live_artifact_refresh_runs(audit_id);
CREATE TABLE IF NOT EXISTS live_artifact_versions (
  version_id TEXT PRIMARY KEY,
  artifact_id TEXT NOT NULL REFERENCES live_artifacts(artifact_id) ON DELETE CASCADE,
  workspace_id TEXT NOT NULL,
  created_by_run_id TEXT,
  label TEXT,
  version_path TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_live_artifact_versions_artifact
  ON live_artifact_versions(artifact_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_live_artifact_versions_workspace
  ON live_artifact_versions(workspace_id, created_at DESC);
)sql";

// One name per artifact, kept apart from the title in live_artifacts. There is no foreign key, so
// the table puts no condition on whether the artifact has a row.
constexpr std::string_view kDisplayNames = R"sql(
CREATE TABLE IF NOT EXISTS artifact_display_names (
  artifact_id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL
);
)sql";

// Rows from before this column take the default 'model', so an old name counts as a filled
// placeholder and not as the user's choice.
constexpr std::string_view kDisplayNameSource = R"sql(
-- Who set the name: 'model' fills a placeholder for display only; 'user' is the person's own name and always wins.
ALTER TABLE artifact_display_names ADD COLUMN source TEXT NOT NULL DEFAULT 'model' CHECK (source IN ('model', 'user'));
)sql";

// The last entry alters the table that the second one creates, so their order must stay.
constexpr std::array kMigrations = {
    storage::Migration{320, "0032_live_artifacts_v1", kLiveArtifactsV1},
    storage::Migration{1310, "0131_artifact_display_names", kDisplayNames},
    storage::Migration{1320, "0132_artifact_display_name_source", kDisplayNameSource},
};

// An absent row is an empty optional, not an error. The select list and the row mapper are a pair:
// the mapper reads the columns in the order in which the list names them. Errors come back without
// context, and callers add their own prefix.
Result<std::optional<LiveArtifactRecord>> select_record(storage::Connection& c,
                                                        std::string_view artifact_id) {
  auto read = [&]() -> Result<std::optional<LiveArtifactRecord>> {
    NUVRA_TRY_LET(auto st,
                  c.prepare(fmt::format("SELECT {} FROM live_artifacts WHERE artifact_id = ?1",
                                        live_artifact_select_list())));
    NUVRA_TRY(st.bind_text(1, artifact_id));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<LiveArtifactRecord>();
    NUVRA_TRY_LET(auto record, map_live_artifact_row(st));
    return std::optional<LiveArtifactRecord>(std::move(record));
  };
  return read();
}

// Trims an optional text and turns a blank one into no value. A project id of "  " is thus stored
// as null and treated like none at all.
std::optional<std::string> owned(const std::optional<std::string>& v) {
  return trimmed_non_blank_owned(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

// Accepts 1 to 80 characters of a-z, 0-9 and '-'. Dots and slashes are out, so a stem cannot name
// another folder: "a/b", "a.b" and "About" all fail. The limit applies to the stem, without its
// ".html".
bool is_site_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 80) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

// Gives null when the value is not an object, the key is absent or the member is not a string; a
// JSON null counts as missing too. The pointer leads into the given value and holds as long as
// that value is unchanged.
const bj::value* text_member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

Result<std::string> require_page_path(const bj::value& page) {
  const bj::value* path = text_member(page, "path");
  if (!path) return fail("static site page path is missing");
  return std::string(path->get_string());
}

// The page stem: the path without its ".html" (exact case), which must then be a safe slug.
Result<std::string> require_html_page_stem(std::string_view path) {
  // Five is the length of ".html". The bare name ".html" passes here with an empty stem, which the
  // slug check then refuses.
  if (!path.ends_with(".html")) return fail("static site page path must end in .html");
  return std::string(path.substr(0, path.size() - 5));
}

// Returns a view into the page, without a copy, so the page must outlive it.
Result<std::string_view> require_page_html(const bj::value& page) {
  const bj::value* html = text_member(page, "html");
  if (!html) return fail("static site page HTML is missing");
  return std::string_view(html->get_string());
}

// Up to twelve pages in "site", the same pages in "site.zip" and the markdown beside them.
// Each page is checked before any file of it is written; the first page must render exactly
// as the saved preview, since "index.html" stands for the artifact.
Status write_static_site_export(const LiveArtifactCreatePlan& plan) {
  const bj::object* data = plan.data.if_object();
  const bj::value* pages_value = data ? data->if_contains("pages") : nullptr;
  if (!pages_value || !pages_value->is_array()) return fail("static site pages are missing");
  const bj::array& pages = pages_value->get_array();
  if (pages.empty() || pages.size() > 12) return fail("static site requires 1 to 12 pages");
  // All pages are rendered in one format, taken from the manifest and not from the page.
  const std::string kind = static_site_document_format(plan.manifest);
  const fs::path site = plan.folder / "site";
  std::error_code ec;
  fs::create_directories(site, ec);
  if (ec) return fail("create static site directory failed: {}", ec.message());
  // The archive is opened before the loop and filled page by page. If the third page is refused,
  // the first two are already in the folder; the error reaches the creation, which then inserts no
  // row.
  auto opened = LiveArtifactZip::create(plan.folder / "site.zip", now());
  if (!opened) return fail("create static site ZIP failed: {}", opened.error().text());
  LiveArtifactZip& archive = **opened;
  // Holds the paths of the pages seen so far, so a second "a.html" is refused before it can
  // replace the first.
  std::set<std::string, std::less<>> used;
  // Writes the same bytes to the folder and to the archive under the same name, which keeps the
  // two alike. Names must be checked before they come here, since they are joined to the folder as
  // they are.
  auto put = [&](const std::string& name, const std::string& content) -> Status {
    NUVRA_TRY(write_file_atomically(site / name, content));
    return archive.entry(name, content);
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const bj::value& page = pages[i];
    // The steps go from the name to the contents: path present, ending, stem and duplicates, HTML
    // present, then rendering. A page with several faults reports the first of these.
    NUVRA_TRY_LET(const std::string path, require_page_path(page));
    NUVRA_TRY_LET(const std::string slug, require_html_page_stem(path));
    if (!is_site_slug(slug) || used.contains(path))
      return fail("static site page path is unsafe or duplicated");
    used.insert(path);
    NUVRA_TRY_LET(const std::string_view html, require_page_html(page));
    // Title, id and data are those of the artifact, so pages can use the same placeholders as its
    // own template.
    NUVRA_TRY_LET(std::string rendered,
                  render_live_artifact_preview(kind, plan.record.title, plan.record.artifact_id,
                                               html, plan.data));
    // The comparison uses the text before the libraries are embedded, because the saved preview is
    // the plain rendering too. One extra space in the first page's HTML is enough to fail.
    if (i == 0 && rendered != plan.preview_text)
      return fail("static site index does not match saved preview");
    // Done once and used for both the page and its index copy, so the two files are identical.
    const std::string content = embed_page_libraries(rendered);
    NUVRA_TRY(put(path, content));
    // If the first page is "intro.html", its content is also written as "index.html". If it is
    // already called "index.html", the copy is left out.
    if (i == 0 && path != "index.html") NUVRA_TRY(put("index.html", content));
    // Named after the stem, so "intro.html" gets "intro.md" next to it and in the archive. A
    // markdown member that is not text is passed over without an error.
    if (const bj::value* markdown = text_member(page, "markdown"))
      NUVRA_TRY(put(slug + ".md", std::string(markdown->get_string())));
  }
  // Stands for the whole site, so it goes beside the "site" folder and is not added to the
  // archive.
  if (const bj::value* fallback = text_member(plan.data, "markdownFallback"))
    NUVRA_TRY(write_file_atomically(plan.folder / "site.md", fallback->get_string()));
  if (Status finished = archive.finish(); !finished)
    return fail("finish static site ZIP failed: {}", finished.error().text());
  return ok();
}

// Looks for metadata.deliveryContract.primaryPreview and compares it with exact case. A missing
// level or one of the wrong type means no site, not an error.
bool asks_for_static_site(const bj::value& manifest) {
  const auto* o = manifest.if_object();
  if (!o) return false;
  const auto* metadata = o->if_contains("metadata");
  if (!metadata || !metadata->is_object()) return false;
  const auto* contract = metadata->get_object().if_contains("deliveryContract");
  if (!contract || !contract->is_object()) return false;
  const auto* primary = contract->get_object().if_contains("primaryPreview");
  return primary && primary->is_string() && primary->get_string() == "static_site";
}

// Writes files, then the row, then reads the row back, so the caller gets what the database holds
// and not the plan. The read uses the same connection and therefore also sees a row that an open
// transaction has not committed.
Result<LiveArtifactRecord> insert_live_artifact(storage::Connection& c,
                                                const LiveArtifactCreatePlan& plan) {
  // A failure here returns before the row is touched: the folder may remain, but the index does
  // not list it.
  NUVRA_TRY(write_live_artifact_files(plan));
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare(live_artifact_insert_sql()));
    NUVRA_TRY(bind_live_artifact_row(st, plan.record));
    return st.run();
  };
  if (Status s = insert(); !s) return fail("create live artifact index failed: {}", s.error());
  auto back = select_record(c, plan.record.artifact_id);
  if (!back) return fail("read created live artifact: {}", back.error());
  if (!*back) return fail("read created live artifact: {}", storage::kNoRows);
  // Comes last because it works from the stored record.
  sync_live_artifact_visible_files(**back);
  return std::move(**back);
}

// The creation holds the job's recovery lease for the length of its transaction.
Result<storage::Transaction> begin_media_job_guarded_transaction(storage::Connection& c,
                                                                 const MediaJobGuard& guard) {
  // The lease needs an owner. Without one the guard rests on the job id alone and the lease stays
  // empty.
  std::optional<workflow_capabilities::MediaJobRecoveryLease> lease;
  if (guard.recovery_owner) {
    lease = workflow_capabilities::MediaJobRecoveryLease{guard.media_job_id, *guard.recovery_owner};
  }
  return workflow_capabilities::begin_media_job_guarded_transaction(c, lease, guard.media_job_id);
}

}  // namespace

Status register_live_artifact_migrations() { return storage::register_app_migrations(kMigrations); }

// Creation, pinning and archiving all take this lock, so two of them cannot change the same
// artifact at once. It does not wait: a lock held elsewhere gives "artifact_mutation_busy", and a
// folder or file that cannot be used gives the other code. The returned lock must be kept in a
// variable for as long as the change lasts.
Result<storage::FileLock> lock_artifact_mutations(std::string_view artifact_id) {
  // The id becomes part of a file name, so it is validated before the path is built.
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(artifact_id, "artifactId"));
  const fs::path folder = storage_plane::state_dir() / "artifact-mutations";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("artifact_mutation_lock_unavailable");
  auto lock = storage::try_lock_file(folder / (id + ".lock"));
  if (!lock) return fail("artifact_mutation_lock_unavailable");
  if (!*lock) return fail("artifact_mutation_busy");
  return std::move(**lock);
}

// Starts from the resolved workspace root and refines it with the stored project info. If the
// database cannot be opened or holds no info, the first answer stands, so this lookup does not
// fail for lack of a database.
Result<company::ProjectWorkspaceEntry> live_artifact_project_root(
    std::optional<std::string_view> project_id) {
  NUVRA_TRY_LET(company::ProjectWorkspaceEntry entry,
                company::resolve_project_workspace_root(project_id));
  if (auto c = storage::open_app_database()) {
    if (auto info = company::read_project_workspace_info(*c, entry.project_id); info && *info) {
      entry = std::move(**info);
      // Live artifacts stay in the user's own folder of an external project.
      if (entry.external_root) entry.workspace_root = *entry.external_root;
    }
  }
  return entry;
}

// All artifacts of a project lie under this folder, one subfolder per artifact id. A change of
// project therefore means a move of the folder.
Result<fs::path> live_artifacts_root(std::optional<std::string_view> project_id) {
  NUVRA_TRY_LET(auto entry, live_artifact_project_root(project_id));
  return entry.workspace_root / "Artifacts" / ".nuvra" / "live";
}

// The id is joined to the path unchecked; callers validate it first.
Result<fs::path> live_artifact_folder(std::optional<std::string_view> project_id,
                                      std::string_view artifact_id) {
  NUVRA_TRY_LET(fs::path root, live_artifacts_root(project_id));
  return root / std::string(artifact_id);
}

// Reads document.format. A manifest without it, or with another shape, gives no value, which
// leaves the default to the caller.
std::optional<std::string> manifest_document_format(const bj::value& manifest) {
  if (const auto* o = manifest.if_object()) {
    if (const auto* document = o->if_contains("document"); document && document->is_object()) {
      const auto* format = document->get_object().if_contains("format");
      if (format && format->is_string()) return std::string(format->get_string());
    }
  }
  return std::nullopt;
}

// Builds the whole artifact in memory: row, manifest, data and rendered preview. It writes no
// files and no row itself, so bad input or a template that fails to render is refused before
// anything has to be cleaned up.
Result<LiveArtifactCreatePlan> prepare_live_artifact_create(const LiveArtifactCreateInput& input) {
  // A caller may choose the id; otherwise a new one is made. Both go through the same check, as
  // the id also names the folder and the lock.
  NUVRA_TRY_LET(std::string artifact_id,
                validate_artifact_identifier(
                    input.artifact_id ? *input.artifact_id : new_live_artifact_id(), "artifactId"));
  NUVRA_TRY_LET(std::string workspace_id,
                validate_artifact_identifier(input.workspace_id.value_or("local"), "workspaceId"));
  NUVRA_TRY_LET(std::string kind, parse_live_artifact_kind(input.kind));
  NUVRA_TRY_LET(std::string format,
                parse_live_artifact_document_format(
                    input.document_format ? std::optional<std::string_view>(*input.document_format)
                                          : std::nullopt));
  const std::string title(trim(input.title));
  if (title.empty()) return fail("live artifact title cannot be empty");

  LiveArtifactCreatePlan plan;
  // Without data the payload is just the trimmed title, which gives a template something to show.
  plan.data = input.data_json ? *input.data_json : bj::value(bj::object{{"title", title}});
  bj::value sources = input.sources_json ? *input.sources_json : bj::value(bj::array());
  bj::value actions = input.actions_json ? *input.actions_json : default_live_artifact_actions();
  plan.provenance = input.provenance_json ? *input.provenance_json : bj::value(bj::object());
  bj::value metadata = input.metadata_json ? *input.metadata_json : bj::value(bj::object());
  // Defaults are checked along with given values. This comes before the parts are copied into the
  // manifest, and each label tells the caller which input was refused.
  NUVRA_TRY(validate_live_artifact_payload(plan.data, "dataJson"));
  NUVRA_TRY(validate_live_artifact_payload(sources, "sourcesJson"));
  NUVRA_TRY(validate_live_artifact_payload(actions, "actionsJson"));
  NUVRA_TRY(validate_live_artifact_payload(plan.provenance, "provenanceJson"));
  NUVRA_TRY(validate_live_artifact_payload(metadata, "metadataJson"));

  LiveArtifactRecord& r = plan.record;
  r.artifact_id = artifact_id;
  r.workspace_id = workspace_id;
  r.project_id = owned(input.project_id);
  r.session_id = owned(input.session_id);
  r.run_id = owned(input.run_id);
  r.turn_id = owned(input.turn_id);
  // The folder uses the trimmed project id stored in the record, so a blank id leads to the same
  // place as none and the row agrees with the folder.
  NUVRA_TRY_ASSIGN(plan.folder,
                   live_artifact_folder(
                       r.project_id ? std::optional<std::string_view>(*r.project_id) : std::nullopt,
                       artifact_id));
  // Taken once, so created and updated times match each other and the manifest.
  const std::string at = live_artifact_timestamp(now());
  r.manifest_path = (plan.folder / "manifest.json").string();
  r.preview_path = (plan.folder / "preview.html").string();
  plan.template_text = input.template_html ? *input.template_html : default_template_html(title);
  // The preview is rendered from the trimmed title and the same data that is saved beside it. The
  // first page of a static site is later compared with this text.
  NUVRA_TRY_ASSIGN(plan.preview_text, render_live_artifact_preview(format, title, artifact_id,
                                                                   plan.template_text, plan.data));
  if (input.origin) {
    r.origin_device_id = input.origin->device_id;
    r.origin_device_label = input.origin->device_label;
  }
  r.kind = kind;
  r.title = title;
  r.status = "ready";
  r.refresh_status = "idle";
  r.created_at = r.updated_at = at;
  const bj::object origin{{"deviceId", text_or_null(r.origin_device_id)},
                          {"deviceLabel", text_or_null(r.origin_device_label)}};
  // A short copy of the manifest kept in the row. Both are built from the same locals; a member
  // that is in both should be changed in both.
  r.manifest_summary_json = bj::object{
      {"actions", actions},      {"documentFormat", format}, {"kind", kind},  {"origin", origin},
      {"refreshStatus", "idle"}, {"status", "ready"},        {"title", title}};
  // Document paths are relative to the folder and stay right when it moves. The row holds absolute
  // paths, which pinning has to rewrite. The metadata placed here is also where the request for a
  // static site is looked up.
  plan.manifest = bj::object{
      {"actions", actions},
      {"archivedAt", nullptr},
      {"artifactId", artifact_id},
      {"createdAt", at},
      {"document", bj::object{{"dataPath", "data.json"},
                              {"format", format},
                              {"previewPath", "preview.html"},
                              {"templatePath", "template.html"}}},
      {"kind", kind},
      {"lastRefreshedAt", nullptr},
      {"metadata", metadata},
      {"origin", origin},
      {"projectId", text_or_null(r.project_id)},
      {"provenance", plan.provenance},
      {"refreshStatus", "idle"},
      {"runId", text_or_null(r.run_id)},
      {"schemaVersion", 1},
      {"sessionId", text_or_null(r.session_id)},
      {"sources", sources},
      {"status", "ready"},
      {"title", title},
      {"turnId", text_or_null(r.turn_id)},
      {"updatedAt", at},
      {"workspaceId", workspace_id},
  };
  return plan;
}

// Writes the six basic files, then the standalone preview, then the site if one is asked for. Any
// failure is returned at once, and the files written up to then stay. Callers insert the row
// afterwards.
Status write_live_artifact_files(const LiveArtifactCreatePlan& plan) {
  const fs::path& folder = plan.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create parent dir {} failed: {}", folder.string(), ec.message());
  auto pretty = [](const bj::value& value) {
    std::string text = live_artifact_pretty_json(value);
    text.push_back('\n');
    return text;
  };
  const std::string manifest = pretty(plan.manifest);
  const std::string data = pretty(plan.data);
  const std::string provenance = pretty(plan.provenance);
  const std::string refresh_state =
      pretty(bj::object{{"status", "idle"}, {"updatedAt", plan.record.updated_at}});
  // The files of a new folder share one flush of the folder; the row that makes the artifact
  // visible is written only after it.
  const storage::FolderFile files[] = {
      {"manifest.json", manifest},
      {"template.html", plan.template_text},
      {"data.json", data},
      {"provenance.json", provenance},
      {"preview.html", plan.preview_text},
      {"refresh-state.json", refresh_state},
  };
  NUVRA_TRY(storage::write_files_atomic(folder, files));
  // Read back from the manifest, so the standalone preview follows the format that was saved.
  const std::optional<std::string> format = manifest_document_format(plan.manifest);
  NUVRA_TRY(write_standalone_preview(
      folder, format ? std::optional<std::string_view>(*format) : std::nullopt, plan.preview_text));
  // Comes last since it can still refuse its pages; the basic files are complete by then.
  if (asks_for_static_site(plan.manifest)) NUVRA_TRY(write_static_site_export(plan));
  return ok();
}

// For a folder found on disk whose row may already exist. A conflict on the id leaves the existing
// row as it is and returns false, so a repeated run changes nothing for that artifact.
Result<bool> insert_reconciled_live_artifact(storage::Connection& connection,
                                             const LiveArtifactRecord& record) {
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(auto st, connection.prepare(
                               live_artifact_insert_sql("ON CONFLICT(artifact_id) DO NOTHING")));
    NUVRA_TRY(bind_live_artifact_row(st, record));
    return st.run();
  };
  if (Status s = insert(); !s) return fail("insert reconciled live artifact failed: {}", s.error());
  // Must be read before another statement changes rows on this connection. It is 0 when the
  // conflict clause skipped the insert.
  const bool inserted = connection.changes() > 0;
  // The artifact was not indexed until now, so its visible files are brought up here. A row that
  // was already there is left alone.
  if (inserted) sync_live_artifact_visible_files(record);
  return inserted;
}

// Prepares first, since that yields the id to lock, and checks for an existing record under the
// lock. Two creations with the same id therefore cannot both find it free: the second is told that
// it is busy or that the artifact exists.
Result<LiveArtifactRecord> create_live_artifact(const LiveArtifactCreateInput& input,
                                                const std::optional<MediaJobGuard>& guard) {
  NUVRA_TRY_LET(LiveArtifactCreatePlan plan, prepare_live_artifact_create(input));
  NUVRA_TRY_LET(storage::FileLock lock, lock_artifact_mutations(plan.record.artifact_id));
  // Checks the index, not the folder, so files left by a failed creation do not block a new try
  // with the same id.
  NUVRA_TRY_LET(auto existing, load_live_artifact_record(plan.record.artifact_id));
  if (existing) return fail("live artifact already exists");
  if (guard) return create_live_artifact_in_media_job_transaction(*guard, plan);
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return insert_live_artifact(c, plan);
}

// Takes no artifact lock and does not look for an existing record; create_live_artifact does both
// before it calls this.
Result<LiveArtifactRecord> create_live_artifact_in_media_job_transaction(
    const MediaJobGuard& media_job, const LiveArtifactCreatePlan& plan) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The guarded transaction begins before any file is written, so a refused guard leaves no files
  // behind.
  NUVRA_TRY_LET(storage::Transaction tx, begin_media_job_guarded_transaction(c, media_job));
  NUVRA_TRY_LET(LiveArtifactRecord created, insert_live_artifact(c, plan));
  // The row counts from here on. The files are outside the transaction: if the commit fails they
  // remain, without a row.
  NUVRA_TRY(tx.commit());
  return created;
}

// Opens its own connection, so it sees committed rows only. An unknown id is an empty result,
// while an id of the wrong form is an error.
Result<std::optional<LiveArtifactRecord>> load_live_artifact_record(std::string_view artifact_id) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto record = select_record(c, id);
  if (!record) return fail("read live artifact failed: {}", record.error());
  return record;
}

Result<std::vector<LiveArtifactRecord>> list_live_artifacts(const LiveArtifactListQuery& query) {
  NUVRA_TRY_LET(std::string workspace,
                validate_artifact_identifier(query.workspace_id.value_or("local"), "workspaceId"));
  // The placeholders have no numbers and take their values by position. Each clause added below
  // must therefore push its values in the same order as it adds its question marks.
  std::string sql = fmt::format("SELECT {} FROM live_artifacts WHERE 1 = 1 AND workspace_id = ?",
                                live_artifact_select_list());
  std::vector<std::string> params{workspace};
  // Archived artifacts are hidden unless asked for. A status filter of 'archived' alone finds
  // nothing, because both conditions apply.
  if (!query.include_archived.value_or(false)) sql += " AND status != 'archived'";
  // A blank filter is dropped, not compared. An empty project_id therefore lists all projects and
  // not just artifacts without one.
  auto equal = [&](const std::optional<std::string>& value, std::string_view clause) {
    if (auto v = owned(value)) {
      sql += clause;
      params.push_back(std::move(*v));
    }
  };
  equal(query.project_id, " AND project_id = ?");
  equal(query.session_id, " AND session_id = ?");
  equal(query.run_id, " AND run_id = ?");
  // An unknown kind is an error here, not an empty list; the status below works the same way.
  if (query.kind) {
    NUVRA_TRY_LET(std::string kind, parse_live_artifact_kind(*query.kind));
    sql += " AND kind = ?";
    params.push_back(std::move(kind));
  }
  if (query.status) {
    NUVRA_TRY_LET(std::string status, parse_live_artifact_status(*query.status));
    sql += " AND status = ?";
    params.push_back(std::move(status));
  }
  // Matches the stored title or a display name, ignoring case. With instr, a '%' or '_' in the
  // query is an ordinary character. The text is pushed twice because the clause has two
  // placeholders.
  if (auto title = owned(query.title_query)) {
    sql +=
        " AND (instr(lower(title), lower(?)) > 0 OR artifact_id IN (SELECT artifact_id FROM "
        "artifact_display_names WHERE instr(lower(title), lower(?)) > 0))";
    params.push_back(*title);
    params.push_back(std::move(*title));
  }
  // No limit means 50, 0 becomes 1 and 500 becomes 200. The number is written into the statement
  // because the parameters are all bound as text; being an unsigned integer, it cannot alter the
  // statement.
  std::uint32_t limit = query.limit.value_or(50);
  limit = std::clamp<std::uint32_t>(limit, 1, 200);
  sql += fmt::format(" ORDER BY updated_at DESC LIMIT {}", limit);

  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto st = c.prepare(sql);
  if (!st) return fail("prepare live artifact list failed: {}", st.error());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Parameters are numbered from 1, the vector from 0.
    if (Status b = st->bind_text(static_cast<int>(i + 1), params[i]); !b) {
      return fail("query live artifact list failed: {}", b.error());
    }
  }
  std::vector<LiveArtifactRecord> out;
  for (;;) {
    auto step = st->step();
    if (!step) return fail("query live artifact list failed: {}", step.error());
    if (*step != storage::StepResult::kRow) break;
    auto record = map_live_artifact_row(*st);
    // One row that cannot be mapped fails the whole list, so a caller does not get a shortened
    // list without notice.
    if (!record) return fail("map live artifact failed: {}", record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Tries a rename first and falls back to copy and remove, which also works between file systems.
// The target must not exist, so one artifact's folder is not merged into another.
Status move_live_artifact_folder(const fs::path& current, const fs::path& target) {
  std::error_code ec;
  // Looks at the entry itself and not at what a link leads to, so even a dangling link at the
  // target counts as existing.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    return fail("target live artifact directory already exists: {}", target.string());
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("create live artifact project directory failed: {}", ec.message());
  // Kept apart from ec, which the fallback reuses: the last message reports both why the rename
  // failed and why the cleanup did.
  std::error_code rename_error;
  fs::rename(current, target, rename_error);
  if (!rename_error) return ok();
  fs::copy(current, target, fs::copy_options::recursive, ec);
  if (ec) return fail("Failed to copy file: {}", ec.message());
  // The source is removed only after the copy has succeeded, so a failed copy leaves the artifact
  // where it was.
  fs::remove_all(current, ec);
  if (ec) {
    return fail("move live artifact failed (rename: {}; cleanup: {})", rename_error.message(),
                ec.message());
  }
  return ok();
}

// Moves an artifact to another project, or out of its project when the id is blank. The order is
// folder, manifest, row, version paths, visible files. The steps share no transaction, so an error
// in a later one leaves the earlier ones done.
Result<std::optional<LiveArtifactRecord>> pin_live_artifact_project(
    const LiveArtifactPinProjectInput& input) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::FileLock lock, lock_artifact_mutations(id));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  // An unknown artifact gives an empty result, and nothing is moved.
  if (!record) return std::optional<LiveArtifactRecord>();
  const std::optional<std::string> project = owned(input.project_id);
  NUVRA_TRY_LET(
      fs::path target,
      live_artifact_folder(project ? std::optional<std::string_view>(*project) : std::nullopt, id));
  NUVRA_TRY_LET(fs::path current, live_artifact_dir(*record));
  // Compared as normalized text, so "live/./a" equals "live/a" and no move is tried. Pinning to
  // the same project still updates the manifest and the times.
  const bool moved = current.lexically_normal() != target.lexically_normal();
  if (moved) NUVRA_TRY(move_live_artifact_folder(current, target));
  const std::string at = live_artifact_timestamp(now());
  const fs::path manifest_path = target / "manifest.json";
  // Read from the target because the folder has moved by now.
  NUVRA_TRY_LET(bj::value manifest, read_live_artifact_json_file(manifest_path));
  if (auto* o = manifest.if_object()) {
    (*o)["projectId"] = text_or_null(project);
    // Missing metadata is created, as the pin needs a place. Metadata that is present but not an
    // object is left as it is and gets no pin.
    if (!o->if_contains("metadata")) (*o)["metadata"] = bj::object();
    if (auto* m = (*o)["metadata"].if_object()) {
      (*m)["projectPin"] = bj::object{{"projectId", text_or_null(project)}, {"updatedAt", at}};
    }
    (*o)["updatedAt"] = at;
  }
  NUVRA_TRY(write_live_artifact_json(manifest_path, manifest));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The row keeps absolute paths, so both must point to the new folder. A missing project is bound
  // as null, in line with creation.
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(auto st,
                  c.prepare("UPDATE live_artifacts SET project_id = ?2, manifest_path = "
                            "?3, preview_path = ?4, updated_at = ?5 WHERE artifact_id = ?1"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(storage::bind_optional_text(st, 2, project));
    NUVRA_TRY(st.bind_text(3, manifest_path.string()));
    NUVRA_TRY(st.bind_text(4, (target / "preview.html").string()));
    NUVRA_TRY(st.bind_text(5, at));
    return st.run();
  };
  if (Status s = update(); !s) return fail("pin live artifact project failed: {}", s.error());
  if (moved) {
    auto paths = [&]() -> Status {
      // Swaps the old folder for the new one inside each stored path: with a move from /w/live/a
      // to /p/live/a, "/w/live/a/v1" becomes "/p/live/a/v1". Not needed when the folder stayed in
      // place.
      NUVRA_TRY_LET(auto st, c.prepare("UPDATE live_artifact_versions SET version_path = "
                                       "REPLACE(version_path, ?2, ?3) WHERE artifact_id = ?1"));
      NUVRA_TRY(st.bind_text(1, id));
      NUVRA_TRY(st.bind_text(2, current.string()));
      NUVRA_TRY(st.bind_text(3, target.string()));
      return st.run();
    };
    if (Status s = paths(); !s)
      return fail("move live artifact version paths failed: {}", s.error());
  }
  // Read again, so that the visible files and the caller get the new project and paths instead of
  // the record loaded at the start.
  NUVRA_TRY_LET(auto after, load_live_artifact_record(id));
  if (after) sync_live_artifact_visible_files(*after);
  return after;
}

// Marks the manifest and the row as archived and leaves the folder in place. The manifest goes
// first, so if it cannot be read, parsed or written, the row keeps its old status. Archiving a
// second time sets new times.
Result<std::optional<LiveArtifactRecord>> archive_live_artifact(std::string_view artifact_id) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::FileLock lock, lock_artifact_mutations(id));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return std::optional<LiveArtifactRecord>();
  const std::string at = live_artifact_timestamp(now());
  // A missing path or file is accepted, so an artifact whose folder is gone can still be archived
  // in the index.
  if (record->manifest_path && path_exists(*record->manifest_path)) {
    auto text = read_live_artifact_text_file(*record->manifest_path);
    if (!text) return fail("read live artifact manifest failed: {}", text.error());
    auto manifest = json::parse(*text);
    if (!manifest) return fail("parse live artifact manifest failed: {}", manifest.error());
    if (auto* o = manifest->if_object()) {
      (*o)["status"] = "archived";
      (*o)["updatedAt"] = at;
      (*o)["archivedAt"] = at;
    }
    NUVRA_TRY(write_live_artifact_json(*record->manifest_path, *manifest));
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto update = [&]() -> Status {
    // ?2 is bound once and used twice, which gives the row the same update and archive time as the
    // manifest.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE live_artifacts SET status = 'archived', updated_at = "
                                     "?2, archived_at = ?2 WHERE artifact_id = ?1"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.bind_text(2, at));
    return st.run();
  };
  if (Status s = update(); !s) return fail("archive live artifact failed: {}", s.error());
  NUVRA_TRY_LET(auto after, load_live_artifact_record(id));
  if (after) sync_live_artifact_visible_files(*after);
  return after;
}

// Hands over a pointer to each record's title, so names can be put into the caller's vector
// directly. That vector must not grow or shrink during the call, or the pointers would no longer
// hold.
Status apply_live_artifact_display_titles(std::vector<LiveArtifactRecord>& records) {
  std::vector<TitledArtifact> titled;
  titled.reserve(records.size());
  for (LiveArtifactRecord& record : records) titled.push_back({record.artifact_id, &record.title});
  return apply_artifact_display_titles(titled);
}

}  // namespace nuvra::domain::live_artifacts
