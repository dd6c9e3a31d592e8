// What the work bar and the quick-entry window show before the user types: the snapshot and the
// pure builders of its suggestions and surface tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
struct WorkflowRun;
struct WorkflowApprovalRecord;
}  // namespace nuvra::domain::workflow

namespace nuvra::domain::company {
struct Project;
}  // namespace nuvra::domain::company

namespace nuvra::commands::quick_entry {

struct QuickEntrySnapshotInput {
  std::optional<std::string> locale;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(QuickEntrySnapshotInput, "QuickEntrySnapshotInput", field("locale", &T::locale),
             field("limit", &T::limit))

struct QuickEntryRecentProject {
  std::string id, company_id, name, summary, status, updated_at;
};
// The project's id and the five texts the quick entry bar shows of it; nothing is computed.
QuickEntryRecentProject quick_entry_project_entry(const domain::company::Project& project);
struct QuickEntryRecentArtifact {
  std::string artifact_id;
  std::optional<std::string> project_id;
  std::string title, kind, updated_at;
};

struct QuickEntryAssistant {
  std::string role_id, display_name, kind, color, state;
  std::optional<std::string> headline;
  std::string last_activity_at;
};
NUVRA_RECORD(QuickEntryAssistant, "QuickEntryAssistant", field("roleId", &T::role_id),
             field("displayName", &T::display_name), field("kind", &T::kind),
             field("color", &T::color), field("state", &T::state), field("headline", &T::headline),
             field("lastActivityAt", &T::last_activity_at))

// One listed personal agent as the work bar shows it; none without a role id or a name (the
// trimmed "displayName", else the trimmed "title"). The headline of its last outcome is
// trimmed and cut to 120 characters.
std::optional<QuickEntryAssistant> quick_entry_assistant_from_role(const boost::json::value& role);
// The first `limit` convertible agents of a listing, in its order; a failed listing is none.
std::vector<QuickEntryAssistant> quick_entry_assistants(const Result<boost::json::value>& listed,
                                                        std::uint32_t limit);
// The resident assistants' roster as the work bar shows it: a listing that fails or throws is
// no assistant, never a failure of the caller.
std::vector<QuickEntryAssistant> list_quick_entry_assistants(std::uint32_t limit);

// The four lists the builders read; runs and approvals in their owners' JSON form.
struct QuickEntryLists {
  std::vector<QuickEntryRecentProject> projects;
  std::vector<QuickEntryRecentArtifact> artifacts;
  std::vector<boost::json::object> running_runs;
  std::vector<boost::json::object> approvals;
};

// The wished list length: 6 when absent, then clamped to 1..12.
std::uint32_t quick_entry_limit(std::optional<std::uint32_t> wished);
// "zh", "ja", "ko", "fr", "de", "es", "pt", "vi" or "en" from the first two letters.
std::string quick_entry_language(const std::optional<std::string>& locale);
std::string quick_entry_label(std::string_view language, std::string_view key);

bool is_listable_artifact(std::string_view status, std::string_view kind);
bool is_recent_running_run(const boost::json::object& run, Timestamp now);
// Pending, of a workflow node run (or run) raised by a workflow node, with a payload from the
// workflow execution naming this run and a node.
bool is_pending_workflow_node_approval(const boost::json::object& approval);
// "ready", "needs_auth", "blocked" or "unavailable"; none for a status that is not configured.
std::optional<std::string> quick_entry_connection_status(std::string_view status);
std::string runtime_readiness(std::string_view worker, std::string_view provider);

// One quick-entry item per pending approval record, in their order.
std::vector<boost::json::object> quick_entry_approval_items(
    std::span<const boost::json::object> approvals, std::string_view language);
std::vector<boost::json::object> build_quick_entry_suggestions(const QuickEntryLists& lists,
                                                               bool has_browser_snapshot,
                                                               std::string_view language);
std::vector<boost::json::object> build_surface_tools(std::string_view surface,
                                                     const QuickEntryLists& lists,
                                                     std::string_view language);

// "workflow:" + run id + ":" + node id + ":" + the entry's time.
std::string workflow_node_approval_id(const domain::workflow::WorkflowApprovalRecord& entry);

// The decision waiting on a node of a run, as an approval record of the run's company; its id is
// workflow_node_approval_id of the entry.
boost::json::object workflow_node_approval_record(
    const domain::workflow::WorkflowRun& run,
    const domain::workflow::WorkflowApprovalRecord& entry);
// The stored pending approvals and those of workflow nodes waiting on a decision, newest first,
// at most `limit`.
Result<std::vector<boost::json::object>> collect_pending_approvals(std::uint32_t limit);

// The whole snapshot from the stores shared with the desktop. A failing project, artifact,
// approval or run-list read fails it with the store's text.
Result<boost::json::value> quick_entry_snapshot(const std::optional<std::string>& locale,
                                                std::optional<std::uint32_t> limit);

// The family "quick_entry": `quick_entry_snapshot`, run on the blocking pool; no managed state.
Status register_quick_entry_commands(invoke::CommandTable& table);
invoke::CommandFamily quick_entry_command_family();

// The access status of one computer-use permission class, from the first catalog entry of that
// class: "ready" when every system permission it needs is granted, else "needs_permission";
// "unavailable" when the catalog has no entry of the class.
std::string computer_access_status(
    std::span<const domain::workflow_capabilities::ComputerUseCapabilityDescriptor> catalog,
    const domain::workflow_capabilities::ComputerUsePermissionReport& report,
    domain::workflow_capabilities::ComputerUsePermissionCategory category);

}  // namespace nuvra::commands::quick_entry
