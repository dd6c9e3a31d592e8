// The video project document commands: the transaction history, semantic scripts read,
// committed and recovered, and visual observations read and committed.
#pragma once

#include <string_view>

#include "domain/company/records.h"
#include "domain/video_editor/project_delivery_evidence/silent_evidence.h"
#include "domain/video_editor/project_store/project_store.h"
#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::project_store {

// The product project's workspace: its stored root, or the default folder of a managed project.
Result<domain::video_editor::project_store::ProjectWorkspace> load_project_workspace(
    std::string_view project_id);

// The company project of a delivery with its effective workspace root; "Project not found or
// archived" and the store's texts.
Result<domain::company::Project> load_delivery_project(std::string_view project_id);

// What the accepted silent candidate evidence reads of the render jobs: their snapshots and the
// render authority of the video editor's job store.
domain::video_editor::project_delivery_evidence::SilentCandidateRenderServices
silent_candidate_render_services();

Status register_video_project_commands(invoke::CommandTable& table);
invoke::CommandFamily video_project_command_family();

}  // namespace nuvra::commands::video_editor::project_store
