// Listings of what the session ledgers and the context work left behind: the agent loop's
// iterations and the context facts of a session.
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

// Holds the row shapes of two session tables and declares the listings that return them. Each
// struct is followed by a record declaration that gives its members their camelCase JSON names,
// while the row tables used by the queries tie the same members to snake_case columns. A new
// member therefore has to be added to the struct, the record declaration and the row table. Both
// listings take an optional turn and a limit that is held to one shared maximum.
struct ChatV2LoopLedgerEntryRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string session_id;
  std::string turn_id;
  // Optional, so an entry can stand without a run, whereas session and turn are plain strings.
  std::optional<std::string> run_id;
  std::string source_id;
  std::optional<std::string> runtime_backend;
  std::int64_t ledger_sequence = 0;
  // Orders the listing of a single turn. In the listing of a whole session it only settles ties,
  // after updated_at and turn_id.
  std::int64_t iteration_index = 0;
  std::string phase;
  std::int64_t model_item_count = 0;
  std::int64_t tool_use_count = 0;
  std::int64_t observation_count = 0;
  std::string budget_reason_code;
  std::string termination_status;
  std::string termination_reason_code;
  std::string summary;
  // Held as a JSON value and not as text, so code using the record need not parse it again.
  boost::json::value evidence_refs_json;
  boost::json::value entry_json;
  std::string occurred_at;
  std::string created_at;
  // The listing of a whole session sorts on this and not on occurred_at, so an entry that is
  // updated later moves to the front.
  std::string updated_at;
};
// The fields stand in the order of the struct, and that is also the order of the members in the
// JSON form.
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

struct ChatV2ContextFactRecord {
  // The default serves records built in code. A listed row takes its value from the column.
  std::int64_t schema_version = 1;
  std::string id;
  std::string session_id;
  // Compared with the requested turn when the caller gives one, and otherwise not used by the
  // listing.
  std::string turn_id;
  std::string kind;
  std::string title;
  std::string summary;
  // The only text here that may be missing. An unset value is distinct from an empty preview.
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
  // The sole sort key of the fact listing, so the limit keeps the facts updated last.
  std::string updated_at;
};
// The JSON names are separate strings, so renaming a member leaves the output as it was, while
// changing a string here changes what readers of the JSON see.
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

inline constexpr std::uint32_t kLoopAndFactListMax = 500;

// The session id is trimmed and required; with a turn in iteration order, else newest first.
Result<std::vector<ChatV2LoopLedgerEntryRecord>> list_chat_v2_loop_ledger_entries(
    storage::Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::uint32_t limit);
// The session id as given; newest first.
Result<std::vector<ChatV2ContextFactRecord>> list_chat_v2_context_facts(
    storage::Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::uint32_t limit);

}  // namespace nuvra::domain::chat_store
