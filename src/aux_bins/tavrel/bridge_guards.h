// The checks the command bridge puts in front of three commands that read outside sources or
// run a capability: the knowledge test query, the knowledge acceptance report's file write and
// the connection capability execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/knowledge/knowledge_answer.h"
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

using domain::knowledge::KnowledgeTestQueryInput;

// Of the acceptance report's input the bridge reads only the output path.
struct KnowledgeAcceptanceReportInput {
  std::optional<std::string> output_path;
};
NUVRA_RECORD(KnowledgeAcceptanceReportInput, "KnowledgeAcceptanceReportInput",
             field("outputPath", &T::output_path))

// The one connection action request form; the bridge keeps only the capability id and
// replaces whatever context was sent.
using domain::connectors::service::ConnectionActionCaller;
using domain::connectors::service::ConnectionActionContext;
using domain::connectors::service::ExecuteConnectionCapabilityInput;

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
