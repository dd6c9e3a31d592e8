// The index commands: ingest and refresh a knowledge index through the engine, and renew one
// source of a base's current index with local vectors only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::knowledge {

struct KnowledgeSourceRefreshInput {
  std::string knowledge_base_id;
  std::optional<std::string> source_id;
  std::optional<std::string> resource_ref;
};
NUVRA_RECORD(KnowledgeSourceRefreshInput, "KnowledgeSourceRefreshInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("sourceId", &T::source_id),
             field("resourceRef", &T::resource_ref))

struct KnowledgeSourceListInput {
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> index_id;
};
NUVRA_RECORD(KnowledgeSourceListInput, "KnowledgeSourceListInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("indexId", &T::index_id))

struct KnowledgeSourceDeleteInput {
  std::string knowledge_base_id;
  std::string source_id;
};
NUVRA_RECORD(KnowledgeSourceDeleteInput, "KnowledgeSourceDeleteInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("sourceId", &T::source_id))

struct KnowledgeSourceStatusView {
  domain::knowledge::KnowledgeIndexSourceRecord source;
  std::string status;
  std::int64_t chunk_count = 0;
  std::string last_indexed_at;
  std::optional<std::string> error_message;
};
NUVRA_RECORD(KnowledgeSourceStatusView, "KnowledgeSourceStatusView",
             field("source", &T::source).flatten(), field("status", &T::status),
             field("chunkCount", &T::chunk_count), field("lastIndexedAt", &T::last_indexed_at),
             field("errorMessage", &T::error_message))

struct KnowledgeSourceRefreshResult {
  std::int64_t schema_version = 1;
  domain::knowledge::KnowledgeBaseRecord base;
  domain::knowledge::KnowledgeIndexRecord index;
  domain::knowledge::KnowledgeRefreshRunRecord refresh_run;
  std::vector<KnowledgeSourceStatusView> sources;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeSourceRefreshResult, "KnowledgeSourceRefreshResult",
             field("schemaVersion", &T::schema_version), field("base", &T::base),
             field("index", &T::index), field("refreshRun", &T::refresh_run),
             field("sources", &T::sources), field("diagnostics", &T::diagnostics))

// A delete answers the same index write shape as a one-source refresh.
using KnowledgeSourceDeleteResult = KnowledgeSourceRefreshResult;

Result<domain::knowledge::KnowledgeIndexIngestResult> knowledge_index_ingest(
    const domain::knowledge::KnowledgeIndexIngestInput& input, std::string_view operation);
Result<KnowledgeSourceRefreshResult> knowledge_source_refresh(
    const KnowledgeSourceRefreshInput& input);
// The sources of an index (a non-blank index id wins over the base's index), with chunk counts.
Result<std::vector<KnowledgeSourceStatusView>> knowledge_source_list(
    const KnowledgeSourceListInput& input);
// Rewrites the base's index without the source and its chunks, and remembers the source (and
// its resource reference) as disabled in the index metadata.
Result<KnowledgeSourceDeleteResult> knowledge_source_delete(
    const KnowledgeSourceDeleteInput& input);

Status register_knowledge_index_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::knowledge
