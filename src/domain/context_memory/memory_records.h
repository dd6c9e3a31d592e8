// The context memory record model: records.json's document and record, the kinds with their
// retention defaults, namespaces and the user-scope rules, and the small text rules every
// memory operation shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"
#include "utils/tool_output_redaction.h"

namespace nuvra::domain::context_memory {

struct NuvraContextMemorySourceRefs {
  std::optional<std::string> run_id;
  std::optional<std::string> workflow_id;
  std::optional<std::uint32_t> workflow_version;
  std::optional<std::string> node_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> scheduled_task_id;
  std::optional<std::string> scheduled_task_run_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> grant_id;
  std::optional<std::string> source_url;
  friend bool operator==(const NuvraContextMemorySourceRefs&,
                         const NuvraContextMemorySourceRefs&) = default;
};
NUVRA_RECORD(NuvraContextMemorySourceRefs, "NuvraContextMemorySourceRefs",
             field("runId", &T::run_id).omit_if_none(),
             field("workflowId", &T::workflow_id).omit_if_none(),
             field("workflowVersion", &T::workflow_version).omit_if_none(),
             field("nodeId", &T::node_id).omit_if_none(),
             field("artifactId", &T::artifact_id).omit_if_none(),
             field("scheduledTaskId", &T::scheduled_task_id).omit_if_none(),
             field("scheduledTaskRunId", &T::scheduled_task_run_id).omit_if_none(),
             field("companyId", &T::company_id).omit_if_none(),
             field("projectId", &T::project_id).omit_if_none(),
             field("roleId", &T::role_id).omit_if_none(),
             field("connectionInstanceId", &T::connection_instance_id).omit_if_none(),
             field("grantId", &T::grant_id).omit_if_none(),
             field("sourceUrl", &T::source_url).omit_if_none(), optional_tail())

// Each member of `refs` that is absent is taken from `fallback`.
NuvraContextMemorySourceRefs merge_source_refs(NuvraContextMemorySourceRefs refs,
                                               const NuvraContextMemorySourceRefs& fallback);

struct NuvraContextMemoryRetentionPolicy {
  // Signed as stored; an age below zero is kept as read and never ages a record.
  std::optional<std::int64_t> max_age_days;
  std::uint64_t max_records = 0;
  bool clearable = true;
  bool semantic_retrieval = false;
  friend bool operator==(const NuvraContextMemoryRetentionPolicy&,
                         const NuvraContextMemoryRetentionPolicy&) = default;
};
NUVRA_RECORD(NuvraContextMemoryRetentionPolicy, "NuvraContextMemoryRetentionPolicy",
             field("maxAgeDays", &T::max_age_days), field("maxRecords", &T::max_records),
             field("clearable", &T::clearable), field("semanticRetrieval", &T::semantic_retrieval))

using ::nuvra::ToolOutputRedactionReport;

struct NuvraContextMemoryRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string primary_namespace;
  std::vector<std::string> namespaces;
  std::string record_kind;
  std::string title;
  std::string summary;
  std::vector<std::string> keywords;
  NuvraContextMemorySourceRefs source_refs;
  boost::json::value metadata;
  NuvraContextMemoryRetentionPolicy retention_policy;
  bool searchable = true;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> expires_at;
  ToolOutputRedactionReport redaction_report;
  std::optional<std::string> last_used_at;
  friend bool operator==(const NuvraContextMemoryRecord&,
                         const NuvraContextMemoryRecord&) = default;
};
NUVRA_RECORD(NuvraContextMemoryRecord, "NuvraContextMemoryRecord",
             field("schemaVersion", &T::schema_version).defaulted(), field("id", &T::id),
             field("primaryNamespace", &T::primary_namespace),
             field("namespaces", &T::namespaces).defaulted(), field("recordKind", &T::record_kind),
             field("title", &T::title), field("summary", &T::summary),
             field("keywords", &T::keywords).defaulted(),
             field("sourceRefs", &T::source_refs).defaulted(),
             field("metadata", &T::metadata).defaulted(),
             field("retentionPolicy", &T::retention_policy), field("searchable", &T::searchable),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("expiresAt", &T::expires_at).omit_if_none(),
             field("redactionReport", &T::redaction_report),
             field("lastUsedAt", &T::last_used_at).omit_if_none())

inline constexpr std::uint32_t kContextMemoryStoreVersion = 3;

