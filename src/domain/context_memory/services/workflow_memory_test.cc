// The memory a workflow run is admitted, over a real records.json: the run's scopes and kinds,
// "user:local" as the account's scope, and what each used entry carries.
#include "domain/context_memory/services/workflow_memory.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/context_memory/memory_test_support.h"

namespace nuvra::domain::context_memory {
namespace {

class WorkflowMemory : public test::MemoryTest {
 protected:
  workflow::WorkflowMemoryQuery query() const {
    return {"project:p1",
            {"workflow:wf", "user:local"},
            {"run_summary", "user_preference", "user_fact", "project_fact", "active_goal"},
            std::nullopt};
  }
};

TEST_F(WorkflowMemory, TheRunsScopesAndKindsDecide) {
  const ContextMemoryStore store = account("A");
  auto fact = input("project:p1", "project_fact", "Build", "Uses cmake");
  fact.source_refs = NuvraContextMemorySourceRefs{};
  fact.source_refs->run_id = "r0";
  fact.source_refs->source_url = "https://example.org/build";
  put(store, fact);
  put(store, input("workflow:wf", "project_fact", "Tone", "Short sentences"));
  put(store, input("user:local", "user_preference", "Dark mode", "Prefers dark", reviewed()));
  put(store, input("project:other", "project_fact", "Other", "Elsewhere"));
  put(store, input("project:p1", "trigger_triage_decision", "Triage", "Not a run's kind"));
  // Another account's records never reach this one's runs.
  put(account("B"), input("user:local", "user_fact", "B's fact", "Not mine", reviewed()));

  auto read = read_workflow_account_memory(store, false);
  ASSERT_TRUE(read) << read.error().text();
  auto selected = select_workflow_context_memory(query(), **read);
  ASSERT_TRUE(selected) << selected.error().text();
  // Records of the active project come first; the order of the others is the recall's own.
  std::map<std::string, workflow::WorkflowMemoryEntry> used;
  for (const auto& e : selected->used) used.emplace(e.kind + "@" + e.scope, e);
  ASSERT_EQ(selected->used.size(), 3u);
  EXPECT_EQ(selected->used[0].scope, "project:p1");
  ASSERT_EQ(used.count("project_fact@project:p1"), 1u);
  ASSERT_EQ(used.count("project_fact@workflow:wf"), 1u);
  ASSERT_EQ(used.count("user_preference@" + account_scope("A")), 1u);
  const workflow::WorkflowMemoryEntry& fact_entry = used.at("project_fact@project:p1");
  EXPECT_EQ(fact_entry.selection_reason, "active_project_scope");
  EXPECT_EQ(fact_entry.freshness, "current");
  EXPECT_EQ(fact_entry.source_ref_kinds, (std::vector<std::string>{"run", "source_url"}));
  EXPECT_EQ(used.at("project_fact@workflow:wf").selection_reason, "fallback_scope");
  EXPECT_EQ(selected->omitted_count, 0u);
}

TEST_F(WorkflowMemory, RecordsReadElsewhereAreRefused) {
  const workflow::WorkflowMemoryRecords foreign;
  auto selected = select_workflow_context_memory(query(), foreign);
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().text(), "context memory records were not read for this account");
}

}  // namespace
}  // namespace nuvra::domain::context_memory
