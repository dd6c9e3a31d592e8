// The input records of the live artifact store, read by the record codec from an object or
// an array of their fields in declaration order; optional fields read null as absent, and
// fields whose keys end in "Json" hold any JSON value as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

using JsonField = std::optional<boost::json::value>;

// Both members are optional, so an origin can be present yet hold nothing; that differs from a
// create input whose origin is absent.
struct LiveArtifactOrigin {
  std::optional<std::string> device_id;
  std::optional<std::string> device_label;
};
NUVRA_RECORD(LiveArtifactOrigin, "LiveArtifactOrigin", field("deviceId", &T::device_id),
             field("deviceLabel", &T::device_label))

struct LiveArtifactCreateInput {
  std::optional<std::string> artifact_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> turn_id;
  // kind and title are the only plain strings here, so they have no absent state; each other
  // member may be left out.
  std::string kind;
  std::string title;
  std::optional<std::string> document_format;
  std::optional<std::string> template_html;
  std::optional<std::string> preview_html;
  // The five JSON members keep whatever shape was sent; a consumer that needs an object or an
  // array has to check for it.
  JsonField data_json;
  JsonField sources_json;
  JsonField actions_json;
  JsonField provenance_json;
  JsonField metadata_json;
  std::optional<LiveArtifactOrigin> origin;
};
// Only artifactId has an alias: an object may name it "id" instead. The list follows the members'
// order, which also fixes each value's place in the array form.
NUVRA_RECORD(LiveArtifactCreateInput, "LiveArtifactCreateInput",
             field("artifactId", &T::artifact_id).alias("id"),
             field("workspaceId", &T::workspace_id), field("projectId", &T::project_id),
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("turnId", &T::turn_id), field("kind", &T::kind), field("title", &T::title),
             field("documentFormat", &T::document_format), field("templateHtml", &T::template_html),
             field("previewHtml", &T::preview_html), field("dataJson", &T::data_json),
             field("sourcesJson", &T::sources_json), field("actionsJson", &T::actions_json),
             field("provenanceJson", &T::provenance_json), field("metadataJson", &T::metadata_json),
             field("origin", &T::origin))

struct LiveArtifactUpdateInput {
  // The one member of the update with no absent state. Since null reads as absent, a null title
  // and an omitted one look alike to the consumer, so null cannot ask for a title to be cleared.
  std::string artifact_id;
  std::optional<std::string> expected_template_sha256;
  std::optional<std::string> preserve_before_revision_run_id;
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<std::string> refresh_status;
  std::optional<std::string> template_html;
  std::optional<std::string> preview_html;
  // An absent member is distinct from an empty object: {} arrives as a value, a missing key as no
  // value at all.
  JsonField data_json;
  JsonField sources_json;
  JsonField actions_json;
  JsonField provenance_json;
  JsonField metadata_json;
};
NUVRA_RECORD(LiveArtifactUpdateInput, "LiveArtifactUpdateInput",
             field("artifactId", &T::artifact_id),
             field("expectedTemplateSha256", &T::expected_template_sha256),
             field("preserveBeforeRevisionRunId", &T::preserve_before_revision_run_id),
             field("title", &T::title), field("status", &T::status),
             field("refreshStatus", &T::refresh_status), field("templateHtml", &T::template_html),
             field("previewHtml", &T::preview_html), field("dataJson", &T::data_json),
             field("sourcesJson", &T::sources_json), field("actionsJson", &T::actions_json),
             field("provenanceJson", &T::provenance_json), field("metadataJson", &T::metadata_json))

struct LiveArtifactCommitRefreshInput {
  std::string artifact_id;
  // Plain, unlike the optional refresh_id of the cancel input, so a commit has to name its
  // refresh. The members after it repeat those of the update input from title on, in the same
  // order.
  std::string refresh_id;
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<std::string> refresh_status;
  std::optional<std::string> template_html;
  std::optional<std::string> preview_html;
  JsonField data_json;
  JsonField sources_json;
  JsonField actions_json;
  JsonField provenance_json;
  JsonField metadata_json;
};
NUVRA_RECORD(LiveArtifactCommitRefreshInput, "LiveArtifactCommitRefreshInput",
             field("artifactId", &T::artifact_id), field("refreshId", &T::refresh_id),
             field("title", &T::title), field("status", &T::status),
             field("refreshStatus", &T::refresh_status), field("templateHtml", &T::template_html),
             field("previewHtml", &T::preview_html), field("dataJson", &T::data_json),
             field("sourcesJson", &T::sources_json), field("actionsJson", &T::actions_json),
             field("provenanceJson", &T::provenance_json), field("metadataJson", &T::metadata_json))

