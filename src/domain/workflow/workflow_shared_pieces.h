// Small pieces of the workflow core that other subsystems call: the trigger envelope of a
// finished run and the check of a Hub install receipt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/plugin_hub/hub_client.h"
#include "domain/workflow/run_context_services.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// The trigger envelope of a run that reached a final state: "trigger:workflow-run:{run id}",
// source "workflowRun", event "workflow.run.{status, trimmed}", now, the run's company and
// project when present, and the caller's payload.
WorkflowTriggerEvent workflow_run_trigger_envelope(std::string_view run_id,
                                                   std::string_view workflow_id,
                                                   std::string_view status,
                                                   std::optional<std::string> company_id,
                                                   std::optional<std::string> project_id,
                                                   boost::json::value payload);

struct HubReceiptCheck {
  std::string trust;
  std::string source_ref;
  std::string release_id;
};
// The receipt a Hub fetch wrote for this package, still valid, for an account the Hub itself
// takes as signed in (the same login check as the fetch).
Result<HubReceiptCheck> verify_hub_install_receipt(const plugin_hub::HubAccount& account,
                                                   std::string_view receipt_id,
                                                   const boost::json::value& package);

}  // namespace nuvra::domain::workflow
