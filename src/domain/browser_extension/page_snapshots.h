// Pages the extension captured: one snapshot record and the browser.observe capability run
// that took it, each its own file under state/extension/snapshots and .../runs, with the
// bridge state's latest entries and counters. Pushed payloads are screened for the
// extension's own sensitive signals and trimmed to fixed sizes before anything is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

// The full stored form of one captured page, kept in a file named after its artifact_id. Members
// that are neither optional nor marked as defaulted below must be present in the JSON, so a new
// required member would make files already on disk unreadable.
struct SnapshotRecord {
  std::string artifact_id;
  std::string artifact_kind;
  // Names the run stored by the same push; load_browser_capability_run takes this id and gives the
  // matching record.
  std::optional<std::string> capability_run_id;
  std::string capability_id;
  std::string provider_id;
  std::string trigger;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  // When the payload brings no grant, this becomes "one-shot:" followed by the artifact_id, which
  // ties the grant to this one snapshot.
  std::optional<std::string> permission_grant_id;
  // Pruning and the newest-first listing both go by this text, so editing it in a file can turn
  // the newest record into the next one to be removed.
  std::string captured_at;
  // Read from a JSON number or from a digit string that may start with a plus, so "+42" gives 42.
  // A negative, fractional, malformed or too large value gives 0 and the push still succeeds.
  std::uint64_t tab_id = 0;
  std::string url;
  // Limited when stored: a title of 2001 letters keeps its first 2000 and gains an ellipsis, so
  // the stored text can run slightly past the limit.
  std::optional<std::string> title;
  std::optional<std::string> canonical_url;
  std::optional<std::string> meta_description;
  std::optional<std::string> selected_text;
  // Derived from the text when the payload has none: 361 letters of text give the first 360 and an
  // ellipsis.
  std::optional<std::string> summary;
  std::optional<std::string> text;
  std::vector<boost::json::value> headings;
  std::vector<boost::json::value> links;
  std::vector<boost::json::value> images;
  std::vector<std::string> detected_sensitive;
  std::optional<std::string> observation_id;
  // Holds at most 100 entries, each reduced to known keys. An unknown key is dropped, and an
  // elementId of 200 letters is cut to 128 with no ellipsis, unlike the title.
  std::vector<boost::json::value> targets;
  // Set when the list was cut on storing. With exactly 100 targets nothing is cut and the
  // payload's own flag stands.
  bool targets_truncated = false;
  std::optional<boost::json::value> frame_target;
  // An entry that is not an object is stored as an empty object instead of being skipped, so the
  // entries keep their positions.
  std::vector<boost::json::value> frames;
  // JSON null is a legal value here, but the key itself must exist or the record is refused on
  // reading.
  boost::json::value raw_extension_payload;
};
// Three kinds of field meet here: an absent optional reads as no value, an absent defaulted one
// keeps the member's initial value, and any other absent key refuses the record. So a file without
// "targets" loads with an empty list, while one without "headings" does not load.
NUVRA_RECORD(SnapshotRecord, "SnapshotRecord", field("artifactId", &T::artifact_id),
             field("artifactKind", &T::artifact_kind).defaulted(),
             field("capabilityRunId", &T::capability_run_id),
             field("capabilityId", &T::capability_id).defaulted(),
             field("providerId", &T::provider_id).defaulted(),
             field("trigger", &T::trigger).defaulted(),
             field("organizationId", &T::organization_id), field("roleId", &T::role_id),
             field("permissionGrantId", &T::permission_grant_id),
             field("capturedAt", &T::captured_at), field("tabId", &T::tab_id),
             field("url", &T::url), field("title", &T::title),
             field("canonicalUrl", &T::canonical_url),
             field("metaDescription", &T::meta_description),
             field("selectedText", &T::selected_text), field("summary", &T::summary),
             field("text", &T::text), field("headings", &T::headings), field("links", &T::links),
             field("images", &T::images), field("detectedSensitive", &T::detected_sensitive),
             field("observationId", &T::observation_id), field("targets", &T::targets).defaulted(),
             field("targetsTruncated", &T::targets_truncated).defaulted(),
             field("frameTarget", &T::frame_target), field("frames", &T::frames).defaulted(),
             field("rawExtensionPayload", &T::raw_extension_payload))

// The short form of a snapshot in the bridge state: twelve keys; the array form holds exactly
// twelve values.
struct SnapshotSummary {
  std::string artifact_id;
  // The kind, capability, provider and trigger are optional here though plain strings in the full
  // record, so code that reads a summary must handle their absence.
  std::optional<std::string> artifact_kind;
  std::optional<std::string> capability_run_id;
  std::optional<std::string> capability_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> trigger;
  std::string captured_at;
  std::uint64_t tab_id = 0;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  // Required even when there is nothing to report: an empty list is accepted, but a missing key or
  // null is refused.
  std::vector<std::string> detected_sensitive;
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};
// The order of the fields is part of the format, because the array form is read by position: index
// 6 is capturedAt and index 7 is tabId. Moving a field changes what existing arrays mean, and
// adding one makes them too short.
NUVRA_RECORD(SnapshotSummary, "SnapshotSummary", field("artifactId", &T::artifact_id),
             field("artifactKind", &T::artifact_kind),
             field("capabilityRunId", &T::capability_run_id),
             field("capabilityId", &T::capability_id), field("providerId", &T::provider_id),
             field("trigger", &T::trigger), field("capturedAt", &T::captured_at),
             field("tabId", &T::tab_id), field("url", &T::url), field("title", &T::title),
             field("summary", &T::summary), field("detectedSensitive", &T::detected_sensitive))

