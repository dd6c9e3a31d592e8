// The approval records of the VM desktop: one when a chat opens or keeps a desktop, one for
// each reply allowed to work on it. Both are written already approved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "commands/sandbox/desktop/desktop_session.h"
#include "domain/company/approval_records.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

// The new "vm_desktop_session" record's id.
Result<std::string> create_desktop_session_approval(std::string_view chat_session_id,
                                                    std::string_view project_id,
                                                    const std::filesystem::path& project_root,
                                                    std::string_view desktop_session,
                                                    const std::optional<std::string>& machine);

// A "vm_desktop_assist" record for the open session; `approver` is already checked.
Result<domain::company::ApprovalRecord> create_desktop_assist_approval(
    const SandboxDesktopSession& session, std::string_view run_id, std::string_view approver);

// An approved record of the chat's project, scoped to the chat session, by the local user.
Result<domain::company::ApprovalRecord> create_chat_session_approval(
    std::string_view chat_session_id, std::string_view project_id, std::string_view trigger_kind,
    std::string_view comment, boost::json::object payload);

// The decision comment each approver leaves.
std::string_view desktop_assist_comment(std::string_view approver);

}  // namespace nuvra::commands::sandbox
