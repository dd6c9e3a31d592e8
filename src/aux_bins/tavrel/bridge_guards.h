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

#include "domain/connectors/service/action_types.h"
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
