// Version folders and rows, and the restore of a version through begin and commit.
#include "domain/live_artifacts/versions.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/audit.h"
#include "domain/live_artifacts/payload.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/renderer.h"
#include "domain/live_artifacts/store.h"
#include "storage/app_database.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Saves an artifact's main files as a version and brings a version back. Saving copies the files
// named here into a new folder, writes "version.json" beside them, and inserts the row last, so a
// row refers to a folder already filled. Restoring reads the saved files first, then by default
// saves the present state as another version, and finally begins and commits a refresh with the
// saved content. Creation takes the mutation lock around the unlocked writer. Lookups that find
// nothing succeed with an empty optional.
constexpr std::array<std::string_view, 6> kVersionedFiles = {"manifest.json", "template.html",
                                                             "data.json",     "provenance.json",
                                                             "preview.html",  "refresh-state.json"};

// One column list serves the insert, the select and the row reader, so their order cannot drift
// apart. It is built at the first call and shared afterwards.
const storage::RowTable<LiveArtifactVersion>& version_rows() {
  static const storage::RowTable<LiveArtifactVersion> table(
      "live_artifact_versions",
      {
          storage::column<&LiveArtifactVersion::version_id>("version_id"),
          storage::column<&LiveArtifactVersion::artifact_id>("artifact_id"),
          storage::column<&LiveArtifactVersion::workspace_id>("workspace_id"),
          storage::column<&LiveArtifactVersion::created_by_run_id>("created_by_run_id"),
          storage::column<&LiveArtifactVersion::label>("label"),
          storage::column<&LiveArtifactVersion::version_path>("version_path"),
          storage::column<&LiveArtifactVersion::metadata_json>("metadata_json"),
          storage::column<&LiveArtifactVersion::created_at>("created_at"),
      });
  return table;
}

// The view passed on points into the argument, which outlives the call; the result owns its text.
std::optional<std::string> owned(const std::optional<std::string>& v) {
  return trimmed_non_blank_owned(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

// Follows symbolic links, so a link to a directory counts. A missing path or a failed stat gives
// false.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Dropping the four dashes from a 36-character UUID leaves 32 hex digits. At 1700000000000 ms the
// id starts "version-1700000000000-", and the random part separates ids made in the same
// millisecond.
std::string new_live_artifact_version_id(Timestamp at) {
  std::string simple;
  for (char c : new_uuid_v4()) {
    if (c != '-') simple.push_back(c);
  }
  return "version-" + std::to_string(epoch_millis(at)) + "-" + simple;
}

// The caller must hold the artifact's mutation lock, because the files are copied one at a time
// and a change in between would mix two states.
Result<std::optional<LiveArtifactVersion>> write_live_artifact_version(
    const LiveArtifactCreateVersionInput& input) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return std::optional<LiveArtifactVersion>();
  NUVRA_TRY_LET(fs::path folder, live_artifact_folder_of_manifest(*record));
  // One instant gives both the id's milliseconds and created_at, so the two agree.
  const Timestamp t = now();
  LiveArtifactVersion version;
  version.version_id = new_live_artifact_version_id(t);
  const fs::path dir = folder / "versions" / version.version_id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create live artifact version dir failed: {}", ec.message());
  for (std::string_view name : kVersionedFiles) {
    const fs::path source = folder / std::string(name);
    // A file the artifact lacks is skipped without error. On restore, the template and preview
    // have a fallback, but manifest, data and provenance must be readable.
    if (!path_exists(source)) continue;
    fs::copy_file(source, dir / std::string(name), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy live artifact version file {} failed: {}", name, ec.message());
  }
  // Absent metadata becomes an empty object, so the row, "version.json" and the audit's key list
  // have an object to work from.
  bj::value metadata = input.metadata_json ? *input.metadata_json : bj::value(bj::object());
  NUVRA_TRY(validate_live_artifact_payload(metadata, "versionMetadataJson"));
  version.artifact_id = id;
  version.workspace_id = record->workspace_id;
  version.created_by_run_id = owned(input.created_by_run_id);
  version.label = owned(input.label);
  version.version_path = dir.string();
  version.metadata_json = metadata;
  version.created_at = live_artifact_timestamp(t);
  // The folder gets the same record as the row, including its own path.
  NUVRA_TRY(write_live_artifact_record(dir / "version.json", version));
  // The lambda gives the early returns of the try macros one exit, so a failure of opening,
  // preparing, binding or running gets the same prefix below.
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(auto st, c.prepare(version_rows().insert_sql()));
    NUVRA_TRY(version_rows().bind(st, version));
    return st.run();
  };
  if (Status s = insert(); !s) return fail("insert live artifact version failed: {}", s.error());
  bj::array keys;
  // The audit entry receives the names of the metadata keys but not their values.
  for (const auto& k : sorted_object_keys(metadata)) keys.emplace_back(k);
  bj::object detail{
      {"label", version.label ? bj::value(*version.label) : bj::value(nullptr)},
      {"createdByRunId",
       version.created_by_run_id ? bj::value(*version.created_by_run_id) : bj::value(nullptr)},
      {"metadataKeys", std::move(keys)}};
  (void)audit_live_artifact_version(*record, version, "create", "Live Artifact version saved",
                                    bj::value(std::move(detail)));
  return std::optional<LiveArtifactVersion>(std::move(version));
}

// The lock lives until the return and so covers the whole write. It is not re-entrant: a caller
// already holding it gets "artifact_mutation_busy" here and must use the unlocked writer.
Result<std::optional<LiveArtifactVersion>> create_live_artifact_version(
    const LiveArtifactCreateVersionInput& input) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::FileLock lock, lock_artifact_mutations(id));
  return write_live_artifact_version(input);
}

