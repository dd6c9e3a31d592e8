// The spreadsheet runtime bridge: a chat tool call runs one spreadsheet operation through the
// spreadsheet domain pack executor the workflows use, and every file it names is read back from
// disk before the call reports success.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow_expressions/domain_packs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

struct SpreadsheetDomainPackExecuteInput {
  std::string tool_id;
  std::string tool_call_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  boost::json::value input;
};
NUVRA_RECORD(SpreadsheetDomainPackExecuteInput, "SpreadsheetDomainPackExecuteInput",
             field("toolId", &T::tool_id), field("toolCallId", &T::tool_call_id),
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("turnId", &T::turn_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("input", &T::input).defaulted())

struct SpreadsheetDomainPackExecuteResult {
  std::string status;
  std::string summary;
  boost::json::value output;
  std::vector<boost::json::value> artifacts;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> error_code;
};
NUVRA_RECORD(SpreadsheetDomainPackExecuteResult, "SpreadsheetDomainPackExecuteResult",
             field("status", &T::status), field("summary", &T::summary),
             field("output", &T::output), field("artifacts", &T::artifacts),
             field("evidenceRefs", &T::evidence_refs), field("errorCode", &T::error_code))

// "inspect", "create", "edit", "chart_add" or "export";
// "spreadsheet_runtime_operation_not_supported: {id} is not a bridge-backed Spreadsheet
// operation."
Result<std::string> spreadsheet_operation_of(std::string_view capability_id);
std::string spreadsheet_completion_message(std::string_view capability_id);

// The spreadsheet engine behind the domain pack: create, inspect, validate, edit, chart_add and
// export. A job that throws fails "spreadsheet_worker_failed" with the
// "domain_pack.spreadsheet.execute_worker_failed: ..." text.
const domain::workflow_expressions::DomainPackExecutor& spreadsheet_domain_pack_executor();

// The artifact references of a result; "spreadsheet_runtime_output_missing" when the
// operation's evidence is not there.
Result<std::vector<boost::json::value>> spreadsheet_output_artifacts(
    std::string_view capability_id, const domain::workflow_expressions::DomainPackResult& result);
Result<SpreadsheetDomainPackExecuteResult> spreadsheet_output_readback(
    std::string_view tool_call_id, std::string_view capability_id,
    domain::workflow_expressions::DomainPackResult result);

// The command body (blocking).
Result<SpreadsheetDomainPackExecuteResult> spreadsheet_domain_pack_execute(
    const SpreadsheetDomainPackExecuteInput& input,
    const domain::workflow_expressions::DomainPackExecutor& executor =
        spreadsheet_domain_pack_executor());

}  // namespace nuvra::commands::workflow
