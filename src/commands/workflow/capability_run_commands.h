// The capability run commands: create a run, move it to a new status and append an event,
// each after the write-access check of the run's project, and read runs and their events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/workflow_capabilities/capability_runs.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

namespace wfc = domain::workflow_capabilities;

Result<wfc::CapabilityRunRecord> capability_run_create_checked(
    const wfc::CreateCapabilityRunInput& input);
Result<wfc::CapabilityRunRecord> capability_run_transition_checked(
    const wfc::CapabilityRunTransitionInput& input);
Result<wfc::CapabilityRunEvent> capability_run_append_event_checked(
    const wfc::AppendCapabilityRunEventInput& input);

Status register_capability_run_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