// Both ids must match, so a version id belonging to another artifact gives none.
Result<std::optional<LiveArtifactVersion>> load_live_artifact_version(std::string_view artifact_id,
                                                                      std::string_view version_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto read = [&]() -> Result<std::optional<LiveArtifactVersion>> {
    NUVRA_TRY_LET(auto st, c.prepare(fmt::format("SELECT {} FROM live_artifact_versions WHERE "
                                                 "artifact_id = ?1 AND version_id = ?2",
                                                 version_rows().select_list())));
    NUVRA_TRY(st.bind_text(1, artifact_id));
    NUVRA_TRY(st.bind_text(2, version_id));
    NUVRA_TRY_LET(auto step, st.step());
    // Any step result other than a row is taken as "no such version".
    if (step != storage::StepResult::kRow) return std::optional<LiveArtifactVersion>();
    NUVRA_TRY_LET(auto version, version_rows().read(st));
    return std::optional<LiveArtifactVersion>(std::move(version));
  };
  auto version = read();
  if (!version) return fail("read live artifact version failed: {}", version.error());
  return version;
}

// An artifact without versions, or an unknown one, gives an empty list; a malformed id is an
// error.
Result<std::vector<LiveArtifactVersion>> list_live_artifact_versions(std::string_view artifact_id) {
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(artifact_id, "artifactId"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto st = c.prepare(fmt::format(
      "SELECT {} FROM live_artifact_versions WHERE artifact_id = ?1 ORDER BY created_at DESC",
      version_rows().select_list()));
  if (!st) return fail("prepare live artifact versions query failed: {}", st.error());
  if (Status b = st->bind_text(1, id); !b) {
    return fail("query live artifact versions failed: {}", b.error());
  }
  // The two prefixes keep a failing query apart from a row that cannot be read.
  return storage::collect_rows(
      *st, [](storage::Statement& s) { return version_rows().read(s); },
      "query live artifact versions failed: ", "read live artifact version failed: ");
}

// Everything that can fail on reading comes before the first write, so a damaged version leaves
// the live artifact as it was.
Result<std::optional<LiveArtifactRestoreResult>> restore_live_artifact_version(
    const LiveArtifactRestoreVersionInput& input) {
  using Out = std::optional<LiveArtifactRestoreResult>;
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(std::string version_id,
                validate_artifact_identifier(input.version_id, "versionId"));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return Out();
  NUVRA_TRY_LET(auto version, load_live_artifact_version(id, version_id));
  if (!version) return Out();
  NUVRA_TRY_LET(fs::path folder, live_artifact_dir(*record));
  // The row may outlive its folder, so the stored path is checked before its files are read.
  if (!is_directory(version->version_path)) {
    return fail("live artifact version directory is missing: {}", version->version_path);
  }
  const fs::path dir = version->version_path;
  NUVRA_TRY_LET(bj::value manifest, read_live_artifact_json_file(dir / "manifest.json"));
  NUVRA_TRY_LET(bj::value data, read_live_artifact_json_file(dir / "data.json"));
  NUVRA_TRY_LET(bj::value provenance, read_live_artifact_json_file(dir / "provenance.json"));
  std::string template_text;
  // Any failure to read the template leads to the default one, made with the artifact's present
  // title.
  if (auto t = read_live_artifact_text_file(dir / "template.html")) {
    template_text = std::move(*t);
  } else {
    template_text = default_template_html(record->title);
  }
  std::optional<std::string> preview;
  if (auto p = read_live_artifact_text_file(dir / "preview.html")) preview = std::move(*p);

  // Stands in for a manifest that is not an object. It is a named local because the reference
  // below may bind to it and is used until the end.
  const bj::object empty;
  const bj::object& m = manifest.is_object() ? manifest.get_object() : empty;
  // The fallback applies to an absent key alone; a key stored as null keeps its null.
  auto take = [&](std::string_view key, bj::value fallback) {
    const bj::value* v = m.if_contains(key);
    return v ? *v : fallback;
  };
  const bj::value sources = take("sources", bj::array());
  const bj::value actions = take("actions", default_live_artifact_actions());
  const bj::value metadata = take("metadata", bj::object());
  // Unlike the values above, title and status must also be strings. Otherwise the present title
  // and "ready" are used.
  const bj::value* title_value = m.if_contains("title");
  const std::string title = title_value && title_value->is_string()
                                ? std::string(title_value->get_string())
                                : record->title;
  const bj::value* status_value = m.if_contains("status");
  const std::string status =
      status_value && status_value->is_string() ? std::string(status_value->get_string()) : "ready";

  std::optional<LiveArtifactVersion> saved;
  // Saving the present state is the default; only an explicit false skips it.
  if (input.save_current_before_restore.value_or(true)) {
    LiveArtifactCreateVersionInput protect;
    protect.artifact_id = id;
    if (auto label = owned(input.label)) {
      protect.label = std::move(label);
    } else {
      // A target labelled "Draft" gives "Before restoring Draft"; one without a label is named by
      // its version id.
      protect.label =
          "Before restoring " + (version->label ? *version->label : version->version_id);
    }
    protect.created_by_run_id = record->run_id;
    // Marks the version as made by a restore and records which version was about to replace it.
    protect.metadata_json = bj::object{{"restoreTargetVersionId", version->version_id},
                                       {"source", "restore_protection"}};
    // Takes and frees the mutation lock itself, so this function must not hold it here. If saving
    // fails, the restore ends before the refresh begins.
    NUVRA_TRY_ASSIGN(saved, create_live_artifact_version(protect));
  }
  NUVRA_TRY_LET(auto lock, prepare_live_artifact_refresh_dirs(id));
  // The artifact was found above, so an empty result here is an error and not "not found".
  if (!lock) return fail("live artifact could not begin restore refresh");
  LiveArtifactCommitRefreshInput commit;
  commit.artifact_id = id;
  // Ties the commit to the refresh begun just above.
  commit.refresh_id = lock->refresh_id;
  commit.title = title;
  commit.status = status;
  commit.refresh_status = "succeeded";
  commit.template_html = template_text;
  commit.preview_html = preview;
  commit.data_json = data;
  commit.sources_json = sources;
  commit.actions_json = actions;
  commit.provenance_json = provenance;
  commit.metadata_json = metadata;
  auto committed = commit_live_artifact_refresh(commit);
  // The refresh lock is given back so that a later refresh can begin. The result of doing so is
  // dropped, so the caller sees the commit's own error.
  if (!committed) {
    (void)release_live_artifact_refresh_lock(folder);
    return fail(committed.error());
  }
  if (!*committed) return Out();
  const LiveArtifactRefreshCommitResult& done = **committed;
  // Written after the commit because the trail folder, refresh id and time come from its result.
  NUVRA_TRY(write_live_artifact_json(
      fs::path(done.trail_path) / "restore.json",
      bj::object{
          {"artifactId", id},
          {"operation", "restoreVersion"},
          {"refreshId", done.refresh_id},
          {"restoredAt", done.committed_at},
          {"savedCurrentVersionId", saved ? bj::value(saved->version_id) : bj::value(nullptr)},
          {"versionId", version->version_id}}));
  (void)audit_live_artifact_version(
      done.artifact, *version, "restore", "Live Artifact version restored",
      bj::value(bj::object{
          {"refreshId", done.refresh_id},
          {"trailPath", done.trail_path},
          {"savedCurrentVersionId", saved ? bj::value(saved->version_id) : bj::value(nullptr)}}));
  return Out(LiveArtifactRestoreResult{done.artifact, *version, saved, done.refresh_id,
                                       done.trail_path, done.committed_at});
}

}  // namespace nuvra::domain::live_artifacts
