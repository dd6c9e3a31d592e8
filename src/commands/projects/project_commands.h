// Project commands of the harness hosts: which membership owner governs a project before a
// member is admitted, and the app capsule binding and source detection.
#pragma once

#include <optional>
#include <string>

#include "domain/company/workspace_access.h"
#include "invoke/command_family.h"
#include "utils/record.h"

namespace nuvra::commands::projects {

struct ResolveProjectMemberAdmissionInput {
  std::optional<std::string> project_id;
  domain::company::MemberAction action{};
};
NUVRA_RECORD(ResolveProjectMemberAdmissionInput, "ResolveProjectMemberAdmissionInput",
             field("projectId", &T::project_id), field("action", &T::action))

struct AppCapsuleDetectSourceInput {
  std::optional<std::string> source_path;
  std::optional<std::string> source_html;
  std::optional<std::string> content_kind;
};
NUVRA_RECORD(AppCapsuleDetectSourceInput, "AppCapsuleDetectSourceInput",
             field("sourcePath", &T::source_path), field("sourceHtml", &T::source_html),
             field("contentKind", &T::content_kind))

// project_member_admission_resolve, opc_create_deliverable, opc_list_deliverables,
// app_capsule_bind_project and app_capsule_detect_source.
Status register_project_commands(invoke::CommandTable& table);
invoke::CommandFamily project_command_family();

}  // namespace nuvra::commands::projects
