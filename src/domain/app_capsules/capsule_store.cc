/*
 * Keeps an app capsule as a folder with manifest.json, delivery-records.json and, depending on its
 * source, a stored page and a local preview. Commands that change an existing capsule take its
 * lock, look it up under the active projects' roots, edit the record in memory and write it back,
 * while draft creation builds a new folder. The manifest_path stored in the manifest decides where
 * later writes go, so it has to change together with the folder. Failures travel up through the
 * NUVRA_TRY macros; a capsule that is not found is an empty optional inside a successful result.
 */
#include "domain/app_capsules/capsule_store.h"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>

#include "domain/app_capsules/detection.h"
#include "domain/company/project_workspace.h"
#include "storage/atomic_file.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Blank text and missing text both come out as nullopt, so callers test one condition and can
// chain value_or for their defaults.
std::optional<std::string> given(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

fs::path capsule_area(const fs::path& workspace_root) {
  return workspace_root / "Artifacts" / "app-capsules";
}

// The error_code overload keeps the check from throwing; a path that cannot be examined counts as
// no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The folder of a capsule when its manifest belongs to the workspace.
Result<std::optional<AppCapsuleManifest>> manifest_in(const fs::path& folder,
                                                      std::string_view workspace) {
  // Three outcomes have to stay apart: an error when the manifest cannot be read, an empty
  // optional when there is none or it belongs to another workspace, and the manifest itself. A
  // folder without manifest.json, such as one whose creation stopped early, is passed over and is
  // no error.
  if (!is_file(folder / "manifest.json")) return std::optional<AppCapsuleManifest>();
  NUVRA_TRY_LET(AppCapsuleManifest manifest, read_app_capsule_json_document(folder / "manifest.json"));
  if (manifest.workspace_id != workspace) return std::optional<AppCapsuleManifest>();
  return std::optional<AppCapsuleManifest>(std::move(manifest));
}

// A missing path, a missing file and a failed read all give nullopt, which lets the preview code
// try its next source. An existing empty file gives an empty string, which counts as found.
std::optional<std::string> read_text_file(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto bytes = storage::read_file_if_exists(fs::path(*path));
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace

Result<ProjectCapsuleRoot> project_app_capsule_root(const std::optional<std::string>& project_id) {
  const auto id = given(project_id);
  // The id in the result comes from the resolved entry and not from the argument, so callers learn
  // the real project even when they passed none.
  NUVRA_TRY_LET(auto entry, company::resolve_project_workspace_root(
                                id ? std::optional<std::string_view>(*id) : std::nullopt));
  return ProjectCapsuleRoot{entry.project_id, capsule_area(entry.workspace_root)};
}

Result<ProjectCapsuleRoot> app_capsule_folder(const std::optional<std::string>& project_id,
                                              std::string_view capsule_id) {
  NUVRA_TRY_LET(ProjectCapsuleRoot root, project_app_capsule_root(project_id));
  root.root /= std::string(capsule_id);
  return root;
}

// A blank id means something different here than in project_app_capsule_root: that function hands
// it on to be resolved to one project, while this one widens the search to the active projects.
// The test on the id must therefore come before the call.
Result<std::vector<fs::path>> app_capsule_roots(const std::optional<std::string>& project_id) {
  std::vector<fs::path> roots;
  if (given(project_id)) {
    NUVRA_TRY_LET(ProjectCapsuleRoot root, project_app_capsule_root(project_id));
    roots.push_back(std::move(root.root));
    return roots;
  }
  NUVRA_TRY_LET(auto projects, company::list_active_projects());
  for (const auto& project : projects) roots.push_back(capsule_area(project.workspace_root));
  return roots;
}

Result<fs::path> app_capsule_dir_of_manifest(const AppCapsuleManifest& manifest) {
  const fs::path path(manifest.manifest_path);
  // A bare "manifest.json" or an empty path has no parent and is refused, since its folder would
  // otherwise be taken relative to the working directory. With
  // ".../app-capsules/abc/manifest.json" the result is ".../app-capsules/abc".
  if (!path.has_parent_path()) {
    return fail("app capsule {} manifest path is invalid", manifest.capsule_id);
  }
  return path.parent_path();
}

// Walks both paths component by component and swaps the matching front. With from "/w/abc" and to
// "/p/abc", "/w/abc/source.html" becomes "/p/abc/source.html", while "/w/abcd/x.html" comes back
// unchanged because "abcd" is not "abc". A path outside the folder, such as a user's own HTML
// file, therefore survives a move untouched.
std::optional<std::string> rebase_path(const std::optional<std::string>& path, const fs::path& from,
                                       const fs::path& to) {
  if (!path) return std::nullopt;
  const fs::path p(*path);
  auto pi = p.begin();
  for (auto fi = from.begin(); fi != from.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return path;
  }
  fs::path out = to;
  for (; pi != p.end(); ++pi) out /= *pi;
  return path_text(out);
}

// A POSIX path may hold bytes that are not UTF-8, but these strings end up in JSON and in
// messages, so they are converted first.
std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

std::string render_runtime_placeholder_page(const AppCapsuleManifest& manifest) {
  // The title and source kind can come from the caller's input and land in HTML text, so both are
  // escaped before formatting. In the template, doubled braces are literal CSS braces for fmt, and
  // {0} is used twice, for the page title and the heading. A new CSS rule needs doubled braces as
  // well.
  const std::string title = escape_html(manifest.title);
  return fmt::format(
      R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0}</title>
<style>
body {{ margin: 0; font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; background: #0f1115; color: #f5f5f5; }}
main {{ min-height: 100vh; display: grid; place-items: center; padding: 32px; }}
section {{ max-width: 680px; border: 1px solid rgba(255,255,255,.12); border-radius: 28px; padding: 28px; background: rgba(255,255,255,.06); }}
p {{ color: rgba(255,255,255,.68); }}
code {{ color: #ff8b7d; }}
</style>
</head>
<body>
<main>
<section>
<h1>{0}</h1>
<p>Nuvra created an App Capsule draft, but this source needs a runtime recipe before it can render a full local preview.</p>
<p>Source kind: <code>{1}</code></p>
</section>
</main>
</body>
</html>
)",
      title, escape_html(manifest.source_kind));
}

// The id is validated before it becomes part of a file name; id "abc" gives
// "app-capsule-abc.lock". The call waits for the lock, and callers keep the returned object in a
// local variable until their last write. A command that already holds the lock should not call
// another one that takes it for the same capsule.
Result<storage::FileLock> lock_app_capsule(std::string_view capsule_id) {
  NUVRA_TRY_LET(std::string id, validate_app_capsule_identifier(capsule_id, "capsuleId"));
  NUVRA_TRY_LET(fs::path path, storage::lock_path_in_locks_dir("app-capsule-" + id + ".lock"));
  return storage::wait_lock_file(path);
}

Result<std::optional<AppCapsuleRecord>> find_app_capsule(
    const std::optional<std::string>& workspace_id, std::string_view capsule_id) {
  NUVRA_TRY_LET(std::string workspace, normalize_app_capsule_workspace_id(workspace_id));
  NUVRA_TRY_LET(std::string id, validate_app_capsule_identifier(capsule_id, "capsuleId"));
  // The caller names no project and a capsule may have been bound to another one, so the roots of
  // the active projects are tried in turn. The first folder with this id whose manifest matches
  // the workspace ends the search; a folder of the same id in a different workspace does not.
  NUVRA_TRY_LET(auto roots, app_capsule_roots(std::nullopt));
  for (const fs::path& root : roots) {
    const fs::path folder = root / id;
    NUVRA_TRY_LET(auto manifest, manifest_in(folder, workspace));
    if (!manifest) continue;
    AppCapsuleRecord record{.manifest = std::move(*manifest)};
    NUVRA_TRY_ASSIGN(record.delivery_records, read_delivery_records(folder));
    return std::optional<AppCapsuleRecord>(std::move(record));
  }
  return std::optional<AppCapsuleRecord>();
}

Result<std::vector<AppCapsuleRecord>> list_app_capsules(const AppCapsuleListQuery& query) {
  NUVRA_TRY_LET(std::string workspace, normalize_app_capsule_workspace_id(query.workspace_id));
  NUVRA_TRY_LET(auto roots, app_capsule_roots(query.project_id));
  const auto source = given(query.source_artifact_id);
  std::vector<AppCapsuleRecord> kept;
  for (const fs::path& root : roots) {
    std::error_code ec;
    // A project that has no capsule folder yet is skipped, so its absence does not fail the whole
    // listing.
    if (!fs::is_directory(root, ec)) continue;
    fs::directory_iterator it(root, ec);
    if (ec) return fail("read app capsules directory failed: {}", ec.message());
    // Incrementing with an error_code reports a failure through ec and turns the iterator into the
    // end iterator, which stops the loop. The check after the loop is what tells such a failure
    // from a normal end.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("read app capsule entry failed: {}", ec.message());
      // A manifest that exists but cannot be read fails the listing as a whole, whereas a stray
      // file or a folder without a manifest is stepped over.
      NUVRA_TRY_LET(auto manifest, manifest_in(it->path(), workspace));
      if (!manifest) continue;
      // The source filter runs before the delivery records are read, so capsules that are filtered
      // out cost no second file read.
      if (source && manifest->source_artifact_id != *source) continue;
      AppCapsuleRecord record{.manifest = std::move(*manifest)};
      NUVRA_TRY_ASSIGN(record.delivery_records, read_delivery_records(it->path()));
      kept.push_back(std::move(record));
    }
    if (ec) return fail("read app capsule entry failed: {}", ec.message());
  }
  // Newest first. The stamps are compared as they are stored, which relies on them sharing one
  // format and offset, as now_rfc3339 supplies. Equal stamps keep the order in which the roots and
  // their entries were visited.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.manifest.updated_at > b.manifest.updated_at;
  });
  // The cut has to follow the sort, or it would keep whichever capsules the directory happened to
  // yield first. With 5 matches and a limit of 2 the two newest remain; a limit of 0 gives an
  // empty list, and no limit keeps them all.
  if (query.limit && kept.size() > *query.limit) kept.resize(*query.limit);
  return kept;
}

Result<AppCapsuleRecord> create_app_capsule_draft(const AppCapsuleCreateDraftInput& input) {
  NUVRA_TRY_LET(std::string workspace, normalize_app_capsule_workspace_id(input.workspace_id));
  const auto source_path = given(input.source_path);
  const auto source_html = given(input.source_html);
  const auto artifact_id = given(input.source_artifact_id);
  const auto mode = normalize_project_workspace_mode(input.project_workspace_mode);
  const std::string kind = normalize_app_capsule_kind(input.capsule_kind);
  const std::string title =
      given(std::optional<std::string>(input.title)).value_or("Untitled App Capsule");
  // Checked before anything is created, so a wrong path leaves no folder behind. With the
  // error_code overload, a path that cannot be examined is reported as missing too.
  if (source_path) {
    std::error_code ec;
    if (!fs::exists(fs::path(*source_path), ec)) {
      return fail(
          "[source_folder_missing] The folder {} does not exist. Choose the app's folder again.",
          *source_path);
    }
  }
  const std::optional<std::string> content_kind =
      source_html ? std::optional<std::string>("html") : std::nullopt;
  const AppCapsuleSourceDetection described =
      describe_project_source_preview(source_path, source_html, content_kind);
  // An explicit source kind wins over the detected one, and the route below is worked out from the
  // winner.
  const std::string source_kind = given(input.source_kind).value_or(described.source_kind);
  const AppCapsuleRuntimeDetectInput detect{source_path, source_html, content_kind};
  const AppCapsuleSourceScan scan = scan_app_capsule_source(source_path);
  const AppCapsuleRuntimeDetection detection = build_app_capsule_runtime_detection(detect, scan);
  const std::string route = app_capsule_project_route(mode, source_kind, scan);
  const std::string id = new_app_capsule_id();
  // One stamp serves both created_at and updated_at, so a fresh draft has equal values.
  const std::string now = now_rfc3339();

  NUVRA_TRY_LET(ProjectCapsuleRoot place, app_capsule_folder(input.project_id, id));
  const fs::path& folder = place.root;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create app capsule directory failed: {}", ec.message());

  AppCapsuleManifest m;
  // Inline HTML takes precedence and is stored inside the capsule folder, so it moves along when
  // the capsule is bound to another project. An .html or .htm source path is only referred to
  // where it lies; rebase_path later leaves it alone, unless it is inside the folder.
  if (source_html) {
    auto written = storage::write_file_atomic(folder / "source.html", *source_html);
    if (!written) return fail("write app capsule source html failed: {}", written.error().text());
    m.source_html_path = path_text(folder / "source.html");
  } else if (source_path && (source_path->ends_with(".html") || source_path->ends_with(".htm"))) {
    m.source_html_path = source_path;
  }
  m.schema_version = 1;
  m.capsule_id = id;
  m.workspace_id = workspace;
  m.project_id = place.project_id;
  m.project_workspace_mode = mode;
  m.capsule_project_route = route;
  m.source_ownership = app_capsule_source_ownership(route);
  m.project_signals = code_project_signals(source_path, scan, detection, route, false);
  m.title = title;
  m.capsule_kind = kind;
  m.status = "draft";
  m.source_kind = source_kind;
  m.source_artifact_id = artifact_id;
  m.source_path = source_path;
  m.service_requirements = app_capsule_service_requirements(kind);
  m.recommended_targets = described.recommended_targets;
  m.recommended_execution_targets = detection.recommended_execution_targets;
  // The preview flags are not set here; prepare_app_capsule_static_preview raises them once a page
  // has been written.
  m.readiness = {.source_detected = true, .manifest_ready = true};
  m.provenance_json =
      input.provenance_json ? *input.provenance_json : default_app_capsule_provenance(artifact_id);
  m.metadata_json = input.metadata_json ? *input.metadata_json : bj::value(bj::object());
  // The detection is added only when the metadata is a JSON object. A caller's array or string is
  // kept as given, without the detection.
  if (bj::object* metadata = m.metadata_json.if_object()) {
    (*metadata)["runtimeDetection"] = to_json_value(detection);
  }
  m.manifest_path = path_text(folder / "manifest.json");
  m.created_at = now;
  m.updated_at = now;
  AppCapsuleRecord record{.manifest = std::move(m)};
  // The record has no deliveries yet, but both files are written, so the delivery file exists from
  // the start.
  NUVRA_TRY(write_app_capsule(record));
  return record;
}

namespace {

// A rename is tried first because it moves the folder in one step, but it cannot cross file
// systems. The copy then does the work and the source is removed only after the copy succeeded.
// The rename message is saved early because the copy reuses ec.
Status move_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return ok();
  const std::string rename_error = ec.message();
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return fail("Failed to create target directory: {}", ec.message());
  fs::remove_all(from, ec);
  if (ec) {
    return fail("move app capsule failed (rename: {}; cleanup: {})", rename_error, ec.message());
  }
  return ok();
}

}  // namespace

