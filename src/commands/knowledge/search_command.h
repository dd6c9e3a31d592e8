// `knowledge_search`: one query over up to eight knowledge bases, one merged list of passages.
// Retrieval only: it records nothing and runs in read-only mode too.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/knowledge/knowledge_records.h"
#include "domain/knowledge/vector_store_settings.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::knowledge {

struct KnowledgeSearchInput {
  std::string query;
  std::vector<std::string> knowledge_base_ids;
  std::optional<std::uint64_t> top_k;
};
NUVRA_RECORD(KnowledgeSearchInput, "KnowledgeSearchInput", field("query", &T::query),
             field("knowledgeBaseIds", &T::knowledge_base_ids), field("topK", &T::top_k))

struct KnowledgeSearchHit {
  std::string knowledge_base_id;
  std::string knowledge_base_title;
  std::string source_id;
  std::string title;
  std::string snippet;
  std::optional<std::string> uri;
  std::optional<double> score;
};
NUVRA_RECORD(KnowledgeSearchHit, "KnowledgeSearchHit",
             field("knowledgeBaseId", &T::knowledge_base_id),
             field("knowledgeBaseTitle", &T::knowledge_base_title),
             field("sourceId", &T::source_id), field("title", &T::title),
             field("snippet", &T::snippet), field("uri", &T::uri), field("score", &T::score))

struct KnowledgeSearchBaseStatus {
  std::string id;
  std::optional<std::string> title;
  std::string status;
  std::optional<std::string> detail;
};
NUVRA_RECORD(KnowledgeSearchBaseStatus, "KnowledgeSearchBaseStatus", field("id", &T::id),
             field("title", &T::title), field("status", &T::status), field("detail", &T::detail))

struct KnowledgeSearchResult {
  std::string query;
  std::vector<KnowledgeSearchHit> hits;
  std::vector<KnowledgeSearchBaseStatus> bases;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(KnowledgeSearchResult, "KnowledgeSearchResult", field("query", &T::query),
             field("hits", &T::hits), field("bases", &T::bases),
             field("diagnostics", &T::diagnostics))

// Trimmed, "nuvra:knowledge:" or "knowledge:" taken off, empty ones dropped; ascending order.
std::set<std::string> normalize_knowledge_base_ids(const std::vector<std::string>& ids);
bool is_searchable_knowledge_base(const domain::knowledge::KnowledgeBaseRecord& base);

// One hit per citation, appended in citation order, labelled with the base it came from; the
// snippet is collapsed and cut at 600 characters.
void knowledge_search_hits_from_citations(
    const std::string& knowledge_base_id, const std::string& knowledge_base_title,
    std::vector<domain::knowledge::KnowledgeCitation> citations,
    std::vector<KnowledgeSearchHit>& hits);

Result<KnowledgeSearchResult> knowledge_search(const KnowledgeSearchInput& input);

Status register_knowledge_search_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::knowledge
