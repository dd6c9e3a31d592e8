// The bindings file as the operations commands meet it: loading, creating, changing,
// listing and unlinking bindings, and the link target list.
#include "domain/operations/document_links.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "domain/operations/link_store.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

// The tests count on starting without a bindings file, as the first one checks.
class OperationsLinkStoreTest : public nuvra::testing::TestEnvironment {};

// Builds a complete binding in which only id and path vary. Target, label, time and the default
// priority of 100 are shared, so a test sets just the fields it is about.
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
  ASSERT_EQ(load_document_bindings().value(), std::vector<OperationsDocumentBinding>{});
  // Loading must not create the directory as a side effect; only a save does.
  EXPECT_FALSE(std::filesystem::exists(bindings_path().parent_path()));
  const std::vector<OperationsDocumentBinding> list = {binding("bind_1", "a.md"),
                                                       binding("bind_2", "b.md")};
  ASSERT_TRUE(save_document_bindings(list));
  EXPECT_EQ(load_document_bindings().value(), list);
  const std::string text = nuvra::testing::read_file(bindings_path());
  // Compares raw text, so it pins the two-space indentation and the key order as well as the
  // version.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"payload\": {")) << text;
}

TEST_F(OperationsLinkStoreTest, LegacyAndRefusedFiles) {
  nuvra::testing::write_file(
      bindings_path(),
      R"({"bindings":[{"id":"bind_1","documentPath":"a.md","targetKind":"goal","targetId":"g",)"
      R"("targetLabel":"G","source":"inferred","priority":-3,"createdAt":"t","extra":1}]})");
  // The bare layout is accepted with an unknown key (`extra`) and a negative priority.
  const auto legacy = load_document_bindings();
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(legacy->at(0).priority, -3);
  EXPECT_EQ(legacy->at(0).source, OperationsLinkSource::kInferred);

  // Each text is paired with its full error message, which shows how far the load got: bad UTF-8
  // stops before parsing, version 2 is refused by its number, and the rest fit neither layout. The
  // unknown kind "project" is enough to refuse the whole file rather than skip one binding.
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
      {" \n\t", "解析 bindings 失败: 无法识别的文件格式"},
      {"{oops", "解析 bindings 失败: 无法识别的文件格式"},
      // The version is 32 bits wide: beyond it the envelope does not read, and the older form
      // lacks its list.
      {R"({"schema_version":4294967296,"payload":{"bindings":[]}})",
       "解析 bindings 失败: 无法识别的文件格式"},
      {R"({"schema_version":1,"payload":{"bindings":[{"id":"b"}]}})",
       "解析 bindings 失败: 无法识别的文件格式"},
      {R"({"schema_version":1,"payload":{"bindings":[]}} {})",
       "解析 bindings 失败: 无法识别的文件格式"},
      // Bytes that are not UTF-8 make the file unreadable, even inside a string.
      {"{\"bindings\":[{\"id\":\"b\",\"documentPath\":\"\xff.md\",\"targetKind\":\"goal\","
       "\"targetId\":\"g\",\"targetLabel\":\"G\",\"source\":\"manual\",\"priority\":1,"
       "\"createdAt\":\"t\"}]}",
       "读取 bindings 失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    nuvra::testing::write_file(bindings_path(), c.text);
    const auto loaded = load_document_bindings();
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().text(), c.error);
    // Unlinking is blocked by the same failure and leaves the file as it was.
    EXPECT_EQ(remove_binding("b").error().text(), c.error);
    EXPECT_EQ(nuvra::testing::read_file(bindings_path()), c.text);
  }
}

TEST_F(OperationsLinkStoreTest, OlderFormWithAStrayVersionLoadsAndIsRewrittenVersioned) {
  // Without `payload` this is no envelope; as the older form its version key is foreign.
  nuvra::testing::write_file(bindings_path(),
                             R"({"schema_version":1,"bindings":[],"note":"kept?"})");
  // The envelope attempt fails for lack of `payload`, then the bare layout reads and ignores both
  // `schema_version` and `note`.
  const auto loaded = load_document_bindings();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->empty());
  ASSERT_TRUE(save_document_bindings(*loaded));
  // `note` is gone after the save, since BindingFile has no field to carry it.
  EXPECT_EQ(nuvra::testing::read_file(bindings_path()),
            "{\n  \"schema_version\": 1,\n  \"payload\": {\n    \"bindings\": []\n  }\n}");
}