Result<std::optional<AppCapsuleRecord>> bind_app_capsule_project(
    const AppCapsuleBindProjectInput& input) {
  const auto project = given(std::optional<std::string>(input.project_id));
  if (!project) return fail("projectId is required");
  NUVRA_TRY_LET(storage::FileLock lock, lock_app_capsule(input.capsule_id));
  // The lookup happens under the lock, so the record that gets edited already includes what an
  // earlier command wrote.
  NUVRA_TRY_LET(auto found, find_app_capsule(input.workspace_id, input.capsule_id));
  if (!found) return found;
  AppCapsuleManifest& m = found->manifest;
  // Without a usable mode in the input, the stored one stays and still feeds the route below.
  if (auto mode = normalize_project_workspace_mode(input.project_workspace_mode)) {
    m.project_workspace_mode = std::move(mode);
  }
  const std::optional<std::string> content_kind =
      m.source_html_path ? std::optional<std::string>("html") : std::nullopt;
  const AppCapsuleRuntimeDetectInput detect{m.source_path, std::nullopt, content_kind};
  const AppCapsuleSourceScan scan = scan_app_capsule_source(m.source_path);
  const AppCapsuleRuntimeDetection detection = build_app_capsule_runtime_detection(detect, scan);
  const std::string route =
      app_capsule_project_route(m.project_workspace_mode, m.source_kind, scan);

  NUVRA_TRY_LET(fs::path current, app_capsule_dir_of_manifest(m));
  NUVRA_TRY_LET(ProjectCapsuleRoot place, app_capsule_folder(project, m.capsule_id));
  const fs::path& target = place.root;
  // Binding to the project the capsule already lies in skips the move but still refreshes the
  // route, ownership, signals and updated_at.
  if (target != current) {
    std::error_code ec;
    // An existing target is refused, so two capsule folders are never merged. Only the parent is
    // created below, since the target itself has to be absent for the move.
    if (fs::exists(target, ec)) {
      return fail("target app capsule directory already exists: {}", path_text(target));
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("create app capsule project directory failed: {}", ec.message());
    NUVRA_TRY(move_folder(current, target));
    // The stored paths follow the folder only after the move succeeded. manifest_path matters
    // most, because write_app_capsule takes its destination from it; with the old value the files
    // would go to the folder just vacated.
    m.source_html_path = rebase_path(m.source_html_path, current, target);
    m.local_preview_path = rebase_path(m.local_preview_path, current, target);
    m.manifest_path = path_text(target / "manifest.json");
    for (DeliveryRecord& r : found->delivery_records) {
      r.local_preview_path = rebase_path(r.local_preview_path, current, target);
    }
  }
  m.project_id = place.project_id;
  m.capsule_project_route = route;
  m.source_ownership = app_capsule_source_ownership(route);
  m.project_signals =
      code_project_signals(m.source_path, scan, detection, route,
                           m.readiness.local_preview_ready || m.project_signals.has_local_preview);
  m.updated_at = now_rfc3339();
  NUVRA_TRY(write_app_capsule(*found));
  return found;
}

// Precondition: manifest_path is set and names the folder the capsule lives in. The two files are
// written one after the other, so when the second write fails the new manifest is already in
// place.
Status write_app_capsule(const AppCapsuleRecord& capsule) {
  NUVRA_TRY_LET(fs::path folder, app_capsule_dir_of_manifest(capsule.manifest));
  NUVRA_TRY(write_json_file_pretty(fs::path(capsule.manifest.manifest_path), capsule.manifest));
  return write_json_file_pretty(folder / "delivery-records.json", capsule.delivery_records);
}

Result<std::optional<AppCapsuleRecord>> prepare_app_capsule_static_preview(
    const std::optional<std::string>& workspace_id, std::string_view capsule_id) {
  NUVRA_TRY_LET(storage::FileLock lock, lock_app_capsule(capsule_id));
  NUVRA_TRY_LET(auto found, find_app_capsule(workspace_id, capsule_id));
  if (!found) return found;
  AppCapsuleRecord& capsule = *found;
  AppCapsuleManifest& m = capsule.manifest;
  NUVRA_TRY_LET(fs::path folder, app_capsule_dir_of_manifest(m));
  const fs::path preview_dir = folder / "local-preview";
  std::error_code ec;
  fs::create_directories(preview_dir, ec);
  if (ec) return fail("create app capsule local preview failed: {}", ec.message());
  std::optional<std::string> page;
  // For a single HTML source the stored page is tried first, then the source path. When neither
  // can be read, or for other source kinds, the placeholder page is written, so the preview folder
  // always gets an index.html.
  if (m.source_kind == "single_html") {
    page = read_text_file(m.source_html_path);
    if (!page) page = read_text_file(m.source_path);
  }
  if (!page) page = render_runtime_placeholder_page(m);
  const fs::path page_path = preview_dir / "index.html";
  auto written = storage::write_file_atomic(page_path, *page);
  if (!written) return fail("write app capsule local preview failed: {}", written.error().text());

  const std::string now = now_rfc3339();
  const std::string page_text = path_text(page_path);
  // These flags change only after the page was written, so a failed write does not mark the
  // capsule ready on disk. The placeholder page counts as a preview as well.
  m.status = "ready";
  m.local_preview_path = page_text;
  m.readiness.preview_ready = true;
  m.readiness.local_preview_ready = true;
  m.project_signals.has_local_preview = true;
  m.updated_at = now;
  NUVRA_TRY(write_json_file_pretty(fs::path(m.manifest_path), m));
  // The first preview adds one local draft delivery. Later previews refresh only the
  // "local_static" entries and leave those of other providers alone, so repeated calls do not pile
  // up records.
  if (capsule.delivery_records.empty()) {
    DeliveryRecord r;
    r.delivery_id = new_delivery_id();
    r.capsule_id = m.capsule_id;
    r.provider_id = "local_static";
    r.execution_target = "local_static";
    r.capability_id = "delivery.publish";
    r.source_kind = m.source_kind;
    r.source_artifact_id = m.source_artifact_id;
    r.local_preview_path = page_text;
    r.status = "draft";
    r.version = 1;
    r.provenance_ref = m.manifest_path;
    r.revoke_supported = false;
    r.created_at = now;
    r.updated_at = now;
    capsule.delivery_records.push_back(std::move(r));
  } else {
    for (DeliveryRecord& r : capsule.delivery_records) {
      if (r.provider_id != "local_static") continue;
      r.local_preview_path = page_text;
      r.updated_at = now;
    }
  }
  NUVRA_TRY(write_json_file_pretty(folder / "delivery-records.json", capsule.delivery_records));
  return found;
}

Result<std::optional<AppCapsuleRecord>> save_app_capsule_publish_automation(
    const AppCapsulePublishAutomationSettingsInput& input) {
  NUVRA_TRY_LET(storage::FileLock lock, lock_app_capsule(input.capsule_id));
  NUVRA_TRY_LET(auto found, find_app_capsule(input.workspace_id, input.capsule_id));
  if (!found) return found;
  AppCapsuleManifest& m = found->manifest;
  const std::string now = now_rfc3339();
  // get_object below requires an object, so metadata of another JSON type is replaced by an empty
  // object first. Other members of an existing object stay; just "publishAutomation" is replaced
  // as a whole.
  if (!m.metadata_json.is_object()) m.metadata_json = bj::object();
  bj::object setting;
  setting["autoPublishOnSourceChange"] = input.auto_publish_on_source_change;
  setting["status"] = input.auto_publish_on_source_change ? "enabled" : "disabled";
  setting["updatedAt"] = now;
  m.metadata_json.get_object()["publishAutomation"] = std::move(setting);
  m.updated_at = now;
  // Only the manifest changed, so the delivery records are not rewritten.
  NUVRA_TRY(write_json_file_pretty(fs::path(m.manifest_path), m));
  return found;
}

}  // namespace nuvra::domain::app_capsules