struct LiveArtifactListQuery {
  // Every member is optional, so an empty object is a query with nothing set, and the defaults are
  // the consumer's to choose.
  std::optional<std::string> title_query;
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  // Three states: true, false and absent. A consumer that treats absent as false must say so, for
  // instance with value_or(false).
  std::optional<bool> include_archived;
  // Unsigned 32 bits: a negative limit cannot be held, and zero is distinct from absent.
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(LiveArtifactListQuery, "LiveArtifactListQuery", field("titleQuery", &T::title_query),
             field("workspaceId", &T::workspace_id), field("projectId", &T::project_id),
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("kind", &T::kind), field("status", &T::status),
             field("includeArchived", &T::include_archived), field("limit", &T::limit))

struct LiveArtifactPinProjectInput {
  std::string artifact_id;
  // Omitted and null both arrive as absent, so the consumer cannot tell them apart.
  std::optional<std::string> project_id;
};
// In the array form ["a1", "p1"] means artifactId "a1" and projectId "p1"; swapping the two fields
// here would swap them for such callers.
NUVRA_RECORD(LiveArtifactPinProjectInput, "LiveArtifactPinProjectInput",
             field("artifactId", &T::artifact_id), field("projectId", &T::project_id))

struct LiveArtifactCreateVersionInput {
  std::string artifact_id;
  std::optional<std::string> created_by_run_id;
  std::optional<std::string> label;
  JsonField metadata_json;
};
NUVRA_RECORD(LiveArtifactCreateVersionInput, "LiveArtifactCreateVersionInput",
             field("artifactId", &T::artifact_id), field("createdByRunId", &T::created_by_run_id),
             field("label", &T::label), field("metadataJson", &T::metadata_json))

struct LiveArtifactRestoreVersionInput {
  // Both ids are plain strings, so a version is named together with its artifact and neither can
  // be absent.
  std::string artifact_id;
  std::string version_id;
  // Absent is not false: whether the current state is saved when the caller says nothing is the
  // consumer's decision.
  std::optional<bool> save_current_before_restore;
  std::optional<std::string> label;
};
NUVRA_RECORD(LiveArtifactRestoreVersionInput, "LiveArtifactRestoreVersionInput",
             field("artifactId", &T::artifact_id), field("versionId", &T::version_id),
             field("saveCurrentBeforeRestore", &T::save_current_before_restore),
             field("label", &T::label))

struct LiveArtifactCancelRefreshInput {
  std::string artifact_id;
  // Optional, so a request can name the artifact alone; the consumer then has no refresh id to
  // compare.
  std::optional<std::string> refresh_id;
};
NUVRA_RECORD(LiveArtifactCancelRefreshInput, "LiveArtifactCancelRefreshInput",
             field("artifactId", &T::artifact_id), field("refreshId", &T::refresh_id))

struct LiveArtifactExportShareInput {
  std::string artifact_id;
  std::optional<std::string> output_path;
  // These three flags are independent in the record: include_data false together with redact_data
  // true can be held, and the consumer decides what the pair means.
  std::optional<bool> include_data;
  std::optional<bool> redact_data;
  std::optional<bool> include_provenance;
};
NUVRA_RECORD(LiveArtifactExportShareInput, "LiveArtifactExportShareInput",
             field("artifactId", &T::artifact_id), field("outputPath", &T::output_path),
             field("includeData", &T::include_data), field("redactData", &T::redact_data),
             field("includeProvenance", &T::include_provenance))

// The two export inputs have one shape; only their names (in reader texts) differ.
struct LiveArtifactExportPreviewInput {
  std::string artifact_id;
  std::optional<std::string> output_path;
};
// The name string belongs to this record; copying the list for another struct means changing it
// too, or reader texts would name the wrong input.
NUVRA_RECORD(LiveArtifactExportPreviewInput, "LiveArtifactExportPreviewInput",
             field("artifactId", &T::artifact_id), field("outputPath", &T::output_path))

struct LiveArtifactWorkspaceStateExportInput {
  std::string artifact_id;
  std::optional<std::string> output_path;
};
NUVRA_RECORD(LiveArtifactWorkspaceStateExportInput, "LiveArtifactWorkspaceStateExportInput",
             field("artifactId", &T::artifact_id), field("outputPath", &T::output_path))

struct LiveArtifactWorkspaceStateUpdateInput {
  std::string artifact_id;
  // Each part is optional on its own, so one can be sent without the others; null counts as not
  // sent.
  JsonField local_state_json;
  JsonField user_preferences_json;
  JsonField pinned_panels_json;
  JsonField interaction_json;
};
NUVRA_RECORD(LiveArtifactWorkspaceStateUpdateInput, "LiveArtifactWorkspaceStateUpdateInput",
             field("artifactId", &T::artifact_id), field("localStateJson", &T::local_state_json),
             field("userPreferencesJson", &T::user_preferences_json),
             field("pinnedPanelsJson", &T::pinned_panels_json),
             field("interactionJson", &T::interaction_json))

struct LiveArtifactRefreshGcPolicy {
  std::optional<std::string> workspace_id;
  // Counts and sizes are unsigned, so 0 is their smallest value, while max_age_days is signed and
  // can hold a negative number the consumer has to deal with.
  std::optional<std::uint64_t> keep_latest;
  std::optional<std::int64_t> max_age_days;
  std::optional<std::uint64_t> max_bytes;
  std::optional<bool> dry_run;
};
NUVRA_RECORD(LiveArtifactRefreshGcPolicy, "LiveArtifactRefreshGcPolicy",
             field("workspaceId", &T::workspace_id), field("keepLatest", &T::keep_latest),
             field("maxAgeDays", &T::max_age_days), field("maxBytes", &T::max_bytes),
             field("dryRun", &T::dry_run))

struct LiveArtifactDoctorQuery {
  std::optional<std::string> workspace_id;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(LiveArtifactDoctorQuery, "LiveArtifactDoctorQuery",
             field("workspaceId", &T::workspace_id), field("limit", &T::limit))

struct LiveArtifactQualityReportQuery {
  std::optional<std::string> workspace_id;
  // Signed, unlike the limit beside it, so the type can also hold zero and negative windows.
  std::optional<std::int64_t> window_days;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(LiveArtifactQualityReportQuery, "LiveArtifactQualityReportQuery",
             field("workspaceId", &T::workspace_id), field("windowDays", &T::window_days),
             field("limit", &T::limit))

struct LiveArtifactWorkspaceIndexQuery {
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_id;
  std::optional<bool> include_archived;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(LiveArtifactWorkspaceIndexQuery, "LiveArtifactWorkspaceIndexQuery",
             field("workspaceId", &T::workspace_id), field("projectId", &T::project_id),
             field("includeArchived", &T::include_archived), field("limit", &T::limit))

struct LiveArtifactResolveSourcesInput {
  // A plain value with no absent state, unlike the context, for which the resolution pass puts an
  // empty object when none is given.
  boost::json::value sources_json;
  JsonField context_json;
  // The text of `sources_json` as the argument gave it, kept only when it names a key twice:
  // the list is free, the descriptors in it are records.
  std::optional<std::string> sources_text;
};
// The resolution pass hands sourcesText to the descriptor parser together with sourcesJson, so
// whoever fills this record by hand has to keep the two in step.
NUVRA_RECORD(LiveArtifactResolveSourcesInput, "LiveArtifactResolveSourcesInput",
             field("sourcesJson", &T::sources_json), field("contextJson", &T::context_json),
             field("sourcesText", &T::sources_text).skip())

}  // namespace nuvra::domain::live_artifacts
