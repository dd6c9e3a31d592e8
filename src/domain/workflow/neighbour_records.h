// Small records of other features read under the workflow records' rules: the inbox triage
// automation switches, a browser run step with its target and verification, a plugin release's
// bill-of-materials reference, a previs asset reference, a board context snapshot reference, a
// media brand palette, a sandbox LAN lease, a tool output redaction report and one entry of a GitHub folder listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/plugins/marketplace_catalog.h"
#include "utils/record.h"
#include "utils/tool_output_redaction.h"

namespace nuvra::domain::workflow {

struct InboxTriageAutomationSettings {
  std::uint32_t schema_version = 1;
  bool enabled = false;
  bool auto_create_scheduled_task_failed_high = true;
  bool auto_create_workflow_terminal_failure_high = true;
  std::optional<std::string> updated_at;
  friend bool operator==(const InboxTriageAutomationSettings&,
                         const InboxTriageAutomationSettings&) = default;
};
NUVRA_RECORD(InboxTriageAutomationSettings, "InboxTriageAutomationSettings",
             field("schemaVersion", &T::schema_version).defaulted(),
             field("enabled", &T::enabled).defaulted(),
             field("autoCreateScheduledTaskFailedHigh", &T::auto_create_scheduled_task_failed_high)
                 .defaulted(),
             field("autoCreateWorkflowTerminalFailureHigh",
                   &T::auto_create_workflow_terminal_failure_high)
                 .defaulted(),
             field("updatedAt", &T::updated_at).defaulted().omit_if_none())

// <data>/inbox-triage-automation.json.
std::filesystem::path inbox_triage_automation_settings_file();
// A file that is missing, unreadable or not these settings yields the defaults: the
// automation is then off.
InboxTriageAutomationSettings load_inbox_triage_automation_settings();

struct BrowserTarget {
  std::optional<std::string> url;
  std::optional<std::string> element_ref;
  std::optional<std::string> title;
  friend bool operator==(const BrowserTarget&, const BrowserTarget&) = default;
};
NUVRA_RECORD(BrowserTarget, "BrowserTarget", field("url", &T::url),
             field("elementRef", &T::element_ref), field("title", &T::title))

struct BrowserStepVerification {
  std::string status;
  std::string reason;
  std::optional<bool> url_matched;
  std::optional<bool> value_matched;
  std::optional<bool> target_hit;
  std::optional<bool> target_state_changed;
  // A scroll delta that is not finite is written as null, and null reads as absent.
  std::optional<double> scroll_delta_x;
  std::optional<double> scroll_delta_y;
  std::optional<bool> screenshot_captured;
  std::optional<bool> wait_completed;
  std::optional<bool> observation_completed;
  friend bool operator==(const BrowserStepVerification&, const BrowserStepVerification&) = default;
};
NUVRA_RECORD(BrowserStepVerification, "BrowserStepVerification", field("status", &T::status),
             field("reason", &T::reason),
             field("urlMatched", &T::url_matched).defaulted().omit_if_none(),
             field("valueMatched", &T::value_matched).defaulted().omit_if_none(),
             field("targetHit", &T::target_hit).defaulted().omit_if_none(),
             field("targetStateChanged", &T::target_state_changed).defaulted().omit_if_none(),
             field("scrollDeltaX", &T::scroll_delta_x).defaulted().omit_if_none(),
             field("scrollDeltaY", &T::scroll_delta_y).defaulted().omit_if_none(),
             field("screenshotCaptured", &T::screenshot_captured).defaulted().omit_if_none(),
             field("waitCompleted", &T::wait_completed).defaulted().omit_if_none(),
             field("observationCompleted", &T::observation_completed).defaulted().omit_if_none())

// In the array form "target" must be there (null reads as none); "verification" may be left off.
// An absent target is written as null, an absent verification not at all.
struct BrowserStep {
  std::uint32_t index = 0;
  std::string action;
  std::string status;
  std::string message;
  std::optional<BrowserTarget> target;
  std::optional<BrowserStepVerification> verification;
  friend bool operator==(const BrowserStep&, const BrowserStep&) = default;
};
NUVRA_RECORD(BrowserStep, "BrowserStep", field("index", &T::index), field("action", &T::action),
             field("status", &T::status), field("message", &T::message),
             field("target", &T::target),
             field("verification", &T::verification).defaulted().omit_if_none())

// The software bill of materials a marketplace release points at is the marketplace's record.
using domain::plugins::PluginMarketplaceSbomReference;

struct PrevisAssetRef {
  std::string digest;
  std::string relative_path;
  std::string kind;
  friend bool operator==(const PrevisAssetRef&, const PrevisAssetRef&) = default;
};
NUVRA_RECORD(PrevisAssetRef, "PrevisAssetRef", field("digest", &T::digest),
             field("relativePath", &T::relative_path), field("kind", &T::kind),
             deny_unknown_fields())

// One stored board context snapshot by name and checksum, as boards answer it and generation
// requests carry it.
struct BoardContextSnapshotRef {
  std::uint32_t schema_version = 1;
  std::string board_id;
  std::string generation_node_id;
  std::string submission_id;
  std::string sha256;
  friend bool operator==(const BoardContextSnapshotRef&, const BoardContextSnapshotRef&) = default;
};
NUVRA_RECORD(BoardContextSnapshotRef, "BoardContextSnapshotRef",
             field("schemaVersion", &T::schema_version), field("boardId", &T::board_id),
             field("generationNodeId", &T::generation_node_id),
             field("submissionId", &T::submission_id), field("sha256", &T::sha256),
             deny_unknown_fields())

// The brand colours a media request asks to respect; keys it does not know are skipped.
struct MediaBrandPalette {
  std::string id;
  std::vector<std::string> colors;
  friend bool operator==(const MediaBrandPalette&, const MediaBrandPalette&) = default;
};
NUVRA_RECORD(MediaBrandPalette, "MediaBrandPalette", field("id", &T::id),
             field("colors", &T::colors))

// The "data" of a sandbox LAN authority answer; "expiresAt" is in the authority's own unit.
struct Lease {
  std::string run;
  std::string lease;
  std::int64_t expires_at = 0;
  friend bool operator==(const Lease&, const Lease&) = default;
};
NUVRA_RECORD(Lease, "Lease", field("run", &T::run), field("lease", &T::lease),
             field("expiresAt", &T::expires_at))

using ::nuvra::ToolOutputRedactionReport;

struct GithubContentItem {
  std::string name;
  std::string path;
  std::string type;
  friend bool operator==(const GithubContentItem&, const GithubContentItem&) = default;
};
NUVRA_RECORD(GithubContentItem, "GithubContentItem", field("name", &T::name),
             field("path", &T::path), field("type", &T::type))

}  // namespace nuvra::domain::workflow
