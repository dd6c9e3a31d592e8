// The user's binding actions: the read-only guard, the bulk actions' audit events, and a bulk
// action applying all of its items or none.
#include "domain/operations/binding_actions.h"

#include <gtest/gtest.h>

#include "domain/operations/audit_log.h"
#include "domain/operations/system_mode.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

class OperationsBindingActionsTest : public nuvra::testing::TestEnvironment {
 protected:
  // Derives the target from the id, so "bind_1" gives "wf-bind_1" and "Flow bind_1", the values
  // found in the expected payloads. created_at is fixed, which lets a loaded binding be compared
  // as a whole.
  OperationsDocumentBinding stored(std::string id, std::string path, OperationsLinkSource source,
                                   std::int32_t priority) {
    OperationsDocumentBinding b;
    b.id = std::move(id);
    b.document_path = std::move(path);
    b.target_kind = OperationsLinkTargetKind::kWorkflow;
    b.target_id = "wf-" + b.id;
    b.target_label = "Flow " + b.id;
    b.source = source;
    b.priority = priority;
    b.created_at = "2026-12-28T04:00:00+00:00";
    return b;
  }
  // A missing file reads as empty text, so a file that does not exist before or after an action
  // compares equal, and one that gained content does not.
  std::string file_or_empty(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? nuvra::testing::read_file(path) : std::string();
  }
};

TEST_F(OperationsBindingActionsTest, ReadOnlyModeRefusesEveryActionBeforeAnyRead) {
  // The binding is saved before the mode is switched on, so that the unlink and update calls below
  // have an existing target and only the guard can refuse them.
  ASSERT_TRUE(save_document_bindings({stored("bind_1", "a.md", OperationsLinkSource::kManual, 1)}));
  OperationsState state(operations_system_mode_path());
  ASSERT_TRUE(set_operations_system_mode(state, {true, std::nullopt}));
  // Read after the switch, so anything the switch itself writes is part of the baseline.
  const std::string bindings_before = file_or_empty(bindings_path());
  const std::string log_before = file_or_empty(operations_audit_log_path());

  // Generic because the actions return different Result types; "done" marks an action that went
  // through and fails the comparison below.
  const auto refusal = [](const auto& outcome) {
    return outcome ? std::string("done") : outcome.error().text();
  };
  // The calls run in this order while the array is built. The empty promotion is refused as well,
  // which shows that the guard does not depend on there being items to write.
  const std::pair<std::string, std::string> outcomes[] = {
      {"operations.link_document",
       refusal(link_document({"a.md", OperationsLinkTargetKind::kGoal, "g", "G", {}, {}}))},
      {"operations.unlink_document", refusal(unlink_document("bind_1"))},
      {"operations.update_document_binding",
       refusal(update_document_binding({"bind_1", OperationsLinkSource::kInferred, 2}))},
      {"operations.bulk_promote_inferred_links", refusal(bulk_promote_inferred_links({}))},
      {"operations.bulk_update_document_bindings",
       refusal(bulk_update_document_bindings({{"bind_1"}, OperationsLinkSource::kManual, 3}))},
  };
  for (const auto& [action, text] : outcomes)
    EXPECT_EQ(text, "当前处于只读模式，已阻止写操作: " + action);
  EXPECT_EQ(file_or_empty(bindings_path()), bindings_before);
  EXPECT_EQ(file_or_empty(operations_audit_log_path()), log_before);
  EXPECT_EQ(list_bindings(std::nullopt).value().size(), 1u);
}

TEST_F(OperationsBindingActionsTest, PromotionCountsExistingLinksAndRecordsTheInputAsGiven) {
  // The clock stands still, which fixes the millisecond part of the event id and puts both
  // promotions of this test in the same millisecond.
  ManualClock clock(Timestamp(std::chrono::milliseconds(1'767'000'000'000)));
  ScopedClockForTesting scoped(clock);
  ASSERT_TRUE(
      save_document_bindings({stored("bind_1", "a.md", OperationsLinkSource::kInferred, 3)}));
  BulkPromoteOperationsInferredLinksInput input;
  // The first names the stored inferred binding: it stays as it is.
  input.items.push_back({"a.md", OperationsLinkTargetKind::kWorkflow, "wf-bind_1", "Flow A", 9});
  // No priority is given here: the new binding is stored with 100, while the payload keeps null as
  // the input had it.
  input.items.push_back({"b.md", OperationsLinkTargetKind::kRole, "r-1", "Writer", std::nullopt});
  const auto result = bulk_promote_inferred_links(input);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->affected_count, 2u);

  const auto bindings = load_document_bindings().value();
  ASSERT_EQ(bindings.size(), 2u);
  // The input had the label "Flow A", priority 9 and a promotion to manual; none of them reaches
  // the stored binding.
  EXPECT_EQ(bindings[0], stored("bind_1", "a.md", OperationsLinkSource::kInferred, 3));
  EXPECT_EQ(bindings[1].source, OperationsLinkSource::kManual);
  EXPECT_EQ(bindings[1].priority, 100);

  const auto events = read_operations_audit_log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, result->audit_event_id);
  EXPECT_EQ(events[0].id, "operations-bulk-promote-1767000000000");
  EXPECT_EQ(events[0].summary, "Promoted 2 inferred links to explicit bindings");
  EXPECT_EQ(events[0].detail, "Flow A, Writer");
  // Compared as written text, so the order of the keys is part of the expectation.
  EXPECT_EQ(json::write(*events[0].payload_json),
            R"({"affectedCount":2,"items":[{"documentPath":"a.md","priority":9,)"
            R"("targetId":"wf-bind_1","targetKind":"workflow","targetLabel":"Flow A"},)"
            R"({"documentPath":"b.md","priority":null,"targetId":"r-1","targetKind":"role",)"
            R"("targetLabel":"Writer"}],"kind":"bulk_promote_inferred_links"})");

  // An empty promotion still leaves its event, and two within one millisecond differ.
  const auto empty = bulk_promote_inferred_links({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->affected_count, 0u);
  // Both events come from millisecond 1767000000000, so the ids must differ by something other
  // than the time.
  EXPECT_NE(empty->audit_event_id, result->audit_event_id);
  const auto last = read_operations_audit_log().back();
  EXPECT_EQ(last.summary, "Promoted 0 inferred links to explicit bindings");
  EXPECT_EQ(last.detail, "");
}

