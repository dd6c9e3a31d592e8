// Knowledge search scope: reasons in their order, only active bindings, only searchable bases,
// bases with a reason first.
#include "domain/shared_helpers/knowledge_scope.h"

#include <gtest/gtest.h>

#include <map>

namespace nuvra::domain::shared_helpers {
namespace {

// Passes every searchability check, so a test can break one field at a time and know which one
// dropped the base.
KnowledgeBaseListing searchable_base(std::string id) {
  return {.id = std::move(id),
          .lifecycle_status = "active",
          .readiness_status = "ready",
          .index_id = "idx"};
}

class KnowledgeScopeTest : public ::testing::Test {
 protected:
  // Both callbacks capture the fixture and read its members when called, so a test may fill
  // bindings_ and bases_ after taking the store, but must not use it once the fixture is gone.
  KnowledgeScopeStore store() {
    return {[this](std::string_view kind,
                   std::string_view id) -> Result<std::vector<KnowledgeBindingListing>> {
              auto found = bindings_.find(std::string(kind) + ":" + std::string(id));
              // A consumer with no entry has no bindings, which is a success and not an error.
              if (found == bindings_.end()) return std::vector<KnowledgeBindingListing>{};
              return found->second;
            },
            [this]() -> Result<std::vector<KnowledgeBaseListing>> { return bases_; }};
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> scope(
      const KnowledgeSearchScopeInput& input) {
    auto r = resolve_knowledge_search_scope(store(), input);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use gtest's fatal
    // checks; on failure the list comes back empty.
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    if (r)
      for (const auto& s : *r) out.emplace_back(s.knowledge_base.id, s.reasons);
    return out;
  }
  std::map<std::string, std::vector<KnowledgeBindingListing>> bindings_;
  std::vector<KnowledgeBaseListing> bases_;
};

TEST_F(KnowledgeScopeTest, ReasonsAndOrder) {
  KnowledgeBaseListing revoked = searchable_base("revoked");
  revoked.revoked = true;
  KnowledgeBaseListing unindexed = searchable_base("unindexed");
  // A blank index id counts as none, so this base must be missing from the result.
  unindexed.index_id = " ";
  KnowledgeBaseListing waiting = searchable_base("waiting");
  waiting.readiness_status = "needs_connection";
  bases_ = {searchable_base("a"), searchable_base("b"), revoked, unindexed, waiting,
            searchable_base("c"), searchable_base("d")};
  // The paused binding gives "b" no reason yet leaves it listed, while an active binding does not
  // bring back "revoked".
  bindings_["project:p1"] = {{"c", "active"}, {"b", "paused"}, {"revoked", "active"}};
  bindings_["role:r1"] = {{"c", "active"}, {"d", "active"}};

  using Row = std::pair<std::string, std::vector<std::string>>;
  // "c" is picked twice but carries "picked" once, and the unlisted "missing" adds no row. "c" and
  // "d" have reasons, so they move ahead of "a" and "b".
  EXPECT_EQ(
      scope({.project_id = std::string("p1"),
             .assistant_role_id = std::string("r1"),
             .picked_knowledge_base_ids = std::vector<std::string>{"c", "c", "missing"}}),
      (std::vector<Row>{
          {"c", {"picked", "project", "assistant"}}, {"d", {"assistant"}}, {"a", {}}, {"b", {}}}));
  // Nothing given: every searchable base in listing order; blank scopes are skipped.
  EXPECT_EQ(scope({.project_id = std::string("  ")}),
            (std::vector<Row>{{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}}));
}

TEST_F(KnowledgeScopeTest, StoreErrorsEndTheScope) {
  KnowledgeScopeStore failing = store();
  failing.list_bindings = [](std::string_view,
                             std::string_view) -> Result<std::vector<KnowledgeBindingListing>> {
    return fail("bindings unreadable");
  };
  // The listing of bases still works here, so the error can only come from the bindings.
  auto r = resolve_knowledge_search_scope(failing, {.project_id = std::string("p1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bindings unreadable");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
