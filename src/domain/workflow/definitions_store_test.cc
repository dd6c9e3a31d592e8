// The definitions store on a fresh data directory: files, history, versions, locks, bad files.
#include "domain/workflow/definitions_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "domain/workflow/release_records.h"
#include "storage/file_lock.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::workflow {
namespace {

using nuvra::testing::read_file;

// Runs the definitions store against real files: each test writes through the public functions,
// then reads the definitions, history or release file back, parsed or as raw bytes. The helper
// here builds a minimal definition in which only the id, version and update time vary, the fields
// these tests turn on. Tests of the fixture share one process-wide write lock, so its state has to
// be reset between them. Two tests fork real processes, because the lock file and the rename over
// the target only show their worth when another process writes or dies.
WorkflowDefinition definition(std::string id, std::uint32_t version, std::string updated = "t1") {
  WorkflowDefinition d;
  d.id = std::move(id);
  d.name = "n";
  d.version = version;
  d.status = "active";
  d.created_at = "t0";
  d.updated_at = std::move(updated);
  return d;
}

class DefinitionsStore : public nuvra::testing::TestEnvironment {
 protected:
  // The lock belongs to the process, not to the data directory, so a poisoned state would outlive
  // its test and make later writes in the same run fail.
  void TearDown() override { testing::reset_workflow_store_write_lock(); }
};

TEST_F(DefinitionsStore, AbsentFilesReadAsEmptyVersionOne) {
  auto file = read_workflow_definitions_file();
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->version, 1u);
  EXPECT_TRUE(file->definitions.empty());
  auto history = read_workflow_history();
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->version, 1u);
}

TEST_F(DefinitionsStore, InsertWritesPrettyFileAndHistory) {
  ASSERT_TRUE(insert_workflow_definition(definition("wf_a", 1)));
  std::string text = read_file(workflow_definitions_file());
  // The exact layout is pinned, a two-space indent and no newline at the end, so a change in the
  // serializer shows here even when the JSON still parses.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"definitions\": [\n    {\n"));
  EXPECT_NE(text.back(), '\n');
  auto history = read_workflow_history();
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->definitions.size(), 1u);
  EXPECT_EQ(history->definitions[0].id, "wf_a");

  // A repeated id is an error, whereas update and delete report an id they cannot find as a plain
  // false.
  auto again = insert_workflow_definition(definition("wf_a", 1));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "workflow 已存在: wf_a");
}

TEST_F(DefinitionsStore, UpdateChecksVersionsAndKeepsHistoryOrder) {
  ASSERT_TRUE(insert_workflow_definition(definition("wf_a", 1)));
  // The stored version is 1, so expecting 3 is a conflict even though 4 would rightly follow 3.
  auto stale = update_workflow_definition("wf_a", 3, definition("wf_a", 4));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().text(), "workflow_version_conflict: expected=3, actual=1");
  // Here the expected version matches, but the new definition has to carry
  // next_workflow_version(1), which is 2, so a jump to 3 is refused.
  auto skipped = update_workflow_definition("wf_a", 1, definition("wf_a", 3));
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().text(), "workflow_version_conflict: invalid next version");

  auto updated = update_workflow_definition("wf_a", 1, definition("wf_a", 2, "t2"));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_TRUE(*updated);
  auto found = find_workflow_definition("wf_a");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->version, 2u);
  auto history = read_workflow_history();
  // The two refused updates left nothing behind: version 1 comes from the insert and version 2
  // from the one accepted update, oldest first.
  ASSERT_EQ(history->definitions.size(), 2u);
  EXPECT_EQ(history->definitions[0].version, 1u);
  EXPECT_EQ(history->definitions[1].version, 2u);

  // A missing id is a successful result holding false, so a caller has to look at both the Result
  // and the bool inside it.
  auto missing = update_workflow_definition("wf_b", 1, definition("wf_b", 2));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST_F(DefinitionsStore, SameVersionTwiceLeavesHistoryUntouched) {
  ASSERT_TRUE(record_workflow_history(definition("wf_a", 1)));
  // Equal bytes could also come from rewriting the same content. The modification time is compared
  // as well to show that no write took place.
  auto before = std::filesystem::last_write_time(workflow_history_file());
  std::string bytes = read_file(workflow_history_file());
  ASSERT_TRUE(record_workflow_history(definition("wf_a", 1)));
  EXPECT_EQ(std::filesystem::last_write_time(workflow_history_file()), before);
  EXPECT_EQ(read_file(workflow_history_file()), bytes);
}

