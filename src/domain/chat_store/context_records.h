// The per-turn context records of chat V2 next to the session ledger: the loop-ledger listing,
// context facts and context compilations, with the check that keeps raw context (credentials,
// raw tool output, bytes) out of what is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct ChatV2LoopLedgerEntryRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> run_id;
  std::string source_id;
  std::optional<std::string> runtime_backend;
  std::int64_t ledger_sequence = 0;
  std::int64_t iteration_index = 0;
  std::string phase;
  std::int64_t model_item_count = 0;
  std::int64_t tool_use_count = 0;
  std::int64_t observation_count = 0;
  std::string budget_reason_code;
  std::string termination_status;
  std::string termination_reason_code;
  std::string summary;
  boost::json::value evidence_refs_json;
  boost::json::value entry_json;
  std::string occurred_at;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(ChatV2LoopLedgerEntryRecord, "ChatV2LoopLedgerEntryRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("runId", &T::run_id), field("sourceId", &T::source_id),
             field("runtimeBackend", &T::runtime_backend),
             field("ledgerSequence", &T::ledger_sequence),
             field("iterationIndex", &T::iteration_index), field("phase", &T::phase),
             field("modelItemCount", &T::model_item_count),
             field("toolUseCount", &T::tool_use_count),
             field("observationCount", &T::observation_count),
             field("budgetReasonCode", &T::budget_reason_code),
             field("terminationStatus", &T::termination_status),
             field("terminationReasonCode", &T::termination_reason_code),
             field("summary", &T::summary), field("evidenceRefsJson", &T::evidence_refs_json),
             field("entryJson", &T::entry_json), field("occurredAt", &T::occurred_at),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct UpsertChatV2ContextFactInput {
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string kind;
  std::string title;
  std::string summary;
  std::optional<std::string> preview;
  boost::json::value source_refs_json;
  boost::json::value evidence_refs_json;
  std::string authority;
  std::string freshness;
  std::int64_t token_estimate = 0;
  std::string visibility;
  std::string retention;
  std::string compaction_status;
  bool used_as_evidence = false;
  std::optional<boost::json::value> metadata_json;
  boost::json::value redaction_json;
};
NUVRA_RECORD(UpsertChatV2ContextFactInput, "UpsertChatV2ContextFactInput", field("id", &T::id),
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("kind", &T::kind), field("title", &T::title), field("summary", &T::summary),
             field("preview", &T::preview), field("sourceRefsJson", &T::source_refs_json),
             field("evidenceRefsJson", &T::evidence_refs_json), field("authority", &T::authority),
             field("freshness", &T::freshness), field("tokenEstimate", &T::token_estimate),
             field("visibility", &T::visibility), field("retention", &T::retention),
             field("compactionStatus", &T::compaction_status),
             field("usedAsEvidence", &T::used_as_evidence),
             field("metadataJson", &T::metadata_json), field("redactionJson", &T::redaction_json))

struct ChatV2ContextFactRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string kind;
  std::string title;
  std::string summary;
  std::optional<std::string> preview;
  boost::json::value source_refs_json;
  boost::json::value evidence_refs_json;
  std::string authority;
  std::string freshness;
  std::int64_t token_estimate = 0;
  std::string visibility;
  std::string retention;
  std::string compaction_status;
  bool used_as_evidence = false;
  boost::json::value metadata_json;
  boost::json::value redaction_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(ChatV2ContextFactRecord, "ChatV2ContextFactRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("kind", &T::kind), field("title", &T::title), field("summary", &T::summary),
             field("preview", &T::preview), field("sourceRefsJson", &T::source_refs_json),
             field("evidenceRefsJson", &T::evidence_refs_json), field("authority", &T::authority),
             field("freshness", &T::freshness), field("tokenEstimate", &T::token_estimate),
             field("visibility", &T::visibility), field("retention", &T::retention),
             field("compactionStatus", &T::compaction_status),
             field("usedAsEvidence", &T::used_as_evidence),
             field("metadataJson", &T::metadata_json), field("redactionJson", &T::redaction_json),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct SaveChatV2ContextCompilationInput {
  std::string compiler_id;
  std::string session_id;
  std::string turn_id;
  std::string context_fingerprint;
  std::string prompt_cache_prefix_hash;
  boost::json::value selected_fact_ids_json;
  boost::json::value omitted_facts_json;
  boost::json::value trimmed_facts_json;
  boost::json::value required_missing_json;
  boost::json::value answer_evidence_refs_json;
  boost::json::value conflicts_json;
  boost::json::value metabolism_json;
  boost::json::value summary_json;
};
NUVRA_RECORD(SaveChatV2ContextCompilationInput, "SaveChatV2ContextCompilationInput",
             field("compilerId", &T::compiler_id), field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("contextFingerprint", &T::context_fingerprint),
             field("promptCachePrefixHash", &T::prompt_cache_prefix_hash),
             field("selectedFactIdsJson", &T::selected_fact_ids_json),
             field("omittedFactsJson", &T::omitted_facts_json),
             field("trimmedFactsJson", &T::trimmed_facts_json),
             field("requiredMissingJson", &T::required_missing_json),
             field("answerEvidenceRefsJson", &T::answer_evidence_refs_json),
             field("conflictsJson", &T::conflicts_json),
             field("metabolismJson", &T::metabolism_json), field("summaryJson", &T::summary_json))

struct ChatV2ContextCompilationRecord {
  std::int64_t schema_version = 1;
  std::string compiler_id;
  std::string session_id;
  std::string turn_id;
  std::string context_fingerprint;
  std::string prompt_cache_prefix_hash;
  boost::json::value selected_fact_ids_json;
  boost::json::value omitted_facts_json;
  boost::json::value trimmed_facts_json;
  boost::json::value required_missing_json;
  boost::json::value answer_evidence_refs_json;
  boost::json::value conflicts_json;
  boost::json::value metabolism_json;
  boost::json::value summary_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(ChatV2ContextCompilationRecord, "ChatV2ContextCompilationRecord",
             field("schemaVersion", &T::schema_version), field("compilerId", &T::compiler_id),
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("contextFingerprint", &T::context_fingerprint),
             field("promptCachePrefixHash", &T::prompt_cache_prefix_hash),
             field("selectedFactIdsJson", &T::selected_fact_ids_json),
             field("omittedFactsJson", &T::omitted_facts_json),
             field("trimmedFactsJson", &T::trimmed_facts_json),
             field("requiredMissingJson", &T::required_missing_json),
             field("answerEvidenceRefsJson", &T::answer_evidence_refs_json),
             field("conflictsJson", &T::conflicts_json),
             field("metabolismJson", &T::metabolism_json), field("summaryJson", &T::summary_json),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

// One row read by column name, as the chat row readers do (chat_rows.h).
Result<ChatV2ContextFactRecord> read_chat_v2_context_fact_row(const storage::Statement& statement);
Result<ChatV2LoopLedgerEntryRecord> read_loop_ledger_entry_row(
    const storage::Statement& statement);

// Limits clamp to 1..500 (0 counts as 1).
Result<std::vector<ChatV2LoopLedgerEntryRecord>> list_chat_v2_loop_ledger_entries(
    storage::Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::int64_t limit);
Result<std::vector<ChatV2ContextFactRecord>> list_chat_v2_context_facts(
    storage::Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::int64_t limit);

// "{label} contains raw context fields that cannot be persisted: {paths}" when the value holds
// a credential-looking string or a member that names raw content.
Status reject_raw_context_fields(std::string_view label, const boost::json::value& value);

// One statement and its read back; no transaction of its own.
Result<ChatV2ContextFactRecord> upsert_chat_v2_context_fact(
    storage::Connection& c, const UpsertChatV2ContextFactInput& input);
// All or nothing in one BEGIN IMMEDIATE; an empty list touches nothing.
Result<std::vector<ChatV2ContextFactRecord>> upsert_chat_v2_context_facts(
    storage::Connection& c, const std::vector<UpsertChatV2ContextFactInput>& inputs);

Result<ChatV2ContextCompilationRecord> save_chat_v2_context_compilation(
    storage::Connection& c, const SaveChatV2ContextCompilationInput& input);
Result<std::optional<ChatV2ContextCompilationRecord>> read_chat_v2_context_compilation(
    storage::Connection& c, std::string_view compiler_id);

}  // namespace nuvra::domain::chat_store
