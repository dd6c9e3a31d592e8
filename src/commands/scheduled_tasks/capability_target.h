// The capability target of a scheduled task: one connection action, knowledge query or index
// refresh, or media generation each time the task fires, turned into the run's outcome. The
// work is done by the pinned connection runner, the knowledge store and the media runtime;
// tests may install their own executors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::scheduled_tasks {

using domain::connectors::service::ConnectionActionCaller;
using domain::connectors::service::ConnectionActionContext;
using domain::connectors::service::ConnectorActionResult;
using domain::connectors::service::ExecuteConnectionCapabilityInput;

struct KnowledgeTestQueryInput {
  std::optional<std::string> query;
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> index_id;
  std::optional<std::string> backend;
  std::optional<boost::json::value> sources;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_query;
  std::optional<std::vector<std::string>> source_resource_refs;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> target_instance_id;
  std::optional<std::uint64_t> max_source_bytes;
  std::optional<std::uint32_t> top_k;
  std::optional<boost::json::value> qdrant;
  std::optional<boost::json::value> vector_store;
  std::optional<bool> persist_test_run;
  std::optional<std::string> mode;
  std::optional<bool> require_citations;
  std::optional<std::string> no_answer_policy;
  std::optional<boost::json::value> retrieval_policy_json;
};
NUVRA_RECORD(KnowledgeTestQueryInput, "KnowledgeTestQueryInput", field("query", &T::query),
             field("knowledgeBaseId", &T::knowledge_base_id), field("indexId", &T::index_id),
             field("backend", &T::backend), field("sources", &T::sources),
             field("sourceKind", &T::source_kind), field("sourceQuery", &T::source_query),
             field("sourceResourceRefs", &T::source_resource_refs), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("targetInstanceId", &T::target_instance_id),
             field("maxSourceBytes", &T::max_source_bytes), field("topK", &T::top_k),
             field("qdrant", &T::qdrant), field("vectorStore", &T::vector_store),
             field("persistTestRun", &T::persist_test_run), field("mode", &T::mode),
             field("requireCitations", &T::require_citations),
             field("noAnswerPolicy", &T::no_answer_policy),
             field("retrievalPolicyJson", &T::retrieval_policy_json))

struct KnowledgeIndexIngestInput {
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> index_id;
  std::optional<std::string> title;
  std::optional<std::string> backend;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<boost::json::value> sources;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_query;
  std::optional<std::vector<std::string>> source_resource_refs;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> target_instance_id;
  std::optional<std::uint64_t> max_source_bytes;
  std::optional<boost::json::value> metadata_json;
  std::optional<boost::json::value> qdrant;
  std::optional<boost::json::value> vector_store;
};
NUVRA_RECORD(KnowledgeIndexIngestInput, "KnowledgeIndexIngestInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("indexId", &T::index_id),
             field("title", &T::title), field("backend", &T::backend),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("sources", &T::sources), field("sourceKind", &T::source_kind),
             field("sourceQuery", &T::source_query),
             field("sourceResourceRefs", &T::source_resource_refs), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("targetInstanceId", &T::target_instance_id),
             field("maxSourceBytes", &T::max_source_bytes),
             field("metadataJson", &T::metadata_json), field("qdrant", &T::qdrant),
             field("vectorStore", &T::vector_store))

struct KnowledgeQueryResult {
  std::uint32_t schema_version = 1;
  std::string capability_id;
  std::string status;
  std::string backend;
  std::string query;
  std::optional<std::string> answer;
  boost::json::value citations = boost::json::array();
  boost::json::value provenance_json = boost::json::object();
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeQueryResult, "KnowledgeQueryResult",
             field("schemaVersion", &T::schema_version), field("capabilityId", &T::capability_id),
             field("status", &T::status), field("backend", &T::backend), field("query", &T::query),
             field("answer", &T::answer), field("citations", &T::citations),
             field("provenanceJson", &T::provenance_json), field("diagnostics", &T::diagnostics))

struct KnowledgeIndexRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string title;
  std::string status;
  std::string backend;
  std::string scope_kind;
  std::string scope_id;
  std::uint64_t source_count = 0;
  std::uint64_t chunk_count = 0;
  std::optional<std::string> last_refreshed_at;
  std::optional<std::string> last_error;
  boost::json::value metadata_json = boost::json::object();
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(KnowledgeIndexRecord, "KnowledgeIndexRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("title", &T::title), field("status", &T::status), field("backend", &T::backend),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("sourceCount", &T::source_count), field("chunkCount", &T::chunk_count),
             field("lastRefreshedAt", &T::last_refreshed_at), field("lastError", &T::last_error),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

struct KnowledgeRefreshRunRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string index_id;
  std::string status;
  std::uint64_t source_count = 0;
  std::uint64_t chunk_count = 0;
  std::optional<std::string> error_message;
  std::string started_at;
  std::optional<std::string> finished_at;
  boost::json::value summary_json = boost::json::object();
};
NUVRA_RECORD(KnowledgeRefreshRunRecord, "KnowledgeRefreshRunRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("indexId", &T::index_id), field("status", &T::status),
             field("sourceCount", &T::source_count), field("chunkCount", &T::chunk_count),
             field("errorMessage", &T::error_message), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("summaryJson", &T::summary_json))

struct KnowledgeIndexRefresh {
  KnowledgeIndexRecord index;
  KnowledgeRefreshRunRecord refresh_run;
  std::vector<std::string> diagnostics;
};

// The media runtime's request and the artifact record it answers with.
using config::GenerateMediaArtifactInput;
using domain::workflow_capabilities::MediaArtifactRecord;

class ScheduledCapabilityServices {
 public:
  virtual ~ScheduledCapabilityServices() = default;
  virtual Result<ConnectorActionResult> run_pinned_connection_action(
      const ExecuteConnectionCapabilityInput& input) = 0;
  virtual Result<KnowledgeQueryResult> run_knowledge_test_query(
      const KnowledgeTestQueryInput& input) = 0;
  virtual Result<KnowledgeIndexRefresh> refresh_knowledge_index(
      const KnowledgeIndexIngestInput& input) = 0;
  virtual Result<MediaArtifactRecord> submit_media_generation(
      const GenerateMediaArtifactInput& input) = 0;
};

// nullptr puts the built-in services back.
void install_scheduled_capability_services(std::shared_ptr<ScheduledCapabilityServices> services);

// The payload asks for a connection: "connectionCapability" true, or a non-blank
// "targetInstanceId" or "targetConnectionName".
bool is_connection_capability_payload(const boost::json::value& payload);

// The member's string elements trimmed, blank ones and non-strings left out; nothing when the
// member is no array or nothing is left.
std::optional<std::vector<std::string>> payload_text_list(const boost::json::value& payload,
                                                          std::string_view key);

Result<domain::scheduled_tasks::ScheduledTaskExecutionOutcome> execute_scheduled_capability_target(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run);

}  // namespace nuvra::commands::scheduled_tasks
