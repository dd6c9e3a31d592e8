// Trying a base out: a test query answered and recorded as the base's test run, and an
// evaluation of cases run as searches, which records nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/knowledge/knowledge_answer.h"
#include "domain/shared_helpers/small_routines.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::commands::knowledge {

using domain::shared_helpers::KnowledgeEvalCaseInput;

struct KnowledgeEvalRunInput {
  std::string knowledge_base_id;
  std::optional<std::vector<KnowledgeEvalCaseInput>> cases;
};
NUVRA_RECORD(KnowledgeEvalRunInput, "KnowledgeEvalRunInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("cases", &T::cases))

struct KnowledgeEvalDatasetUpdateInput {
  std::string knowledge_base_id;
  std::vector<KnowledgeEvalCaseInput> cases;
};
NUVRA_RECORD(KnowledgeEvalDatasetUpdateInput, "KnowledgeEvalDatasetUpdateInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("cases", &T::cases))

struct KnowledgeEvalCaseResult {
  std::string id;
  std::string query;
  std::string status;
  std::vector<std::string> matched_source_ids;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeEvalCaseResult, "KnowledgeEvalCaseResult", field("id", &T::id),
             field("query", &T::query), field("status", &T::status),
             field("matchedSourceIds", &T::matched_source_ids),
             field("diagnostics", &T::diagnostics))

struct KnowledgeEvalRunResult {
  std::int64_t schema_version = 1;
  std::string knowledge_base_id;
  std::int64_t total = 0;
  std::int64_t passed = 0;
  std::int64_t failed = 0;
  std::vector<KnowledgeEvalCaseResult> cases;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeEvalRunResult, "KnowledgeEvalRunResult",
             field("schemaVersion", &T::schema_version),
             field("knowledgeBaseId", &T::knowledge_base_id), field("total", &T::total),
             field("passed", &T::passed), field("failed", &T::failed), field("cases", &T::cases),
             field("diagnostics", &T::diagnostics))

// Records the answer as one test run when the input names a base or asks to be kept; nothing
// otherwise.
Status record_knowledge_test_run(storage::Connection& c,
                                 const domain::knowledge::KnowledgeTestQueryInput& input,
                                 const domain::knowledge::KnowledgeTestQueryResult& answer);
// The answer, recorded as a test run when it names a base or asks to be kept.
Result<domain::knowledge::KnowledgeTestQueryResult> run_knowledge_test_query(
    storage::Connection& c, const domain::knowledge::KnowledgeTestQueryInput& input);
// The cases under "evalCases", or none when any of them does not read. `metadata_text`, the
// stored metadata's text when it names a key twice, is read instead where the cases' own text
// does: a case that names a key twice does not read.
std::vector<KnowledgeEvalCaseInput> knowledge_eval_cases_from_metadata(
    const boost::json::value& metadata,
    const std::optional<std::string>& metadata_text = std::nullopt);
Result<KnowledgeEvalRunResult> knowledge_eval_run(const KnowledgeEvalRunInput& input);
// Replaces the base's stored cases (those with a non-blank query, the query trimmed) and
// stamps the update time; the other metadata members stay.
Result<domain::knowledge::KnowledgeBaseRecord> update_knowledge_eval_dataset(
    const KnowledgeEvalDatasetUpdateInput& input);

Status register_knowledge_test_query_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::knowledge