TEST_F(OperationsBindingActionsTest, BulkUpdateRecordsPreviousValuesAndRepeatsARepeatedId) {
  ASSERT_TRUE(
      save_document_bindings({stored("bind_1", "a.md", OperationsLinkSource::kManual, 100),
                              stored("bind_2", "b.md", OperationsLinkSource::kManual, 50)}));
  // bind_2 is named twice, with bind_1 between, to show that payload items follow the order of the
  // input and not that of the file.
  const auto result = bulk_update_document_bindings(
      {{"bind_2", "bind_1", "bind_2"}, OperationsLinkSource::kInferred, 5});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->affected_count, 3u);
  const auto after = load_document_bindings();
  ASSERT_TRUE(after);
  for (const auto& b : *after) {
    EXPECT_EQ(b.source, OperationsLinkSource::kInferred);
    EXPECT_EQ(b.priority, 5);
  }
  const auto event = read_operations_audit_log().back();
  EXPECT_EQ(event.summary, "Bulk updated 3 explicit bindings");
  EXPECT_EQ(event.detail, "source=Inferred priority=5 binding_ids=bind_2,bind_1,bind_2");
  // The same text is expected for the first and the last item: the second pass over bind_2 still
  // reports 50 and manual, although the first has already set 5 and inferred.
  const std::string item2 =
      R"({"bindingId":"bind_2","documentPath":"b.md","nextPriority":5,"nextSource":"inferred",)"
      R"("previousPriority":50,"previousSource":"manual","targetId":"wf-bind_2",)"
      R"("targetKind":"workflow","targetLabel":"Flow bind_2"})";
  EXPECT_EQ(json::write(*event.payload_json),
            R"({"affectedCount":3,"bindingIds":["bind_2","bind_1","bind_2"],"items":[)" + item2 +
                R"(,{"bindingId":"bind_1","documentPath":"a.md","nextPriority":5,)"
                R"("nextSource":"inferred","previousPriority":100,"previousSource":"manual",)"
                R"("targetId":"wf-bind_1","targetKind":"workflow","targetLabel":"Flow bind_1"},)" +
                item2 +
                R"(],"kind":"bulk_update_document_bindings","targetPriority":5,)"
                R"("targetSource":"inferred"})");
}

// An unknown id ends the update with its error: the ids before it stay updated, the ids after
// it are not reached, and no event is written.
TEST_F(OperationsBindingActionsTest, BulkUpdateStopsAtAnUnknownIdKeepingTheEarlierOnes) {
  ASSERT_TRUE(
      save_document_bindings({stored("bind_1", "a.md", OperationsLinkSource::kManual, 100),
                              stored("bind_2", "b.md", OperationsLinkSource::kManual, 100)}));
  const auto result = bulk_update_document_bindings(
      {{"bind_1", "bind_x", "bind_2"}, OperationsLinkSource::kInferred, 5});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "未找到要更新的绑定");
  const auto saved = load_document_bindings();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  // Entry 0 is bind_1, updated before the failure; entry 1 is bind_2, which the action did not
  // reach.
  EXPECT_EQ((*saved)[0].priority, 5);
  EXPECT_EQ((*saved)[0].source, OperationsLinkSource::kInferred);
  EXPECT_EQ((*saved)[1].priority, 100);
  EXPECT_EQ((*saved)[1].source, OperationsLinkSource::kManual);
  EXPECT_TRUE(read_operations_audit_log().empty());

  // A first id that is unknown writes nothing at all.
  const std::string before = nuvra::testing::read_file(bindings_path());
  // With no id updated before the failure there is nothing to save, so the file text stays
  // identical.
  ASSERT_FALSE(bulk_update_document_bindings({{"bind_x"}, OperationsLinkSource::kManual, 9}));
  EXPECT_EQ(nuvra::testing::read_file(bindings_path()), before);
}

}  // namespace
}  // namespace nuvra::domain::operations
