// The imported ComfyUI workflows: listed from the saved ComfyUI provider's image model specs,
// and removed from it, their definition files cleaned up only after the provider was saved.
#pragma once

#include <string>
#include <vector>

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

Result<std::vector<ComfyUiWorkflowSummary>> list_comfyui_workflows();
Status remove_comfyui_workflow(const std::string& id);
// Deletes every "<name>.json" of <state>/comfyui-workflows whose name is not kept; never fails.
void clean_comfyui_workflow_files(const std::vector<std::string>& keep);

invoke::CommandFamily comfyui_workflow_command_family();

}  // namespace nuvra::commands::config
