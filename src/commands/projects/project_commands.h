// Project commands of the harness hosts: which membership owner governs a project before a
// member is admitted, and the app capsule binding and source detection.
#pragma once

#include <optional>
#include <string>

#include "invoke/command_family.h"
#include "utils/record.h"

namespace nuvra::commands::projects {

enum class MemberAction {
  kReadWorkspace,
  kStartExecution,
  kWriteProject,
  kManageScheduledTask,
  kPublishShare,
  kPromoteOrganizationSkill
};
NUVRA_STRING_ENUM(MemberAction, "MemberAction",
                  value(MemberAction::kReadWorkspace, "read_workspace"),
                  value(MemberAction::kStartExecution, "start_execution"),
                  value(MemberAction::kWriteProject, "write_project"),
                  value(MemberAction::kManageScheduledTask, "manage_scheduled_task"),
                  value(MemberAction::kPublishShare, "publish_share"),
                  value(MemberAction::kPromoteOrganizationSkill, "promote_organization_skill"));

struct ResolveProjectMemberAdmissionInput {
  std::optional<std::string> project_id;
  MemberAction action{};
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

// project_member_admission_resolve, app_capsule_bind_project and app_capsule_detect_source.
Status register_project_commands(invoke::CommandTable& table);
invoke::CommandFamily project_command_family();

}  // namespace nuvra::commands::projects
