// Session and screenshot approvals. A stored approval record is honoured only while it is
// approved, decided, unexpired, owned by a company of the local tenant and carries exactly
// the payload the request would ask for.
#include "commands/computer_use/session_approvals.h"

#include <chrono>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace company = domain::company;

constexpr std::string_view kSessionApprovalKind = "computerUseSessionApprovalV1";
constexpr std::string_view kScreenshotApprovalKind = "computerUseScreenshotApprovalV1";

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// "bundle:<id>" or "name:<app name>", lower-cased; none when the boundary names neither.
std::optional<std::string> app_identity(const caps::ComputerUseInteractionBoundary& boundary) {
  if (auto bundle = trimmed(boundary.bundle_id)) return "bundle:" + lowercase_unicode(*bundle);
  if (auto name = trimmed(boundary.app_name)) return "name:" + lowercase_unicode(*name);
  return std::nullopt;
}

std::optional<Timestamp> parsed_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The record `record_id` approves `kind` with exactly `expected`, for a company of the local
// tenant and, when `project_id` is given, for that project of it.
Status check_approval_record(std::string_view record_id, std::string_view kind,
                             const bj::value& expected,
                             const std::optional<std::string>& project_id,
                             std::string_view refusal) {
  // Which check failed is not told: every failure, a store read included, is the refusal.
  const auto refuse = [&] { return fail(std::string(refusal)); };
  auto db = storage::open_app_database();
  if (!db) return refuse();
  auto record = company::get_approval_record(*db, trim(record_id));
  if (!record) return refuse();
  const auto decided = parsed_time(record->decided_at);
  const auto expires = parsed_time(record->expires_at);
  const Timestamp current = now();
  if (record->status != "approved" || !record->approved_by || is_blank(*record->approved_by) ||
      !decided || *decided > current || !expires || !(*expires > current)) {
    return refuse();
  }
  const auto* payload = record->payload.if_object();
  const auto* bound = payload ? payload->if_contains(kind) : nullptr;
  if (!bound || *bound != expected) return refuse();
  auto tenant = company::resolve_local_tenant_context();
  if (!tenant) return refuse();
  if (record->tenant_id != tenant->tenant_id || record->scope_kind != "company" ||
      !record->company_id || record->scope_id != *record->company_id ||
      record->trigger_kind != "manual_review" || record->project_id != project_id) {
    return refuse();
  }
  auto owner = company::get_active_company(*record->company_id);
  if (!owner || owner->tenant_id != tenant->tenant_id) return refuse();
  if (project_id) {
    auto project = company::get_active_project(*project_id);
    if (!project || project->company_id != owner->id) return refuse();
  }
  return ok();
}

// The company that will own the approval record: the project's, else the local default one.
Result<company::Company> approval_owner(const std::optional<std::string>& project_id,
                                        std::string_view refusal) {
  NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
  company::Company owner;
  if (project_id) {
    NUVRA_TRY_LET(auto project, company::get_active_project(*project_id));
    NUVRA_TRY_ASSIGN(owner, company::get_active_company(project.company_id));
  } else {
    NUVRA_TRY_ASSIGN(owner,
                     company::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  }
  if (owner.tenant_id != tenant.tenant_id) return fail(std::string(refusal));
  return owner;
}

std::string expires_after(std::chrono::seconds seconds) {
  return format_rfc3339(now() + seconds);
}

std::mutex& binding_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::optional<SessionApprovalBinding>& binding_slot() {
  static std::optional<SessionApprovalBinding> slot;
  return slot;
}

std::mutex& used_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::set<std::string>& used_screenshot_approvals() {
  static auto* used = new std::set<std::string>();
  return *used;
}

}  // namespace

bool computer_use_boundary_inside_main_window(const caps::ComputerUseInteractionBoundary& b,
                                              const caps::ComputerUseBoundaryRect& w) {
  constexpr double kTolerance = 4;
  if (!b.rect || !(b.rect->width > 0) || !(b.rect->height > 0)) return false;
  const std::string mode = b.mode.value_or("");
  if (mode != "nuvra_surface" && mode != "target_rect") return false;
  const auto& r = *b.rect;
  return r.x >= w.x - kTolerance && r.y >= w.y - kTolerance &&
         r.x + r.width <= w.x + w.width + kTolerance &&
         r.y + r.height <= w.y + w.height + kTolerance;
}

Result<bj::object> build_session_approval_payload(const caps::ComputerUseSessionStartInput& input,
                                                  const ComputerUseSessionApproval& approval) {
  const auto session_id = trimmed(input.session_id);
  const auto run_id = trimmed(std::optional<std::string>(approval.run_id));
  const auto app = app_identity(input.boundary);
  if (!session_id || !run_id || !app) return fail(std::string(kSessionApprovalRequired));
  const bj::object scope{{"app", *app},
                         {"caller", input.caller},
                         {"projectId", text_or_null(approval.project_id)},
                         {"runId", *run_id},
                         {"sessionId", *session_id}};
  // The house writer sorts the keys, as the digest needs.
  const std::string digest = sha256_hex_of_bytes(json::write(scope));
  return bj::object{{kSessionApprovalKind, bj::object{{"runId", *run_id},
                                                      {"sessionId", *session_id},
                                                      {"app", *app},
                                                      {"scopeDigest", digest}}}};
}