SnapshotSummary snapshot_summary_of(const SnapshotRecord& snapshot);

// The full stored form of one capability run, kept in a file named after its run_id. It points to
// its snapshot through artifact_id, and the snapshot points back through capability_run_id.
struct BrowserCapabilityRunRecord {
  // The initial 1 serves records built in code. It does not stand in for a missing key when a
  // record is read, since the field is not defaulted.
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string capability_id;
  std::string provider_id;
  std::string trigger;
  std::string status;
  std::string public_status;
  std::string artifact_id;
  std::string artifact_kind;
  std::string url;
  std::optional<std::string> title;
  std::uint64_t tab_id = 0;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  // The project, the flow run, the grant, the sensitive hints, the summary text and the three JSON
  // values are left out of the run summary; code that needs them must load the full record.
  std::optional<std::string> project_id;
  std::optional<std::string> flow_run_id;
  std::string permission_decision;
  std::string permission_category;
  std::optional<std::string> permission_grant_id;
  std::vector<std::string> sensitive_hints;
  std::optional<std::string> summary;
  boost::json::value output_json;
  boost::json::value provenance_json;
  boost::json::value metadata_json;
};
// No field is defaulted here, unlike in SnapshotRecord, so a run file must hold every key whose
// member is not optional.
NUVRA_RECORD(BrowserCapabilityRunRecord, "BrowserCapabilityRunRecord",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("capabilityId", &T::capability_id), field("providerId", &T::provider_id),
             field("trigger", &T::trigger), field("status", &T::status),
             field("publicStatus", &T::public_status), field("artifactId", &T::artifact_id),
             field("artifactKind", &T::artifact_kind), field("url", &T::url),
             field("title", &T::title), field("tabId", &T::tab_id),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at),
             field("organizationId", &T::organization_id), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("flowRunId", &T::flow_run_id),
             field("permissionDecision", &T::permission_decision),
             field("permissionCategory", &T::permission_category),
             field("permissionGrantId", &T::permission_grant_id),
             field("sensitiveHints", &T::sensitive_hints), field("summary", &T::summary),
             field("outputJson", &T::output_json), field("provenanceJson", &T::provenance_json),
             field("metadataJson", &T::metadata_json))

// What the bridge state and the run listing show of a run: eighteen keys, four of them optional;
// the array form holds exactly eighteen values.
struct BrowserCapabilityRunSummary {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string capability_id;
  std::string provider_id;
  std::string trigger;
  std::string status;
  std::string public_status;
  std::string artifact_id;
  std::string artifact_kind;
  std::string url;
  std::optional<std::string> title;
  std::uint64_t tab_id = 0;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> organization_id;
  std::optional<std::string> role_id;
  std::string permission_decision;
  std::string permission_category;
  friend bool operator==(const BrowserCapabilityRunSummary&,
                         const BrowserCapabilityRunSummary&) = default;
};
// Position matters here too: the array form starts with schemaVersion and ends with
// permissionCategory. Empty optionals are written as null rather than left out, so the object form
// always shows the same keys.
NUVRA_RECORD(BrowserCapabilityRunSummary, "BrowserCapabilityRunSummary",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("capabilityId", &T::capability_id), field("providerId", &T::provider_id),
             field("trigger", &T::trigger), field("status", &T::status),
             field("publicStatus", &T::public_status), field("artifactId", &T::artifact_id),
             field("artifactKind", &T::artifact_kind), field("url", &T::url),
             field("title", &T::title), field("tabId", &T::tab_id),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at),
             field("organizationId", &T::organization_id), field("roleId", &T::role_id),
             field("permissionDecision", &T::permission_decision),
             field("permissionCategory", &T::permission_category))

BrowserCapabilityRunSummary browser_capability_run_summary(const BrowserCapabilityRunRecord& run);

// The payload's "detectedSensitive" strings, trimmed, blank ones dropped.
std::vector<std::string> detected_sensitive_items(const boost::json::value& payload);

// Screens, trims and stores a pushed snapshot with its capability run; the stored record.
Result<SnapshotRecord> persist_browser_page_snapshot(const boost::json::value& payload);

// A run's summary as a JSON value (members in order), for answers built as values.
boost::json::value capability_run_summary(const BrowserCapabilityRunRecord& run);

// The id is also the file name without ".json", for snapshots and runs alike. Check the result
// before using it, as it may hold no record.
std::optional<SnapshotRecord> load_browser_page_snapshot(std::string_view artifact_id);
std::optional<BrowserCapabilityRunRecord> load_browser_capability_run(std::string_view run_id);
std::optional<SnapshotRecord> get_latest_browser_extension_snapshot();
std::optional<BrowserCapabilityRunRecord> get_latest_browser_extension_run();
// Newest capturedAt first, at most `limit` (0 counts as 1); an unreadable folder gives none.
std::vector<SnapshotRecord> list_browser_extension_snapshots(std::size_t limit);
// Newest startedAt first, at most `limit` (0 counts as 1), as their summaries.
std::vector<BrowserCapabilityRunSummary> list_browser_extension_runs(std::size_t limit);

}  // namespace nuvra::domain::browser_extension