TEST_F(OperationsLinkStoreTest, UnlinkRemovesEveryMatchAndWritesOnlyOnChange) {
  // With no file the list is empty, nothing is erased and the callback answers false, so no file
  // appears either.
  EXPECT_EQ(remove_binding("bind_1").value(), false);
  EXPECT_FALSE(std::filesystem::exists(bindings_path()));

  // The repeated id is written directly, because add_binding would never give two bindings of one
  // list the same id.
  ASSERT_TRUE(save_document_bindings(
      {binding("bind_1", "a.md"), binding("bind_2", "b.md"), binding("bind_1", "c.md")}));
  const std::string before = nuvra::testing::read_file(bindings_path());
  EXPECT_EQ(remove_binding("bind_9").value(), false);
  EXPECT_EQ(nuvra::testing::read_file(bindings_path()), before);

  // Both the a.md and the c.md binding go in one call, leaving only bind_2.
  EXPECT_EQ(remove_binding("bind_1").value(), true);
  EXPECT_EQ(load_document_bindings().value(),
            std::vector<OperationsDocumentBinding>{binding("bind_2", "b.md")});
}

TEST(OperationsLinkTargets, OrderAndWhichFailuresCount) {
  using Objects = std::vector<std::pair<std::string, std::string>>;
  // The inner lambda keeps its own copy of the objects, so a source can be called again for each
  // listing below.
  const auto gives = [](Objects objects) { return [objects] { return Result<Objects>(objects); }; };
  const auto fails = [] { return Result<Objects>(fail("database is locked")); };
  OperationsLinkSources sources;
  // The ids are in descending order on purpose: a list sorted by id would not match `want`.
  sources.workflows = gives({{"wf-2", "Weekly"}, {"wf-1", "Daily"}});
  // This failure must leave no trace: `want` goes straight from the workflows to the role.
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
  // Index 2 is the first place after the two workflows, so companies come before roles.
  EXPECT_EQ(list_operations_link_targets(sources).value().at(2),
            (OperationsLinkTarget{"co-1", OperationsLinkTargetKind::kCompany, "Acme"}));

  // The other four sources still succeed, yet the answer is the error and not a partial list.
  sources.workflows = fails;
  EXPECT_EQ(list_operations_link_targets(sources).error().text(), "database is locked");
  EXPECT_EQ(to_json_text(want[0]), R"({"id":"wf-2","kind":"workflow","label":"Weekly"})");
}

}  // namespace
}  // namespace nuvra::domain::operations