Result<std::string> verify_computer_use_session_approval(
    const caps::ComputerUseSessionStartInput& input,
    const std::optional<ComputerUseSessionApproval>& approval) {
  if (!approval) return fail(std::string(kSessionApprovalRequired));
  const auto record_id = trimmed(approval->approval_record_id);
  if (!record_id) return fail(std::string(kSessionApprovalRequired));
  NUVRA_TRY_LET(bj::object payload, build_session_approval_payload(input, *approval));
  NUVRA_TRY(check_approval_record(*record_id, kSessionApprovalKind,
                                  payload.at(kSessionApprovalKind), approval->project_id,
                                  kSessionApprovalRequired));
  return *record_id;
}

Result<ComputerUseApprovalRequest> build_session_approval_request(
    const caps::ComputerUseSessionStartInput& input, const ComputerUseSessionApproval& approval) {
  NUVRA_TRY_LET(bj::object payload, build_session_approval_payload(input, approval));
  const std::optional<std::string>& project_id = approval.project_id;
  NUVRA_TRY_LET(auto owner, approval_owner(project_id, kSessionApprovalRequired));
  return ComputerUseApprovalRequest{owner.id, project_id, bj::value(std::move(payload)),
                                    expires_after(std::chrono::seconds(600))};
}

void remember_session_approval_binding(std::string_view session_id,
                                       std::string_view approval_record_id,
                                       const ComputerUseSessionApproval& approval) {
  std::unique_lock lock(binding_mutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return;
  }
  binding_slot() = SessionApprovalBinding{std::string(session_id), std::string(approval_record_id),
                                          approval.run_id, approval.project_id};
}

std::optional<SessionApprovalBinding> session_approval_binding() {
  std::lock_guard lock(binding_mutex());
  return binding_slot();
}

void forget_session_approval_binding() {
  std::lock_guard lock(binding_mutex());
  binding_slot().reset();
}

Result<bj::object> build_screenshot_approval_binding(const caps::ComputerUseRequestEnvelope& request) {
  const auto* boundary =
      request.interaction_boundary ? &*request.interaction_boundary : nullptr;
  const auto session_id = boundary ? trimmed(boundary->session_id) : std::nullopt;
  if (!session_id || is_blank(request.request_id)) {
    return fail(std::string(kScreenshotApprovalRequired));
  }
  const auto app = app_identity(*boundary);
  if (!app) return fail(std::string(kScreenshotApprovalRequired));
  return bj::object{
      {kScreenshotApprovalKind,
       bj::object{{"runId", text_or_null(request.run_id)},
                  {"sessionId", *session_id},
                  {"requestId", std::string(trim(request.request_id))},
                  {"app", *app},
                  {"window", trimmed(boundary->window_title).value_or(std::string())}}}};
}

Result<ComputerUseApprovalRequest> build_screenshot_approval_request(
    const caps::ComputerUseRequestEnvelope& request) {
  NUVRA_TRY_LET(bj::object binding, build_screenshot_approval_binding(request));
  const std::optional<std::string>& project_id = request.project_id;
  NUVRA_TRY_LET(auto owner, approval_owner(project_id, kScreenshotApprovalRequired));
  return ComputerUseApprovalRequest{owner.id, project_id, bj::value(std::move(binding)),
                                    expires_after(std::chrono::seconds(300))};
}

Status check_screenshot_approval(const caps::ComputerUseRequestEnvelope& request,
                                 const std::optional<caps::ComputerUseBoundaryRect>& main_window) {
  if (request.caller == "settings_test" && main_window && request.interaction_boundary &&
      computer_use_boundary_inside_main_window(*request.interaction_boundary, *main_window)) {
    return ok();
  }
  NUVRA_TRY_LET(bj::object binding, build_screenshot_approval_binding(request));
  const auto record_id = request.confirmation ? trimmed(request.confirmation->approval_record_id)
                                              : std::nullopt;
  if (!record_id) return fail(std::string(kScreenshotApprovalRequired));
  std::unique_lock lock(used_mutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return fail(std::string(kScreenshotApprovalRequired));
  }
  // Checked and marked under one lock: two racing requests cannot both spend the record.
  if (used_screenshot_approvals().contains(*record_id)) {
    return fail(std::string(kScreenshotApprovalRequired));
  }
  NUVRA_TRY(check_approval_record(*record_id, kScreenshotApprovalKind,
                                  binding.at(kScreenshotApprovalKind), request.project_id,
                                  kScreenshotApprovalRequired));
  used_screenshot_approvals().insert(*record_id);
  return ok();
}

void forget_used_screenshot_approvals() {
  std::lock_guard lock(used_mutex());
  used_screenshot_approvals().clear();
}

}  // namespace nuvra::commands::computer_use
