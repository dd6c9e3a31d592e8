// Approvals around computer use: the hot-zone exemption of the settings test, the payload a
// session's or a window screenshot's approval record must carry, the requests the page turns
// into such records, and their checks against the stored record (a screenshot approval admits
// one screenshot per process run).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "commands/computer_use/session_records.h"
#include "domain/workflow_capabilities/computer_use_session.h"
#include "utils/error.h"

namespace nuvra::commands::computer_use {

namespace caps = domain::workflow_capabilities;

inline constexpr std::string_view kSessionApprovalRequired =
    "computer_use_session_approval_required";
inline constexpr std::string_view kScreenshotApprovalRequired =
    "computer_use_screenshot_approval_required";

// A nuvra_surface or target_rect boundary with a positive rect inside the window's rectangle
// widened by 4 on every side.
bool computer_use_boundary_inside_main_window(const caps::ComputerUseInteractionBoundary& boundary,
                                              const caps::ComputerUseBoundaryRect& window);

// {"computerUseSessionApprovalV1": {runId, sessionId, app, scopeDigest}}; refused with
// kSessionApprovalRequired without a session id, a run id or an app identity.
Result<boost::json::object> build_session_approval_payload(
    const caps::ComputerUseSessionStartInput& input, const ComputerUseSessionApproval& approval);
// The verified approval record id.
Result<std::string> verify_computer_use_session_approval(
    const caps::ComputerUseSessionStartInput& input,
    const std::optional<ComputerUseSessionApproval>& approval);
// For the approval's project's company, else the local default company; expires in 600 s.
Result<ComputerUseApprovalRequest> build_session_approval_request(
    const caps::ComputerUseSessionStartInput& input, const ComputerUseSessionApproval& approval);

// The approval a started session was admitted by (one, process-wide).
struct SessionApprovalBinding {
  std::string session_id;
  std::string approval_record_id;
  std::string run_id;
  std::optional<std::string> project_id;
};
void remember_session_approval_binding(std::string_view session_id,
                                       std::string_view approval_record_id,
                                       const ComputerUseSessionApproval& approval);
std::optional<SessionApprovalBinding> session_approval_binding();
void forget_session_approval_binding();  // tests

// {"computerUseScreenshotApprovalV1": {runId, sessionId, requestId, app, window}}; refused
// with kScreenshotApprovalRequired without a boundary session id or a request id.
Result<boost::json::object> build_screenshot_approval_binding(
    const caps::ComputerUseRequestEnvelope& request);
// For the request's project's company, else the local default company; expires in 300 s.
Result<ComputerUseApprovalRequest> build_screenshot_approval_request(
    const caps::ComputerUseRequestEnvelope& request);
// Whether a window screenshot may be taken; each approval record passes once per run.
Status check_screenshot_approval(const caps::ComputerUseRequestEnvelope& request,
                                 const std::optional<caps::ComputerUseBoundaryRect>& main_window);
void forget_used_screenshot_approvals();  // tests

}  // namespace nuvra::commands::computer_use
