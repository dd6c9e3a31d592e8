// Personal brief execution: before each stage of a brief node the run is proven again to be
// exactly the one prepared for its work pack instance, project and personal agent (writing
// nothing); the finished artifact becomes the node's result; a failed mail or model read is
// recorded without its error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/workflow/personal_brief_freeze.h"
#include "domain/connectors/service/private_brief_context.h"
#include "domain/live_artifacts/model.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

inline constexpr std::string_view kPersonalGmailWorkPack = "nuvra.scenario.personal-gmail-followup";
inline constexpr std::string_view kBriefScopeChanged = "personal_brief_scope_or_method_changed";

// The work pack instance a workflow run was started for, as the brief checks it.
struct BriefWorkPackInstance {
  std::string id;
  std::string work_pack_id;
  std::string project_id;
  std::string role_id;
  std::string workflow_id;
  std::string status;
  std::optional<std::string> archived_at;
  boost::json::value runtime_snapshot;
  // Its stored text when that names a key twice: the parsed snapshot kept only the last value.
  std::optional<std::string> runtime_snapshot_text;
  // What the work pack's snapshot builder makes of the instance's work pack document.
  boost::json::value work_pack_snapshot;
};

// Work packs and their instances belong to the company templates; the built-in form finds no
// instance, the program's reads the Work Pack tables.
class BriefWorkPackServices {
 public:
  virtual ~BriefWorkPackServices() = default;
  virtual Result<std::optional<BriefWorkPackInstance>> work_pack_instance_for_run(
      storage::Connection& c, std::string_view workflow_run_id) const;
};
const BriefWorkPackServices& unwired_brief_work_pack_services();

struct BriefConnections {
  domain::connectors::service::PrivateBriefConnectionPin gmail;
  domain::connectors::service::PrivateBriefConnectionPin model;
};
NUVRA_RECORD(BriefConnections, "BriefConnections", field("gmail", &T::gmail),
             field("model", &T::model), deny_unknown_fields())

// Both refuse keys they do not know; the array form may leave off `locale`.
struct BriefBinding {
  boost::json::value source;
  std::string preference;
  std::string preference_version;
  BriefConnections connections;
  std::optional<std::string> locale;
};
NUVRA_RECORD(BriefBinding, "BriefBinding", field("source", &T::source),
             field("preference", &T::preference),
             field("preferenceVersion", &T::preference_version),
             field("connections", &T::connections), field("locale", &T::locale).defaulted(),
             deny_unknown_fields())

struct PreparedPersonalBriefRun {
  std::string project_id;
  std::string role_id;
  BriefBinding binding;
};

struct BriefExecutionServices {
  const BriefWorkPackServices* work_packs = &unwired_brief_work_pack_services();
  const PersonalAgentServices* personal_agents = &personal_agent_services();
};

// Nothing for a node that is no personal brief; the bare refusal code otherwise.
Result<std::optional<PreparedPersonalBriefRun>> prepare_personal_brief_execution(
    const domain::workflow::WorkflowNode& node, const domain::workflow::WorkflowRun& run,
    const BriefExecutionServices& services = {});

struct BriefNodeResult {
  std::vector<std::string> logs;
  std::vector<boost::json::value> artifacts;
  boost::json::value output;
};
Result<BriefNodeResult> build_personal_brief_node_result(
    const domain::live_artifacts::LiveArtifactRecord& artifact, std::string_view project_id,
    std::string_view role_id, std::string_view workflow_run_id);

// "personal-brief-" and the hex SHA-256 of "{run}:{node}".
std::string personal_brief_artifact_id(std::string_view run_id, std::string_view node_id);
// Whether the brief a run's node left is still present, complete and the run's; an error only
// for a failed index read or an unreadable brief file ("personal_brief_artifact_unavailable").
Result<bool> verify_personal_brief_artifact(const domain::workflow::WorkflowRun& run,
                                            std::string_view node_id,
                                            const boost::json::value& node_output);

// Always an error: "personal_brief_execution_unavailable" once the event is recorded,
// "personal_brief_diagnostics_unavailable" when it could not be. The given error's text is
// neither stored nor returned.
Error record_personal_brief_input_failure(const domain::workflow::WorkflowRun& run,
                                          std::string_view phase, const Error& error);

}  // namespace nuvra::commands::workflow
