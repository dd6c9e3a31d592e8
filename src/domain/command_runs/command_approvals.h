// Command approvals: the payload that binds an approval record to one command of one run with
// one input, the check of a named record against the command about to run, and the blocked
// result that asks for one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/command_runs/command_results.h"
#include "utils/error.h"

namespace nuvra::domain::command_runs {

inline constexpr std::string_view kApprovalRequiredMessage =
    "Approve this command for its current run and input, then supply the existing approval "
    "record ID.";

struct CommandApprovalSubject {
  std::string policy_id;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
  std::filesystem::path cwd;
  boost::json::value input;
  bool runs_in_sandbox_vm = false;
};

CommandApprovalSubject approval_subject_of(const PreparedCommand& command);

// {"commandApprovalV1": {requestId, runId, capabilityId, policyId, inputDigest}}; the digest
// is SHA-256 over the sorted compact scope document.
boost::json::object build_command_approval_scope(const ComputerUseRequestEnvelope& envelope,
                                                 const CommandApprovalSubject& subject);
// The scope document itself (its digest is the payload's inputDigest).
boost::json::object command_approval_scope_document(const ComputerUseRequestEnvelope& envelope,
                                                    const CommandApprovalSubject& subject);

// Every refusal is the bare "permission_required"; success fills the confirmation.
Status resolve_command_approval(ComputerUseRequestEnvelope& envelope,
                                const CommandApprovalSubject& subject);
// Confirming policies resolve their record; the others lose any approval id they carried.
Status authorize_command_approval(ComputerUseRequestEnvelope& envelope,
                                  const PreparedCommand& command);
boost::json::object command_approval_required_result(const ComputerUseRequestEnvelope& envelope);

}  // namespace nuvra::domain::command_runs
