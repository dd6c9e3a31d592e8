// The approval payload, its digest and the resolution of a named approval record.
#include "domain/command_runs/command_approvals.h"

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bj::value boundary_json(const ComputerUseRequestEnvelope& envelope) {
  const auto& b = envelope.interaction_boundary;
  if (!b) return nullptr;
  bj::value rect = nullptr;
  if (b->rect)
    rect = bj::object{{"x", b->rect->x},
                      {"y", b->rect->y},
                      {"width", b->rect->width},
                      {"height", b->rect->height}};
  return bj::object{{"sessionId", text_or_null(b->session_id)},
                    {"mode", text_or_null(b->mode)},
                    {"appName", text_or_null(b->app_name)},
                    {"bundleId", text_or_null(b->bundle_id)},
                    {"windowTitle", text_or_null(b->window_title)},
                    {"targetPid", b->target_pid ? bj::value(*b->target_pid) : bj::value(nullptr)},
                    {"rect", std::move(rect)},
                    {"locked", b->locked},
                    {"userVisible", b->user_visible}};
}

std::optional<std::string> input_approval_id(const bj::value& input) {
  const auto* o = input.if_object();
  const auto* v = o ? o->if_contains("approvalRecordId") : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Status refused() { return fail("permission_required"); }

}  // namespace

CommandApprovalSubject approval_subject_of(const PreparedCommand& command) {
  return CommandApprovalSubject{command.policy_id,         command.program, command.args,
                                command.stdin_text,        command.cwd,     command.input,
                                command.runs_in_sandbox_vm};
}

bj::object command_approval_scope_document(const ComputerUseRequestEnvelope& envelope,
                                           const CommandApprovalSubject& subject) {
  bj::value input = subject.input;
  if (auto* o = input.if_object()) o->erase("approvalRecordId");
  bj::array args;
  for (const auto& a : subject.args) args.emplace_back(a);
  return bj::object{{"input", std::move(input)},
                    {"program", subject.program},
                    {"args", std::move(args)},
                    {"stdin", text_or_null(subject.stdin_text)},
                    {"cwd", subject.cwd.string()},
                    {"projectId", text_or_null(envelope.project_id)},
                    {"companyId", text_or_null(envelope.company_id)},
                    {"workflowId", text_or_null(envelope.workflow_id)},
                    {"workflowNodeId", text_or_null(envelope.workflow_node_id)},
                    {"caller", envelope.caller},
                    {"mode", envelope.mode},
                    {"interactionBoundary", boundary_json(envelope)}};
}

bj::object build_command_approval_scope(const ComputerUseRequestEnvelope& envelope,
                                        const CommandApprovalSubject& subject) {
  // The house writer sorts object members at every level, as the digest needs.
  const std::string digest =
      sha256_hex_of_bytes(json::write(command_approval_scope_document(envelope, subject)));
  return bj::object{{"commandApprovalV1", bj::object{{"requestId", envelope.request_id},
                                                     {"runId", text_or_null(envelope.run_id)},
                                                     {"capabilityId", envelope.capability_id},
                                                     {"policyId", subject.policy_id},
                                                     {"inputDigest", digest}}}};
}

Status resolve_command_approval(ComputerUseRequestEnvelope& envelope,
                                const CommandApprovalSubject& subject) {
  if (!envelope.confirmation || !envelope.confirmation->confirmed) return refused();
  std::optional<std::string> id = envelope.confirmation->approval_record_id;
  if (auto from_input = input_approval_id(envelope.input)) {
    if (!id) id = from_input;
    if (*id != *from_input) return refused();
  }
  if (!id || is_blank(*id) || !envelope.run_id || is_blank(*envelope.run_id)) return refused();

  auto connection = storage::open_app_database();
  if (!connection) return refused();
  auto record = company::get_approval_record(*connection, *id);
  if (!record) return refused();
  const Timestamp now = nuvra::now();
  const auto parsed_time = [](const std::optional<std::string>& t) -> std::optional<Timestamp> {
    if (!t) return std::nullopt;
    auto p = parse_rfc3339(*t);
    return p ? std::optional<Timestamp>(*p) : std::nullopt;
  };
  const auto decided = parsed_time(record->decided_at);
  const auto expires = parsed_time(record->expires_at);
  if (record->status != "approved" || !record->approved_by || is_blank(*record->approved_by) ||
      !decided || *decided > now || !expires || !(*expires > now) ||
      record->scope_kind != "company" || !record->company_id ||
      record->scope_id != *record->company_id ||
      (record->trigger_kind != "risk_policy" && record->trigger_kind != "manual_review"))
    return refused();

  const auto expected = build_command_approval_scope(envelope, subject);
  const auto* payload = record->payload.if_object();
  const auto* bound = payload ? payload->if_contains("commandApprovalV1") : nullptr;
  if (!bound || *bound != expected.at("commandApprovalV1")) return refused();

  auto tenant = company::resolve_local_tenant_context();
  if (!tenant) return refused();
  auto owner = company::get_active_company(*record->company_id);
  if (!owner || record->tenant_id != tenant->tenant_id || owner->tenant_id != record->tenant_id)
    return refused();
  if (envelope.company_id && *envelope.company_id != *record->company_id) return refused();

  std::optional<std::string> project = envelope.project_id;
  if (subject.runs_in_sandbox_vm) {
    auto binding = execution_ledger::load_run_workspace_binding(*connection, *envelope.run_id);
    if (!binding || !*binding) return refused();
    std::error_code ec;
    const fs::path root = fs::canonical((*binding)->path, ec);
    if (ec || !same_path(root, subject.cwd)) return refused();
    project = (*binding)->project_id;
  }
  if (record->project_id != project) return refused();
  if (project) {
    auto p = company::get_active_project(*project);
    if (!p || p->tenant_id != record->tenant_id || p->company_id != *record->company_id)
      return refused();
  }
  envelope.confirmation->approval_record_id = record->id;
  envelope.confirmation->confirmed_by = record->approved_by;
  envelope.confirmation->confirmed_at = record->decided_at;
  return ok();
}

Status authorize_command_approval(ComputerUseRequestEnvelope& envelope,
                                  const PreparedCommand& command) {
  if (command.requires_confirmation)
    return resolve_command_approval(envelope, approval_subject_of(command));
  if (envelope.confirmation) envelope.confirmation->approval_record_id.reset();
  return ok();
}

bj::object command_approval_required_result(const ComputerUseRequestEnvelope& envelope) {
  ComputerUseRequestEnvelope without_record = envelope;
  if (without_record.confirmation) without_record.confirmation->approval_record_id.reset();
  return computer_use_blocked_result(without_record, "permission_required",
                                     kApprovalRequiredMessage);
}

}  // namespace nuvra::domain::command_runs
