// Notes promoted into a draft knowledge base, found again by a later promotion of the same
// notes, and indexed by reference (no note body is copied into the base's record).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/knowledge/knowledge_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::knowledge {

struct NuvraNotePromoteToKnowledgeInput {
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> project_id;
  std::vector<std::string> note_ids;
  std::optional<std::string> collection_id;
};
NUVRA_RECORD(NuvraNotePromoteToKnowledgeInput, "NuvraNotePromoteToKnowledgeInput",
             field("title", &T::title), field("summary", &T::summary),
             field("projectId", &T::project_id), field("noteIds", &T::note_ids),
             field("collectionId", &T::collection_id))

struct NuvraNotePromotionResult {
  domain::knowledge::KnowledgeBaseRecord knowledge_base;
  std::uint64_t note_count = 0;
  bool existing = false;
  boost::json::value metadata_json;
};
NUVRA_RECORD(NuvraNotePromotionResult, "NuvraNotePromotionResult",
             field("knowledgeBase", &T::knowledge_base), field("noteCount", &T::note_count),
             field("existing", &T::existing), field("metadataJson", &T::metadata_json))

// The first live draft of exactly these notes (JSON equality of "noteIds", a missing member
// counting as null) in the same scope, among bases in the order given.
std::optional<domain::knowledge::KnowledgeBaseRecord> find_note_knowledge_draft(
    std::vector<domain::knowledge::KnowledgeBaseRecord> bases, const boost::json::value& note_ids,
    const std::optional<std::string>& scope_id);

Result<NuvraNotePromotionResult> nuvra_note_promote_to_knowledge_draft(
    const NuvraNotePromoteToKnowledgeInput& input);

Status register_note_promotion_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::knowledge
