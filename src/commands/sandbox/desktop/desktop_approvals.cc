/*
 * Records approvals for a chat session and its sandbox desktop as rows that are already decided.
 * Each creating function opens the app database, resolves the local tenant and the active project,
 * and builds a payload. A shared builder then fills in the row. If the tenant or the project can't
 * be resolved, the error is returned and nothing is written.
 */
#include "commands/sandbox/desktop/desktop_approvals.h"

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/companies_projects.h"
#include "storage/app_database.h"
#include "utils/time.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace co = domain::company;

// The two halves supply different columns: the tenant context gives the user who requests and
// approves, the project gives the tenant and company ids.
struct ApprovalContext {
  co::LocalTenantContext tenant;
  co::Project project;
};

// The local user and the project the row belongs to, each error passed on as it is.
Result<ApprovalContext> approval_context(storage::Connection& c, std::string_view project_id) {
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  NUVRA_TRY_LET(co::Project project, co::get_active_project(c, project_id));
  return ApprovalContext{std::move(tenant), std::move(project)};
}

// Builds a row that never passes through a pending state: the local owner is both requester and
// approver, and no expiry is set. The scope is the chat session, so the scope id is the chat's id
// and not the desktop's.
co::NewApprovalRecord approved_row(const ApprovalContext& context, std::string_view project_id,
                                   std::string_view chat_session_id, std::string_view trigger,
                                   std::string_view comment, bj::object payload) {
  // The clock is read once so that the request and decision times are identical.
  const std::string at = now_rfc3339();
  return co::NewApprovalRecord{.tenant_id = context.project.tenant_id,
                               .company_id = context.project.company_id,
                               .project_id = std::string(project_id),
                               .scope_kind = "chat_session",
                               .scope_id = std::string(chat_session_id),
                               .trigger_kind = std::string(trigger),
                               .status = "approved",
                               .requested_by = context.tenant.owner_user_id,
                               .approved_by = context.tenant.owner_user_id,
                               .decision_comment = std::string(comment),
                               .payload = std::move(payload),
                               .requested_at = at,
                               .decided_at = at,
                               .expires_at = std::nullopt};
}

}  // namespace

// The general form: the caller chooses the trigger, comment and payload, and gets the whole stored
// record back.
Result<co::ApprovalRecord> create_chat_session_approval(std::string_view chat_session_id,
                                                        std::string_view project_id,
                                                        std::string_view trigger_kind,
                                                        std::string_view comment,
                                                        bj::object payload) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(ApprovalContext context, approval_context(c, project_id));
  return co::create_approval_record(
      c, approved_row(context, project_id, chat_session_id, trigger_kind, comment,
                      std::move(payload)));
}

// Matching is exact, and the last sentence is the fallback: "model_review" names the reviewer,
// while any string other than the two tested is recorded as the user's decision. The views point
// to string literals, so they stay valid after the call.
std::string_view desktop_assist_comment(std::string_view approver) {
  if (approver == "full_access") return "The chat's approval mode is full access";
  if (approver == "model_review") return "Allowed by the approval reviewer for this reply";
  return "Allowed by the user for this reply";
}

// Records that the user opened a desktop and returns only the id of the new row. The project id is
// used both to find the project and in the payload, so the row and its payload agree.
Result<std::string> create_desktop_session_approval(std::string_view chat_session_id,
                                                    std::string_view project_id,
                                                    const std::filesystem::path& project_root,
                                                    std::string_view desktop_session,
                                                    const std::optional<std::string>& machine) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(ApprovalContext context, approval_context(c, project_id));
  // The details sit under a single versioned key. A missing machine is written as an explicit
  // null, so the "machine" key is present in every payload; both branches build a JSON value
  // because the conditional needs one common type.
  bj::object payload{{"vmDesktopSessionApprovalV1",
                      bj::object{{"sessionId", chat_session_id},
                                 {"projectId", project_id},
                                 {"projectRoot", project_root.string()},
                                 {"desktopSession", desktop_session},
                                 {"network", "public_https"},
                                 {"policyId", "chat-shell-v1"},
                                 {"machine", machine ? bj::value(*machine) : bj::value(nullptr)}}}};
  NUVRA_TRY_LET(co::ApprovalRecord stored,
                co::create_approval_record(
                    c, approved_row(context, project_id, chat_session_id, "vm_desktop_session",
                                    "Opened by the user in the Chat panel", std::move(payload))));
  return stored.id;
}

// The chat and project come from the desktop session itself, so the row can't be filed under
// another chat than the one that session names.
Result<co::ApprovalRecord> create_desktop_assist_approval(const SandboxDesktopSession& session,
                                                          std::string_view run_id,
                                                          std::string_view approver) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(ApprovalContext context, approval_context(c, session.project_id));
  // Holds the desktop session's own approval id, which ties this approval for one run to the
  // desktop it concerns. The approver is kept here as the raw word, such as "full_access", while
  // the row's comment holds the matching sentence.
  bj::object payload{{"vmDesktopAssistApprovalV1",
                      bj::object{{"sessionId", session.chat_session_id},
                                 {"runId", run_id},
                                 {"projectId", session.project_id},
                                 {"desktopSession", session.desktop_session},
                                 {"desktopApprovalId", session.approval_id},
                                 {"approvedBy", approver}}}};
  return co::create_approval_record(
      c, approved_row(context, session.project_id, session.chat_session_id, "vm_desktop_assist",
                      desktop_assist_comment(approver), std::move(payload)));
}

}  // namespace nuvra::commands::sandbox
