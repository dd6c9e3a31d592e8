// The bindings file as the operations commands meet it, and the two operations over it:
// the link target list and unlinking.
#include "domain/operations/document_links.h"

#include <gtest/gtest.h>

#include "domain/operations/link_store.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::operations {
namespace {

class OperationsLinkStoreTest : public nuvra::testing::TestEnvironment {};

OperationsDocumentBinding binding(std::string id, std::string path) {
  OperationsDocumentBinding b;
  b.id = std::move(id);
  b.document_path = std::move(path);
  b.target_kind = OperationsLinkTargetKind::kCompany;
  b.target_id = "co-1";
  b.target_label = "Acme";
  b.created_at = "2026-12-28T04:00:00+00:00";
  return b;
}

TEST_F(OperationsLinkStoreTest, MissingFileIsEmptyAndSaveWritesTheVersionedLayout) {
  ASSERT_EQ(load_bindings().value(), std::vector<OperationsDocumentBinding>{});
  EXPECT_FALSE(std::filesystem::exists(bindings_path().parent_path()));
  const std::vector<OperationsDocumentBinding> list = {binding("bind_1", "a.md"),
                                                       binding("bind_2", "b.md")};
  ASSERT_TRUE(save_bindings(list));
  EXPECT_EQ(load_bindings().value(), list);
  const std::string text = nuvra::testing::read_file(bindings_path());
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"payload\": {")) << text;
}

TEST_F(OperationsLinkStoreTest, LegacyAndRefusedFiles) {
  nuvra::testing::write_file(
      bindings_path(),
      R"({"bindings":[{"id":"bind_1","documentPath":"a.md","targetKind":"goal","targetId":"g",)"
      R"("targetLabel":"G","source":"inferred","priority":-3,"createdAt":"t","extra":1}]})");
  const auto legacy = load_bindings();
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(legacy->at(0).priority, -3);
  EXPECT_EQ(legacy->at(0).source, OperationsLinkSource::kInferred);

  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"schema_version":2,"payload":{"bindings":[]}})",
       "解析 bindings 失败: 不支持的 schema_version=2，预期 1"},
      {R"({"bindings":[{"id":"b","documentPath":"a","targetKind":"project","targetId":"p",)"
       R"("targetLabel":"P","source":"manual","priority":1,"createdAt":"t"}]})",
       "解析 bindings 失败: 无法识别的文件格式"},
      {"", "解析 bindings 失败: 无法识别的文件格式"},
      {"{oops", "解析 bindings 失败: 无法识别的文件格式"},
  };
  for (const auto& c : cases) {
    nuvra::testing::write_file(bindings_path(), c.text);
    const auto loaded = load_bindings();
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().text(), c.error);
    // Unlinking is blocked by the same failure and leaves the file as it was.
    EXPECT_EQ(unlink_operations_document("b").error().text(), c.error);
    EXPECT_EQ(nuvra::testing::read_file(bindings_path()), c.text);
  }
}

TEST_F(OperationsLinkStoreTest, UnlinkRemovesEveryMatchAndWritesOnlyOnChange) {
  EXPECT_EQ(unlink_operations_document("bind_1").value(), false);
  EXPECT_FALSE(std::filesystem::exists(bindings_path()));

  ASSERT_TRUE(save_bindings(
      {binding("bind_1", "a.md"), binding("bind_2", "b.md"), binding("bind_1", "c.md")}));
  const std::string before = nuvra::testing::read_file(bindings_path());
  EXPECT_EQ(unlink_operations_document("bind_9").value(), false);
  EXPECT_EQ(nuvra::testing::read_file(bindings_path()), before);

  EXPECT_EQ(unlink_operations_document("bind_1").value(), true);
  EXPECT_EQ(load_bindings().value(),
            std::vector<OperationsDocumentBinding>{binding("bind_2", "b.md")});
}

TEST(OperationsLinkTargets, OrderAndWhichFailuresCount) {
  using Objects = std::vector<std::pair<std::string, std::string>>;
  const auto gives = [](Objects objects) { return [objects] { return Result<Objects>(objects); }; };
  const auto fails = [] { return Result<Objects>(fail("database is locked")); };
  OperationsLinkSources sources;
  sources.workflows = gives({{"wf-2", "Weekly"}, {"wf-1", "Daily"}});
  sources.companies = fails;
  sources.roles = gives({{"role-1", "Editor"}});
  sources.goals = gives({{"goal-1", "Ship"}});
  sources.template_drafts = gives({{"draft-1", "Draft"}});
  const std::vector<OperationsLinkTarget> want = {
      {"wf-2", OperationsLinkTargetKind::kWorkflow, "Weekly"},
      {"wf-1", OperationsLinkTargetKind::kWorkflow, "Daily"},
      {"role-1", OperationsLinkTargetKind::kRole, "Editor"},
      {"goal-1", OperationsLinkTargetKind::kGoal, "Ship"},
      {"draft-1", OperationsLinkTargetKind::kTemplateDraft, "Draft"},
  };
  EXPECT_EQ(list_operations_link_targets(sources).value(), want);

  sources.companies = gives({{"co-1", "Acme"}});
  EXPECT_EQ(list_operations_link_targets(sources).value().at(2),
            (OperationsLinkTarget{"co-1", OperationsLinkTargetKind::kCompany, "Acme"}));

  sources.workflows = fails;
  EXPECT_EQ(list_operations_link_targets(sources).error().text(), "database is locked");
  EXPECT_EQ(to_json_text(want[0]), R"({"id":"wf-2","kind":"workflow","label":"Weekly"})");
}

}  // namespace
}  // namespace nuvra::domain::operations
