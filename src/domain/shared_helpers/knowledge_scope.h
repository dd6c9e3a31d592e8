// Which knowledge bases a search covers and why: picked by hand, bound to the project, bound to
// the assistant role. Reads through the knowledge store, which supplies the two listings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

// What the scope needs of a listed knowledge base.
struct KnowledgeBaseListing {
  std::string id;
  std::string name;
  bool revoked = false;
  std::string lifecycle_status;
  std::string readiness_status;
  std::optional<std::string> index_id;
  friend bool operator==(const KnowledgeBaseListing&, const KnowledgeBaseListing&) = default;
};

struct KnowledgeBindingListing {
  std::string knowledge_base_id;
  std::string status;
};

struct KnowledgeScopeStore {
  // The bindings of one consumer ("project" or "role" and its id).
  std::function<Result<std::vector<KnowledgeBindingListing>>(std::string_view consumer_kind,
                                                             std::string_view consumer_id)>
      list_bindings;
  // Every base that is not archived, most recently updated first.
  std::function<Result<std::vector<KnowledgeBaseListing>>()> list_bases;
};

struct KnowledgeSearchScopeInput {
  std::optional<std::string> project_id;
  std::optional<std::string> assistant_role_id;
  std::optional<std::vector<std::string>> picked_knowledge_base_ids;
};
NUVRA_RECORD(KnowledgeSearchScopeInput, "KnowledgeSearchScopeInput",
             field("projectId", &T::project_id), field("assistantRoleId", &T::assistant_role_id),
             field("pickedKnowledgeBaseIds", &T::picked_knowledge_base_ids))

struct ScopedKnowledgeBase {
  KnowledgeBaseListing knowledge_base;
  std::vector<std::string> reasons;  // "picked", "project", "assistant"
};

bool is_knowledge_base_searchable(const KnowledgeBaseListing& base);

// Searchable bases only; those with a reason first, listing order otherwise.
Result<std::vector<ScopedKnowledgeBase>> resolve_knowledge_search_scope(
    const KnowledgeScopeStore& store, const KnowledgeSearchScopeInput& input);

}  // namespace nuvra::domain::shared_helpers