namespace nuvra::domain::operations {
namespace {

// Leaves source and priority unset, so add_binding fills in manual and 100.
CreateOperationsDocumentBindingInput link_input(std::string path, OperationsLinkTargetKind kind,
                                                std::string id, std::string label) {
  return {std::move(path), kind, std::move(id), std::move(label), std::nullopt, std::nullopt};
}

TEST_F(OperationsLinkStoreTest, CreatingAnExistingLinkAnswersTheFirstBindingUnchanged) {
  const auto first = create_binding(link_input("a.md", OperationsLinkTargetKind::kGoal, "g", "Grow"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->source, OperationsLinkSource::kManual);
  EXPECT_EQ(first->priority, 100);
  EXPECT_TRUE(first->id.starts_with("bind_"));
  const std::string written = nuvra::testing::read_file(bindings_path());

  // Same path, kind and target id as the first link, but a different label, source and priority,
  // none of which may reach the stored binding.
  CreateOperationsDocumentBindingInput again =
      link_input("a.md", OperationsLinkTargetKind::kGoal, "g", "Other label");
  again.source = OperationsLinkSource::kInferred;
  again.priority = 7;
  EXPECT_EQ(create_binding(again).value(), *first);
  // add_binding reports the link as not new, so the save is skipped and the bytes stay the same.
  EXPECT_EQ(nuvra::testing::read_file(bindings_path()), written);

  // Another kind with the same target id is another link.
  const auto role = create_binding(link_input("a.md", OperationsLinkTargetKind::kRole, "g", "R"));
  ASSERT_TRUE(role);
  // Both links may be created within one millisecond; the ids must differ even then.
  EXPECT_NE(role->id, first->id);
  EXPECT_EQ(load_document_bindings().value().size(), 2u);
}

TEST_F(OperationsLinkStoreTest, IdsStayUniqueWhileTheClockStandsStill) {
  // The clock is fixed, so each creation starts from the same millisecond. The first takes ...123,
  // the second finds that taken and moves to ...124, and the third passes both and gets ...125.
  ManualClock clock(Timestamp(std::chrono::milliseconds(1'767'000'000'123)));
  ScopedClockForTesting scoped(clock);
  std::vector<std::string> ids;
  for (const char* target : {"a", "b", "c"})
    ids.push_back(
        create_binding(link_input("d.md", OperationsLinkTargetKind::kWorkflow, target, target))
            ->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bind_1767000000123", "bind_1767000000124",
                                           "bind_1767000000125"}));
  // 1767000000123 ms after the epoch is this time in UTC, milliseconds included.
  EXPECT_EQ(load_document_bindings()->front().created_at, "2025-12-29T09:20:00.123+00:00");
}

TEST_F(OperationsLinkStoreTest, ListOrderAndExactPathFilter) {
  auto low = binding("bind_1", "Doc.md");
  auto high = binding("bind_2", "Doc.md");
  high.priority = 250;
  auto later = binding("bind_3", "Doc.md");
  later.created_at = "2026-12-28T05:00:00+00:00";
  auto other = binding("bind_4", "other.md");
  // Saved in an order that differs from the expected one. bind_2 leads with priority 250; bind_3
  // and bind_1 tie at 100, and 05:00 goes before 04:00.
  ASSERT_TRUE(save_document_bindings({low, high, later, other}));
  std::vector<std::string> order;
  const auto listed = list_bindings("Doc.md");
  ASSERT_TRUE(listed);
  for (const auto& b : *listed) order.push_back(b.id);
  EXPECT_EQ(order, (std::vector<std::string>{"bind_2", "bind_3", "bind_1"}));
  // The path filter is case-sensitive: "doc.md" does not find "Doc.md".
  EXPECT_TRUE(list_bindings("doc.md").value().empty());
  EXPECT_EQ(list_bindings(std::nullopt).value().size(), 4u);
}

TEST_F(OperationsLinkStoreTest, UpdateKeepsEverythingButSourceAndPriority) {
  ASSERT_TRUE(save_document_bindings({binding("bind_1", "a.md"), binding("bind_2", "b.md")}));
  const std::string before = nuvra::testing::read_file(bindings_path());
  // The unknown id fails inside the callback, before the save, so the file must keep its bytes.
  EXPECT_EQ(update_binding({"bind_9", OperationsLinkSource::kInferred, 1}).error().text(),
            "未找到要更新的绑定");
  EXPECT_EQ(nuvra::testing::read_file(bindings_path()), before);

  const auto changed = update_binding({"bind_1", OperationsLinkSource::kInferred, 5});
  ASSERT_TRUE(changed);
  auto expected = binding("bind_1", "a.md");
  expected.source = OperationsLinkSource::kInferred;
  expected.priority = 5;
  EXPECT_EQ(*changed, expected);
  // The changed binding keeps its place in the file, and its neighbour is untouched.
  EXPECT_EQ(load_document_bindings().value(),
            (std::vector<OperationsDocumentBinding>{expected, binding("bind_2", "b.md")}));
}

TEST_F(OperationsLinkStoreTest, AnUnreadableFileBlocksCreationAndStaysAsItWas) {
  // The load in change_bindings fails before add_binding runs. If broken text counted as an empty
  // list instead, the save would replace it and lose whatever could still be recovered by hand.
  nuvra::testing::write_file(bindings_path(), "{oops");
  EXPECT_EQ(create_binding(link_input("a.md", OperationsLinkTargetKind::kGoal, "g", "G"))
                .error()
                .text(),
            "解析 bindings 失败: 无法识别的文件格式");
  EXPECT_EQ(nuvra::testing::read_file(bindings_path()), "{oops");
}

// Two processes linking at once: the lock keeps every link and the file whole.
TEST_F(OperationsLinkStoreTest, TwoProcessesLinkingAtOnceLoseNothing) {
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must end in _exit: returning would let it carry on with the loop and the rest of
    // the test, and a plain exit would run handlers inherited from the parent.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < 50; ++i) {
        // Process and round make each target id distinct, such as "1-7", so no creation is taken
        // for an existing link.
        const std::string id = std::to_string(p) + "-" + std::to_string(i);
        // Failures are counted rather than asserted, because a gtest failure recorded in the child
        // would not reach the parent. The exit status carries the outcome instead.
        if (!create_binding(link_input("shared.md", OperationsLinkTargetKind::kWorkflow, id, id)))
          ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waiting starts only after both forks; waiting inside the first loop would run the children one
  // after the other and the lock would never be contended.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto bindings = load_document_bindings();
  ASSERT_TRUE(bindings) << bindings.error().text();
  // Two processes with 50 links each. A load outside the lock could make one save overwrite the
  // other's link and leave fewer.
  EXPECT_EQ(bindings->size(), 100u);
  std::set<std::string> ids;
  for (const auto& b : *bindings) ids.insert(b.id);
  // Ids stay unique across processes too, since each picks its id from a list loaded under the
  // lock, which already holds the other's saved bindings.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace nuvra::domain::operations
