// The share export over libzip: every entry Deflate-compressed at the default level and
// stamped with one UTC date and time.
#include "domain/live_artifacts/share.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/source_scan.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "domain/live_artifacts/zip_archive.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Collects an artifact's files and summaries in a fixed order and writes each as one entry of a
// pending ZIP package. The stored manifest, provenance and version metadata pass through the
// redactor first, and its notes gather in one list. The closing share manifest comes last so that
// it can carry that list and the names of the earlier entries. A failing step returns before the
// commit. This helper gives null for a missing key or a value that is no object, so the summaries
// keep the same keys whatever the input holds.
bj::value member_or_null(const bj::value& v, std::string_view key) {
  if (const auto* o = v.if_object()) {
    if (const bj::value* m = o->if_contains(key)) return *m;
  }
  return nullptr;
}

}  // namespace

Result<std::optional<LiveArtifactShareExport>> export_live_artifact_share(
    const LiveArtifactExportShareInput& input) {
  using Out = std::optional<LiveArtifactShareExport>;
  // The identifier is checked before it is used to load the record and to build the default
  // archive name.
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(input.artifact_id, "artifactId"));
  NUVRA_TRY_LET(auto record, load_live_artifact_record(id));
  if (!record) return Out();
  NUVRA_TRY_LET(fs::path folder, live_artifact_folder_of_manifest(*record));
  NUVRA_TRY_LET(
      const fs::path archive_path,
      prepare_export_destination(input.output_path, folder / "exports" / (id + "-share.zip"),
                                 "live artifact share export dir"));
  // Filled by the manifest, data, provenance and version steps below. A new redaction step has to
  // run before the list is copied into the share manifest, or its notes are missing there.
  std::vector<std::string> redactions;
  // The manifest is required, so a read error ends the export, whereas data.json and
  // provenance.json fall back to an empty object.
  NUVRA_TRY_LET(bj::value manifest, read_live_artifact_json_file(*record->manifest_path));
  redact_live_artifact_export_value(manifest, "manifest", redactions);

  NUVRA_TRY_LET(PendingPackage package,
                PendingPackage::open(archive_path, now(), "live artifact share package"));
  LiveArtifactZip& archive = package.archive();

  const std::string readme = "# " + record->title +
                             "\n\nThis package contains a static Nuvra Live Artifact export.\n\n"
                             "- Artifact ID: " +
                             id + "\n- Kind: " + record->kind + "\n- Status: " + record->status +
                             "\n- Refresh status: " + record->refresh_status +
                             "\n\nOpen `preview.html` for the offline preview. Structured data and "
                             "provenance are redacted for sharing.\n";
  NUVRA_TRY(archive.entry("README.md", readme));
  NUVRA_TRY(archive.json_entry("manifest.redacted.json", manifest));
  // A preview that is not there is left out without an error, but one that is there and cannot be
  // read fails the export. The two note files below follow the same rule.
  if (const fs::path preview = folder / "preview.html"; path_inspectable(preview)) {
    auto bytes = read_live_artifact_bytes(preview);
    if (!bytes)
      return fail("read live artifact share preview {} failed: {}", preview.string(),
                  bytes.error());
    NUVRA_TRY(archive.entry("preview.html", std::move(*bytes)));
  }
  for (std::string_view name : {"research-notes.md", "source-notes.md"}) {
    const fs::path notes = folder / std::string(name);
    if (!path_inspectable(notes)) continue;
    auto bytes = read_live_artifact_bytes(notes);
    if (!bytes) {
      return fail("read live artifact share derivative {} failed: {}", notes.string(),
                  bytes.error());
    }
    NUVRA_TRY(archive.entry(std::string(name), std::move(*bytes)));
  }
  // An unset flag counts as true, here and for the two flags below. With no flags given, the data
  // entry is therefore present but holds just a marker and the reason.
  if (input.include_data.value_or(true)) {
    bj::value data = bj::object();
    if (auto d = read_live_artifact_json_file(folder / "data.json")) data = std::move(*d);
    if (input.redact_data.value_or(true)) {
      data = bj::object{{"reason", "data redaction was requested for share export"},
                        {"redacted", true}};
      redactions.push_back("data.redacted");
    } else {
      // Even when the caller turns data redaction off, the content still goes through the redactor
      // before it is written.
      redact_live_artifact_export_value(data, "data", redactions);
    }
    NUVRA_TRY(archive.json_entry("data.redacted.json", data));
  }
  if (input.include_provenance.value_or(true)) {
    bj::value provenance = bj::object();
    if (auto p = read_live_artifact_json_file(folder / "provenance.json"))
      provenance = std::move(*p);
    redact_live_artifact_export_value(provenance, "provenance", redactions);
    // Each source is cut down to five named fields, so anything else stored with it stays out of
    // the package. An entry that is not an object becomes five nulls and is not dropped.
    bj::array sources;
    const bj::value listed = member_or_null(provenance, "sources");
    if (const auto* a = listed.if_array()) {
      for (const bj::value& s : *a) {
        sources.emplace_back(bj::object{{"errorCode", member_or_null(s, "errorCode")},
                                        {"label", member_or_null(s, "label")},
                                        {"sourceId", member_or_null(s, "sourceId")},
                                        {"sourceType", member_or_null(s, "sourceType")},
                                        {"status", member_or_null(s, "status")}});
      }
    }
    // Both conditions are needed before the read below: get_object requires an object, and at
    // throws when the key is missing. Otherwise an empty array is written.
    const bool has_refs =
        provenance.is_object() && provenance.get_object().if_contains("sourceRefs");
    NUVRA_TRY(archive.json_entry(
        "provenance.summary.json",
        bj::object{{"artifactId", id},
                   {"redacted", true},
                   {"sourceRefs",
                    has_refs ? provenance.get_object().at("sourceRefs") : bj::value(bj::array())},
                   {"sources", std::move(sources)}}));
  }
  NUVRA_TRY_LET(bj::value refresh_summary, read_live_artifact_refresh_summary(folder));
  NUVRA_TRY(archive.json_entry("refresh-summary.json", refresh_summary));
  NUVRA_TRY_LET(auto versions, list_live_artifact_versions(id));
  bj::array items;
  for (const LiveArtifactVersion& v : versions) {
    // The redactor edits its argument in place, so it is given a copy and the listed version stays
    // as it was loaded.
    bj::value metadata = v.metadata_json;
    // The prefix tells the notes of different versions apart: version "v1" reports under
    // "versions.v1.metadata".
    redact_live_artifact_export_value(metadata, "versions." + v.version_id + ".metadata",
                                      redactions);
    // The folder serves to test which files exist. The summary gets the yes or no answers, and the
    // path itself is not written.
    const fs::path dir = v.version_path;
    items.emplace_back(
        bj::object{{"artifactId", v.artifact_id},
                   {"createdAt", v.created_at},
                   {"createdByRunId",
                    v.created_by_run_id ? bj::value(*v.created_by_run_id) : bj::value(nullptr)},
                   {"label", v.label ? bj::value(*v.label) : bj::value(nullptr)},
                   {"versionId", v.version_id},
                   {"workspaceId", v.workspace_id},
                   {"metadata", std::move(metadata)},
                   {"files", bj::object{{"data", path_inspectable(dir / "data.json")},
                                        {"manifest", path_inspectable(dir / "manifest.json")},
                                        {"preview", path_inspectable(dir / "preview.html")},
                                        {"provenance", path_inspectable(dir / "provenance.json")},
                                        {"template", path_inspectable(dir / "template.html")},
                                        {"version", path_inspectable(dir / "version.json")}}}});
  }
  NUVRA_TRY(archive.json_entry(
      "version-summary.json",
      bj::object{{"items", std::move(items)},
                 {"note",
                  "Version file paths and full version contents are intentionally omitted "
                  "from support/share export."},
                 {"redacted", true},
                 {"totalVersions", versions.size()}}));
  // Copied before share-manifest.json is added, so the list inside the package cannot name that
  // last entry.
  bj::array files;
  for (const auto& f : archive.files) files.emplace_back(f);
  bj::array redacted;
  for (const auto& r : redactions) redacted.emplace_back(r);
  // Two times are kept apart here: createdAt is the artifact's own, exportedAt is the time of this
  // export.
  NUVRA_TRY(archive.json_entry("share-manifest.json",
                               bj::object{{"artifactId", id},
                                          {"createdAt", record->created_at},
                                          {"exportedAt", live_artifact_timestamp(now())},
                                          {"files", std::move(files)},
                                          {"kind", record->kind},
                                          {"redactions", std::move(redacted)},
                                          {"refreshStatus", record->refresh_status},
                                          {"status", record->status},
                                          {"title", record->title}}));
  // Nothing may be added after this point, and each error return above leaves the function without
  // reaching it.
  NUVRA_TRY(package.commit());
  // The clock is read again here, so this time can be slightly later than the exportedAt value in
  // the package.
  return Out(LiveArtifactShareExport{id, archive_path.string(), archive.files, redactions,
                                     live_artifact_timestamp(now())});
}

}  // namespace nuvra::domain::live_artifacts