struct ContextMemoryStoreFile {
  std::uint32_t version = kContextMemoryStoreVersion;
  std::vector<NuvraContextMemoryRecord> records;
  friend bool operator==(const ContextMemoryStoreFile&, const ContextMemoryStoreFile&) = default;
};
NUVRA_RECORD(ContextMemoryStoreFile, "ContextMemoryStoreFile", field("version", &T::version),
             field("records", &T::records).defaulted())

// The store handle: the records path and the user scope it is opened for; without a scope
// it sees and writes everything.
struct ContextMemoryStore {
  std::filesystem::path records_path;
  std::optional<std::string> user_scope;
  friend bool operator==(const ContextMemoryStore&, const ContextMemoryStore&) = default;
  friend auto operator<=>(const ContextMemoryStore&, const ContextMemoryStore&) = default;
};

// ---- Kinds, retention, namespaces -------------------------------------------------------------

// The thirteen known kinds, in the order of their defaults table.
const std::vector<std::string_view>& known_record_kinds();
bool is_known_record_kind(std::string_view kind);
// "user_preference", "user_fact", "project_fact", "active_goal".
bool is_default_memory_kind(std::string_view kind);
// Known kinds except "suggestion", "memory_digest", "memory_candidate", "local_action_memory".
bool is_durable_target_kind(std::string_view kind);

// UserFact, user-fact and User Fact give "user_fact"; an unknown kind stays as written (trimmed).
Result<std::string> record_kind_snake_case(std::string_view kind);
// Whether a memory of `kind` passes a recall's list of allowed kinds: with entries, when one of
// them normalises (blank ones skipped) to exactly `kind`, taken as given; with none, the four
// durable kinds.
bool is_allowed_memory_kind(std::string_view kind, std::span<const std::string> allowed);
// The normalised kind, or the stored text where normalisation fails.
std::string normalized_kind_or_stored(std::string_view kind);

std::optional<NuvraContextMemoryRetentionPolicy> kind_retention_policy(std::string_view kind);
NuvraContextMemoryRetentionPolicy scope_retention_policy(std::string_view primary_namespace);

// The text before the first ":" (the whole text without one).
std::string_view namespace_scope(std::string_view ns);

// ---- Text rules -------------------------------------------------------------------------------

// The trimmed text, or "context memory <field> cannot be empty".
Result<std::string> require_memory_text(std::string_view text, std::string_view field);
// Entries trimmed, empty ones and later exact duplicates dropped, order kept.
std::vector<std::string> normalize_memory_text_list(const std::vector<std::string>& list);
// Words joined by single spaces, ASCII lower case.
std::string memory_match_text(std::string_view text);
// Words joined by single spaces; longer than `max` characters: its first max-1 and "…".
std::string clip_memory_text(std::string_view text, std::size_t max);

struct MergedSummary {
  std::string summary;
  bool truncated = false;
};
// Both trimmed, joined by a blank line, held to 600 characters.
MergedSummary merge_memory_summaries(std::string_view first, std::string_view second);

// ---- Scope rules ------------------------------------------------------------------------------

Result<std::string> resolve_record_namespace(const ContextMemoryStore& store, std::string_view ns);
Result<std::vector<std::string>> resolve_namespace_list(const ContextMemoryStore& store,
                                                        const std::vector<std::string>& list);
bool record_visible_to_scope(const ContextMemoryStore& store,
                             const NuvraContextMemoryRecord& record);

// ---- Time -------------------------------------------------------------------------------------

std::string memory_timestamp(Timestamp t);
// "expiresAt" present, parsed, and `now` at or after it.
bool record_expired(const NuvraContextMemoryRecord& record, Timestamp now);
// "current" or "stale".
std::string memory_freshness(const NuvraContextMemoryRecord& record, Timestamp now);
// `t` plus `days` whole days, none when that cannot be represented or is below zero.
std::optional<Timestamp> add_days(Timestamp t, std::int64_t days);

// ---- Metadata ---------------------------------------------------------------------------------

// The metadata member `key` when the metadata is an object and the member a text.
std::optional<std::string_view> metadata_text(const boost::json::value& metadata,
                                              std::string_view key);
// "management" "explicit_user_managed", or "reviewAction" "confirm" or "merge".
bool metadata_shows_review(const boost::json::value& metadata);

// A lesson the chat runtime kept about tool reliability: its source says so, or its kind
// normalises to "tool_reliability".
bool is_tool_reliability_lesson(const NuvraContextMemoryRecord& record);
// A candidate the memory digest proposed: that source and the kind "memory_candidate".
bool is_memory_digest_candidate(const NuvraContextMemoryRecord& record);

}  // namespace nuvra::domain::context_memory
