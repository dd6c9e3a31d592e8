// Knowledge search scope.
#include "domain/shared_helpers/knowledge_scope.h"

#include <algorithm>
#include <map>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

// Works out which knowledge bases a search may use and why. Reasons are first gathered by base id
// from the picks and the active bindings, then joined to the store's listing, which this check
// filters. An index id that is absent or blank rules a base out, as do the revoked, archived and
// unconnected states.
bool is_knowledge_base_searchable(const KnowledgeBaseListing& base) {
  return !base.revoked && base.lifecycle_status != "revoked" &&
         base.lifecycle_status != "archived" && base.readiness_status != "needs_connection" &&
         base.index_id && !is_blank(*base.index_id);
}

Result<std::vector<ScopedKnowledgeBase>> resolve_knowledge_search_scope(
    const KnowledgeScopeStore& store, const KnowledgeSearchScopeInput& input) {
  if (!store.list_bindings || !store.list_bases) return fail("knowledge store is not available");
  std::map<std::string, std::vector<std::string>, std::less<>> reasons;
  auto add = [&](const std::string& id, std::string_view reason) {
    auto& list = reasons[id];
    // A base that is picked twice or bound twice in one scope lists the reason once, in order of
    // first arrival: picked, project, assistant.
    if (std::find(list.begin(), list.end(), reason) == list.end()) list.emplace_back(reason);
  };
  if (input.picked_knowledge_base_ids)
    for (const std::string& id : *input.picked_knowledge_base_ids) add(id, "picked");
  const std::pair<std::string_view, const std::optional<std::string>*> scopes[] = {
      {"project", &input.project_id}, {"role", &input.assistant_role_id}};
  for (const auto& [kind, id] : scopes) {
    // An absent or blank id skips its scope, and the store is not asked for bindings.
    if (!*id || is_blank(**id)) continue;
    NUVRA_TRY_LET(auto bindings, store.list_bindings(kind, **id));
    for (const KnowledgeBindingListing& b : bindings) {
      if (b.status == "active")
        add(b.knowledge_base_id, kind == "project" ? "project" : "assistant");
    }
  }
  NUVRA_TRY_LET(std::vector<KnowledgeBaseListing> bases, store.list_bases());
  std::vector<ScopedKnowledgeBase> out;
  for (KnowledgeBaseListing& base : bases) {
    // The listing decides: a picked id that is not listed or not searchable is dropped silently.
    if (!is_knowledge_base_searchable(base)) continue;
    auto found = reasons.find(base.id);
    // A base without a reason is still returned, with an empty list. The id is looked up before
    // the base is moved from.
    std::vector<std::string> why =
        found != reasons.end() ? found->second : std::vector<std::string>{};
    out.push_back({std::move(base), std::move(why)});
  }
  // Bases with a reason come first. The stable sort keeps the store's order within both groups: a,
  // b, c with a reason only for c become c, a, b.
  std::stable_sort(out.begin(), out.end(),
                   [](const ScopedKnowledgeBase& a, const ScopedKnowledgeBase& b) {
                     return !a.reasons.empty() && b.reasons.empty();
                   });
  return out;
}

}  // namespace nuvra::domain::shared_helpers
