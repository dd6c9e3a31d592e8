// The imported ComfyUI workflows: listed from the saved ComfyUI provider's image model specs,
// and removed from it, their definition files cleaned up only after the provider was saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/config/comfyui_workflows.h"
#include "invoke/command_family.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

struct ComfyUiWorkflowSummary {
  std::string id;
  std::string name;
};
NUVRA_RECORD(ComfyUiWorkflowSummary, "ComfyUiWorkflowSummary", field("id", &T::id),
             field("name", &T::name))

// What an imported workflow would become: the proposed slots with their candidates, and what
// the user's ComfyUI server lacks of it (checked only at an address a ComfyUI server may have).
struct WorkflowInspection {
  std::string name;
  std::uint64_t node_count = 0;
  Slots slots;
  SlotCandidates candidates;
  std::vector<std::string> marked;
  bool server_checked = false;
  std::vector<std::string> missing;
  std::vector<std::string> custom_nodes;
};
NUVRA_RECORD(WorkflowInspection, "WorkflowInspection", field("name", &T::name),
             field("nodeCount", &T::node_count), field("slots", &T::slots),
             field("candidates", &T::candidates), field("marked", &T::marked),
             field("serverChecked", &T::server_checked), field("missing", &T::missing),
             field("customNodes", &T::custom_nodes))

struct SaveWorkflowInput {
  std::string workflow;
  std::string name;
  Slots slots;
  std::optional<std::string> replace_id;
};
NUVRA_RECORD(SaveWorkflowInput, "SaveWorkflowInput", field("workflow", &T::workflow),
             field("name", &T::name), field("slots", &T::slots),
             field("replaceId", &T::replace_id))

struct SavedWorkflow {
  std::string id;
  std::string name;
};
NUVRA_RECORD(SavedWorkflow, "SavedWorkflow", field("id", &T::id), field("name", &T::name))

Result<WorkflowInspection> inspect_comfyui_workflow(const std::string& workflow,
                                                    const std::optional<std::string>& name);
// Stores the workflow file, then saves it as a model of the ComfyUI provider; a failure after
// the file was stored removes it again unless the stored provider still names it.
Result<SavedWorkflow> save_comfyui_workflow(const SaveWorkflowInput& input);
Result<std::vector<ComfyUiWorkflowSummary>> list_comfyui_workflows();
Status remove_comfyui_workflow(const std::string& id);
// Deletes every "<name>.json" of <state>/comfyui-workflows whose name is not kept; never fails.
void clean_comfyui_workflow_files(const std::vector<std::string>& keep);

invoke::CommandFamily comfyui_workflow_command_family();

}  // namespace nuvra::commands::config