TEST_F(DefinitionsStore, MaxVersionSaturates) {
  ASSERT_TRUE(insert_workflow_definition(definition("wf_a", UINT32_MAX)));
  EXPECT_EQ(next_workflow_version(UINT32_MAX), UINT32_MAX);
  // At the top of the range the next version is the same number, so this update passes the version
  // check with UINT32_MAX both expected and supplied.
  auto updated =
      update_workflow_definition("wf_a", UINT32_MAX, definition("wf_a", UINT32_MAX, "t9"));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  // The pair (wf_a, UINT32_MAX) was recorded by the insert, so the update to "t9" adds no second
  // history entry.
  EXPECT_EQ(read_workflow_history()->definitions.size(), 1u);
}

TEST_F(DefinitionsStore, CorruptFilesAreReportedAndNeverOverwritten) {
  // The broken file is planted without going through the store, so its folder has to be made
  // first.
  std::filesystem::create_directories(storage_plane::workflows_state_dir());
  { std::ofstream(workflow_definitions_file()) << "{\"version\": 1, \"definitions\": ["; }
  std::string bytes = read_file(workflow_definitions_file());
  auto read = read_workflow_definitions_file();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().text().starts_with("解析 workflow 定义文件失败: "))
      << read.error().text();
  // Insert and delete both depend on the current document, so a parse failure must stop them.
  // Taking a damaged file for an empty one would wipe out the stored definitions.
  EXPECT_FALSE(insert_workflow_definition(definition("wf_a", 1)).has_value());
  EXPECT_FALSE(delete_workflow_definition("wf_a").has_value());
  EXPECT_EQ(read_file(workflow_definitions_file()), bytes);

  { std::ofstream(workflow_history_file()) << "not json"; }
  auto recorded = record_workflow_history(definition("wf_a", 1));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_TRUE(recorded.error().text().starts_with("解析 workflow 历史文件失败: "));
  EXPECT_EQ(read_file(workflow_history_file()), "not json");
}

// Only an absent file may count as an empty history. A path that exists but cannot be read must
// fail instead, or a new history would take its place. The message also differs from the one for a
// file that reads but does not parse.
TEST_F(DefinitionsStore, UnreadableHistoryIsNotReplaced) {
  std::filesystem::create_directories(workflow_history_file());  // a folder cannot be read
  auto recorded = record_workflow_history(definition("wf_a", 1));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_TRUE(recorded.error().text().starts_with("读取 workflow 历史文件失败: "))
      << recorded.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(workflow_history_file()));
}

TEST_F(DefinitionsStore, PathWithoutParentIsRefused) {
  // A bare file name has an empty parent path, so there is no folder to hold the temporary file.
  // The label passed in opens the error message.
  auto written = write_workflow_file_atomically("definitions.json", "{}", "workflow 定义文件");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "workflow 定义文件路径缺少父目录");
}

TEST_F(DefinitionsStore, DeleteAndSortedList) {
  ASSERT_TRUE(insert_workflow_definition(definition("wf_a", 1, "2026-01-01")));
  ASSERT_TRUE(insert_workflow_definition(definition("wf_b", 1, "2026-02-01")));
  ASSERT_TRUE(insert_workflow_definition(definition("wf_c", 1, "2026-01-01")));
  auto sorted = list_workflow_definitions_sorted();
  ASSERT_TRUE(sorted.has_value());
  ASSERT_EQ(sorted->size(), 3u);
  // wf_b has the latest update time. wf_a and wf_c tie on 2026-01-01 and stay in the order they
  // were inserted.
  EXPECT_EQ((*sorted)[0].id, "wf_b");
  EXPECT_EQ((*sorted)[1].id, "wf_a");
  EXPECT_EQ((*sorted)[2].id, "wf_c");
  EXPECT_EQ(delete_workflow_definition("wf_a"), Result<bool>(true));
  EXPECT_EQ(delete_workflow_definition("wf_a"), Result<bool>(false));
  // Deleting takes away the current definition but not its history, so the entries of all three
  // inserts remain.
  EXPECT_EQ(read_workflow_history()->definitions.size(), 3u);
}

