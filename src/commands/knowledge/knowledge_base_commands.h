// The knowledge base and binding commands: list, read, create, update, publish, archive and
// revoke a base; list, upsert and delete bindings. Thin bodies over the knowledge store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/knowledge_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::knowledge {

// These structs carry command arguments in and answers out as JSON, and the record declaration
// after each one ties its members to camelCase keys. Optional members let a handler tell a value
// that was left out from one that was sent, which decides whether stored metadata survives an
// update or which binding lookup runs. The handlers return a result or status holding either the
// answer or an error. They become callable as commands through the registration function declared
// last.
struct KnowledgeBaseUpsertCommandInput {
  std::optional<std::string> id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> backend;
  // Left out on create, it becomes an empty object; left out on update, the stored value is used.
  std::optional<boost::json::value> metadata_json;
};
// The quoted keys are what callers send and receive, so renaming a member is harmless while
// changing a key breaks them.
NUVRA_RECORD(KnowledgeBaseUpsertCommandInput, "KnowledgeBaseUpsertCommandInput",
             field("id", &T::id), field("title", &T::title), field("summary", &T::summary),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("backend", &T::backend), field("metadataJson", &T::metadata_json))

// What `knowledge_base_get` answers.
struct KnowledgeBaseDetail {
  domain::knowledge::KnowledgeBaseRecord base;
  // Empty when the base has no index id, in which case the sources are empty too.
  std::optional<domain::knowledge::KnowledgeIndexRecord> index;
  std::vector<domain::knowledge::KnowledgeIndexSourceRecord> sources;
  std::vector<domain::knowledge::KnowledgeBindingRecord> bindings;
  // Filled from the last test run id kept on the base, so it is empty when there is none.
  std::optional<domain::knowledge::KnowledgeTestRunRecord> latest_test_run;
};
NUVRA_RECORD(KnowledgeBaseDetail, "KnowledgeBaseDetail", field("base", &T::base),
             field("index", &T::index), field("sources", &T::sources),
             field("bindings", &T::bindings), field("latestTestRun", &T::latest_test_run))

struct KnowledgeSearchScopeInput {
  // A missing or blank project or role id adds no reasons and is not an error.
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  // Ids may be bare or carry a "knowledge:" or "nuvra:knowledge:" prefix; blanks and duplicates
  // are ignored.
  std::optional<std::vector<std::string>> picked_knowledge_base_ids;
};
NUVRA_RECORD(KnowledgeSearchScopeInput, "KnowledgeSearchScopeInput",
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("pickedKnowledgeBaseIds", &T::picked_knowledge_base_ids))

struct KnowledgeScopeBase {
  std::string id;
  std::string title;
  std::string summary;
  std::int64_t source_count = 0;
  std::int64_t chunk_count = 0;
  // Empty for a base that is usable but neither picked nor bound to the given project or role.
  // Such bases are still returned, after those with reasons.
  std::vector<std::string> reasons;
};
NUVRA_RECORD(KnowledgeScopeBase, "KnowledgeScopeBase", field("id", &T::id),
             field("title", &T::title), field("summary", &T::summary),
             field("sourceCount", &T::source_count), field("chunkCount", &T::chunk_count),
             field("reasons", &T::reasons))

struct KnowledgeSearchScopeResult {
  std::vector<KnowledgeScopeBase> bases;
};
NUVRA_RECORD(KnowledgeSearchScopeResult, "KnowledgeSearchScopeResult", field("bases", &T::bases))

struct KnowledgeBaseBindingListQuery {
  // Each filter may be left out, and leaving out the whole query equals sending one with no
  // filters.
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> consumer_kind;
  std::optional<std::string> consumer_id;
  // Takes precedence over the single consumer id as soon as it holds one id that is not blank.
  std::optional<std::vector<std::string>> consumer_ids;
};
NUVRA_RECORD(KnowledgeBaseBindingListQuery, "KnowledgeBaseBindingListQuery",
             field("knowledgeBaseId", &T::knowledge_base_id),
             field("consumerKind", &T::consumer_kind), field("consumerId", &T::consumer_id),
             field("consumerIds", &T::consumer_ids))

struct KnowledgeBaseBindingUpsertCommandInput {
  std::optional<std::string> id;
  // The base and the consumer are plain strings, unlike the scope, status and JSON members, which
  // may be left out.
  std::string knowledge_base_id;
  std::string consumer_kind;
  std::string consumer_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> status;
  std::optional<boost::json::value> policy_json;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(KnowledgeBaseBindingUpsertCommandInput, "KnowledgeBaseBindingUpsertCommandInput",
             field("id", &T::id), field("knowledgeBaseId", &T::knowledge_base_id),
             field("consumerKind", &T::consumer_kind), field("consumerId", &T::consumer_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("status", &T::status), field("policyJson", &T::policy_json),
             field("metadataJson", &T::metadata_json))

Result<std::vector<domain::knowledge::KnowledgeBaseRecord>> knowledge_base_list();
// Surrounding blanks in the id are trimmed before the lookup, and an unknown id gives an error.
Result<KnowledgeBaseDetail> knowledge_base_get(const std::string& id);
// The new base starts as a draft with zero counts, whatever the input holds.
Result<domain::knowledge::KnowledgeBaseRecord> knowledge_base_create(
    const KnowledgeBaseUpsertCommandInput& input);
// Without `metadataJson` the stored metadata stays: it holds the base's watch record,
// evaluation cases and policies, which a plain rename must not drop.
Result<domain::knowledge::KnowledgeBaseRecord> knowledge_base_update(
    const KnowledgeBaseUpsertCommandInput& input);
Result<std::vector<domain::knowledge::KnowledgeBindingRecord>> knowledge_binding_list(
    const std::optional<KnowledgeBaseBindingListQuery>& query);
// An absent policy or metadata is passed on as an empty object, also when the input names an
// existing binding.
Result<domain::knowledge::KnowledgeBindingRecord> knowledge_binding_upsert(
    const KnowledgeBaseBindingUpsertCommandInput& input);
Status knowledge_binding_delete(const std::string& id);

// Every usable base (live, indexed, not needing a connection) with why a chat would search it:
// "picked", "project", "assistant"; bases with a reason first, list order kept otherwise.
Result<KnowledgeSearchScopeResult> resolve_knowledge_search_scope(
    const KnowledgeSearchScopeInput& input);

// Returns the first registration error, if there is one.
Status register_knowledge_base_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::knowledge
