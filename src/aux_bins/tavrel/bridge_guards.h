// The checks the command bridge puts in front of three commands that read outside sources or
// run a capability: the knowledge test query, the knowledge acceptance report's file write and
// the connection capability execution. The input records hold the members these checks read;
// the commands' own records take their place when the bodies are wired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::tavrel {

inline constexpr std::string_view kKnowledgeQueryRefusal =
    "tavrel/browser mode only searches indexed Knowledge and inline text; it does not read "
    "sources or vector stores";
inline constexpr std::string_view kAcceptanceReportRefusal =
    "tavrel/browser mode is read-only for Knowledge acceptance report file writes";
inline constexpr std::string_view kCapabilityRefusal =
    "tavrel/browser mode only allows read-only connection_execute_capability for "
    "web.search/web.fetch/web.read";

// The members of a knowledge test query the browser-mode guard reads.
struct KnowledgeTestQueryInput {
  std::optional<std::string> backend;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_query;
  std::optional<std::vector<std::string>> source_resource_refs;
  std::optional<boost::json::value> qdrant;
  std::optional<boost::json::value> vector_store;
  std::optional<std::uint64_t> max_source_bytes;
  std::optional<bool> persist_test_run;
};
NUVRA_RECORD(KnowledgeTestQueryInput, "KnowledgeTestQueryInput", field("backend", &T::backend),
             field("sourceKind", &T::source_kind), field("sourceQuery", &T::source_query),
             field("sourceResourceRefs", &T::source_resource_refs), field("qdrant", &T::qdrant),
             field("vectorStore", &T::vector_store), field("maxSourceBytes", &T::max_source_bytes),
             field("persistTestRun", &T::persist_test_run))

// Of the acceptance report's input the bridge reads only the output path.
struct KnowledgeAcceptanceReportInput {
  std::optional<std::string> output_path;
};
NUVRA_RECORD(KnowledgeAcceptanceReportInput, "KnowledgeAcceptanceReportInput",
             field("outputPath", &T::output_path))

// The invocation context of a connection action; the bridge sets only the caller.
struct ConnectionActionContext {
  std::optional<std::string> action_invocation_id;
  std::string caller;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> node_id;
  std::optional<std::string> task_id;
  std::optional<std::string> task_run_id;
  std::optional<std::string> trigger;
  std::optional<std::uint32_t> attempt;
  std::optional<std::string> tenant_id;
  std::optional<std::string> account_id;
  std::optional<std::string> organization_id;
  std::optional<std::string> required_grant_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> idempotency_key;
};
NUVRA_RECORD(ConnectionActionContext, "ConnectionActionContext",
             field("actionInvocationId", &T::action_invocation_id), field("caller", &T::caller),
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("toolCallId", &T::tool_call_id), field("nodeId", &T::node_id),
             field("taskId", &T::task_id), field("taskRunId", &T::task_run_id),
             field("trigger", &T::trigger), field("attempt", &T::attempt),
             field("tenantId", &T::tenant_id), field("accountId", &T::account_id),
             field("organizationId", &T::organization_id),
             field("requiredGrantId", &T::required_grant_id), field("approvalId", &T::approval_id),
             field("idempotencyKey", &T::idempotency_key))

// The capability id the guard checks; the context is whatever was sent, until replaced.
struct ExecuteConnectionCapabilityInput {
  std::string capability_id;
  std::optional<boost::json::value> invocation_context;
};
NUVRA_RECORD(ExecuteConnectionCapabilityInput, "ExecuteConnectionCapabilityInput",
             field("capabilityId", &T::capability_id),
             field("invocationContext", &T::invocation_context))

// Refuses a query that names a backend other than the local index, a source, resource
// references or a vector store; otherwise the input without resource references and source
// byte limit, and with persistTestRun false.
Result<KnowledgeTestQueryInput> guard_browser_knowledge_query(KnowledgeTestQueryInput input);

// Refuses an acceptance report that would write a file (a non-blank output path).
Status guard_browser_acceptance_report(const KnowledgeAcceptanceReportInput& input);

// Only the three web reads, byte for byte; the sent context is replaced by the bridge's own
// (caller "tavrel", nothing else).
Result<ExecuteConnectionCapabilityInput> guard_browser_capability_execution(
    ExecuteConnectionCapabilityInput input);

}  // namespace nuvra::tavrel