TEST_F(DefinitionsStore, PoisonedLockRefusesEveryWrite) {
  testing::poison_workflow_store_write_lock();
  auto inserted = insert_workflow_definition(definition("wf_a", 1));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().text(), "workflow_store_write_lock_poisoned");
  // The refusal comes before the definitions file is created, not after a partial write.
  EXPECT_FALSE(std::filesystem::exists(workflow_definitions_file()));
}

// Each process inserts 20 definitions into the same file. After the fork each has its own copy of
// the in-process lock, so only the lock file stops one from writing back a document it read before
// the other's insert. A lost insert would leave fewer than 40 entries.
TEST_F(DefinitionsStore, WritersInTwoProcessesNeverLoseAnInsert) {
  constexpr int kPerProcess = 20;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The side letter keeps the ids apart, wf_c0 against wf_p0, so no insert can fail as a
  // duplicate.
  const char* side = child == 0 ? "c" : "p";
  bool all_ok = true;
  for (int i = 0; i < kPerProcess; ++i) {
    all_ok = all_ok &&
             insert_workflow_definition(definition(fmt::format("wf_{}{}", side, i), 1)).has_value();
  }
  // _exit ends the child without running the test framework's remaining code or flushing output
  // buffers inherited from the parent. The exit code carries its result back.
  if (child == 0) ::_exit(all_ok ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto file = read_workflow_definitions_file();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->definitions.size(), 2u * kPerProcess);
  EXPECT_EQ(read_workflow_history()->definitions.size(), 2u * kPerProcess);
}

TEST(WorkflowIds, NewIdShape) {
  std::string id = new_workflow_id();
  ASSERT_TRUE(id.starts_with("wf_"));
  // Three characters of prefix, 13 digits of milliseconds and 4 of random number. Millisecond
  // times have 13 digits from 2001 until 2286.
  EXPECT_GE(id.size(), 3u + 13u + 4u);
  EXPECT_EQ(id.find_first_not_of("0123456789", 3), std::string::npos);
}

// A writer killed at any moment leaves the release records it had, or those plus the one it was
// adding: the file always reads, and its records are a whole prefix of those appended.
TEST_F(DefinitionsStore, AReleaseWriterKilledMidWriteLeavesAWholeFile) {
  const std::filesystem::path file = workflow_releases_file();
  // Number of records found after the previous round. The next child numbers its records from
  // here, so the ids run on across rounds without a gap.
  std::size_t last = 0;
  // The wait before the kill grows by 9 ms a round, from 10 ms to 91 ms, so the signal lands at
  // different points of the child's work.
  for (int round = 0; round < 10; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end condition, so the child appends until it is killed and never reaches
      // the parent's code below.
      for (std::size_t i = last;; ++i) {
        WorkflowReleaseRecord record;
        record.release_id = "rel-" + std::to_string(i);
        record.workflow_id = "wf";
        record.version = static_cast<std::uint32_t>(i + 1);
        record.action = "publish";
        record.status = "published";
        record.operator_name = "op";
        record.created_at = "t";
        record.release_reason = std::string(200, 'r');
        (void)append_workflow_release_record(record);
      }
    }
    ::usleep(static_cast<useconds_t>((10 + 9 * round) * 1000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child before reading ensures that it can no longer change the file during
    // the checks.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!std::filesystem::exists(file)) continue;  // killed before its first rename
    auto read = read_workflow_release_records();
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().text();
    // An equal count is fine, since the child may die before its first append lands. A smaller one
    // would mean that a killed writer had damaged earlier records.
    ASSERT_GE(read->records.size(), last) << "records were lost";
    for (std::size_t i = 0; i < read->records.size(); ++i) {
      ASSERT_EQ(read->records[i].release_id, "rel-" + std::to_string(i));
    }
    last = read->records.size();
    // A two-space document, as every writer leaves it.
    EXPECT_TRUE(read_file(file).starts_with("{\n  \"version\": 1,\n  \"records\": ["))
        << read_file(file).substr(0, 60);
  }
  // Without this the test could pass having checked nothing, if every child died before its first
  // rename.
  EXPECT_GT(last, 0u) << "no round got as far as one record";
}

}  // namespace
}  // namespace nuvra::domain::workflow
