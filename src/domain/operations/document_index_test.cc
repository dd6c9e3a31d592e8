// The operations document index: which paths it leaves out, what one document becomes (title,
// kind, text, links), the cache between scans, the task lists and reading one document.
#include "domain/operations/document_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/runtime.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

// The paths need not exist, since only their text is looked at. The rows come in near pairs that
// fix each rule's edge: "cache" is matched as a whole name, so "caches" stays; ".app" needs
// something before it, so a folder named just ".app" stays; "Gateway-Extensions" matches in mixed
// case, while "Sandbox-VM-images" is left out only in lower case. An invalid byte is not dropped
// to turn "te\xFFmp" into "temp", nor does it stop the check of later folders.
TEST(DocumentIndexExclusion, PathsLeftOutAndKept) {
  const struct {
    const char* path;
    bool excluded;
  } cases[] = {
      {"/d/Notes/Plan.MD", false},
      {"/d/node_modules/pkg/README.md", true},
      {"/d/Logs/today.md", true},
      {"/d/TEMP/x.md", true},
      {"/d/Tools.App/notes.md", true},
      {"/d/x.app/n.md", true},
      {"/d/.app/n.md", false},
      {"/d/components/runtime/a.md", true},
      {"/d/Components/Runtime/a.md", true},
      {"/d/runtime/Gateway-Extensions/a.md", true},
      {"/d/runtime/extensions/a.md", true},
      {"/d/runtime/notes.md", false},
      {"/d/runtime/Sandbox-VM-images/a.md", false},
      {"/d/runtime/sandbox-vm-images/a.md", true},
      {"/d/runtime-payload/a.md", true},
      {"/cache/d/a.md", true},
      {"/d/caches/a.md", false},
      {"/d/te\xFFmp/a.md", false},
      {"/d/\xFF/temp/a.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded_index_path(c.path), c.excluded) << c.path;
}

// Writes documents below the data directory, where a full scan finds them, and supplies index
// sources that need no real tenant or link targets.
class DocumentIndexTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path doc(const std::string& relative, const std::string& text) {
    const fs::path path = storage_plane::data_dir() / relative;
    nuvra::testing::write_file(path, text);
    return path;
  }
  // The scope text is fixed, so repeated calls within a test lead to the same cache key and see
  // each other's saved index. The targets are captured by value because the callback outlives the
  // argument.
  DocumentIndexSources sources(std::vector<OperationsLinkTarget> targets = {}) {
    return {[] { return Result<std::string>(std::string("test-scope")); },
            [targets] { return Result<std::vector<OperationsLinkTarget>>(targets); }};
  }
  // Keeps the order of the scan, so comparing the result checks path order as well as membership.
  // Paths are made relative because the data directory's location is not part of what the tests
  // expect.
  static std::vector<std::string> paths_of(const DocumentScan& scan) {
    std::vector<std::string> out;
    for (const auto& [entry, content] : scan)
      out.push_back(fs::relative(entry.path, storage_plane::data_dir()).string());
    return out;
  }
  // Gives the file its old time again, so only its text changed.
  static void keep_time(const fs::path& path, const struct stat& before) {
    // utimensat takes the access time first and the modification time second. Both are copied in
    // full, nanoseconds included, so the file's time compares equal to the indexed one.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // A failed assertion here returns from this helper only; the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

// Six files are written and two come back: the extension matches in any case but ".markdown" does
// not count, names starting with a dot are passed over for files and folders alike, and logs is an
// excluded folder.
TEST_F(DocumentIndexTest, CollectsMarkdownOnceAndSkipsHiddenAndOtherExtensions) {
  doc("Notes/Plan.MD", "a");
  doc("Notes/plan.markdown", "b");
  doc("Notes/.draft.md", "c");
  doc(".hidden/x.md", "d");
  doc("logs/x.md", "e");
  doc("components/skills/writer/SKILL.md", "f");
  // A link back to a folder being walked is passed over, so the cycle ends.
  fs::create_directory_symlink(storage_plane::data_dir() / "Notes",
                               storage_plane::data_dir() / "Notes" / "loop");
  std::vector<std::string> found;
  for (const fs::path& p : collect_document_paths())
    found.push_back(fs::relative(p, storage_plane::data_dir()).string());
  // Comparing the whole list also catches a second copy of Plan.MD reached through the loop. Upper
  // case sorts first in byte order, so "Notes" precedes "components".
  EXPECT_EQ(found, (std::vector<std::string>{"Notes/Plan.MD", "components/skills/writer/SKILL.md"}));
}

TEST_F(DocumentIndexTest, TitleKindAndTextOfOneDocument) {
  const struct {
    const char* relative;
    OperationsDocumentKind kind;
  } kinds[] = {{"memory/task-list.md", OperationsDocumentKind::kMemory},
               {"Docs/todo_2024.md", OperationsDocumentKind::kTask},
               {"docs/readme.md", OperationsDocumentKind::kDoc},
               {"notes/a.md", OperationsDocumentKind::kMarkdown}};
  DocumentIndex index;
  for (const auto& k : kinds) {
    auto indexed = index_operations_document(doc(k.relative, "x"), index, {});
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->first.kind, k.kind) << k.relative;
  }
  // The text has no heading, so the title comes from the file name: the extension is dropped, and
  // hyphens and underscores turn into spaces. The size is the two bytes of "hi".
  auto titled = index_operations_document(doc("notes/my-weekly_notes.md", "hi"), index, {});
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->first.title, "my weekly notes");
  EXPECT_EQ(titled->first.asset_id, "manager-local");
  EXPECT_EQ(titled->first.size_bytes, 2u);
  EXPECT_EQ(titled->second, "hi");

  // Text that is not UTF-8 counts as empty, with the hash of the empty text.
  auto legacy = index_operations_document(doc("notes/legacy.md", "caf\xE9"), index, {});
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->second, "");
  // An empty document is indexed to obtain the expected hash, so no hash value is written into the
  // test. That call inserts into the same index while the other argument may already refer to an
  // item; this works because std::map insertion leaves existing references valid.
  EXPECT_EQ(index.at(legacy->first.path).content_hash,
            index.at(index_operations_document(doc("notes/empty.md", ""), index, {})->first.path)
                .content_hash);
  EXPECT_FALSE(index_operations_document(storage_plane::data_dir() / "missing.md", index, {}));
}

TEST_F(DocumentIndexTest, InferredAndExplicitLinksMerge) {
  const std::vector<OperationsLinkTarget> targets = {
      {"wf-1", OperationsLinkTargetKind::kWorkflow, "Weekly Report"},
      {"r1", OperationsLinkTargetKind::kRole, "Writer"},
      {"tpl", OperationsLinkTargetKind::kTemplateDraft, "Weekly"},
  };
  const fs::path a = doc("notes/a.md", "Send the WEEKLY report, ask the writer.");
  DocumentIndex index;
  // Indexed before any binding exists, so whatever links appear here were inferred from the text
  // alone.
  auto plain = index_operations_document(a, index, targets);
  ASSERT_TRUE(plain);
  // The text also contains the template draft's label "Weekly", but that target is of another kind
  // and must not show up among the workflows.
  ASSERT_EQ(plain->first.related_workflows.size(), 1u);
  // The label is the target's own spelling, not the "WEEKLY report" of the text. The priority of
  // 20 is what the bindings below are weighed against.
  EXPECT_EQ(plain->first.related_workflows[0],
            (OperationsLinkRef{std::nullopt, OperationsLinkTargetKind::kWorkflow, "wf-1",
                               "Weekly Report", OperationsLinkSource::kInferred, 20}));
  EXPECT_TRUE(plain->first.explicit_links.empty());

  // A manual binding of equal priority replaces the inferred link; a lower one does not.
  const std::string path_text = plain->first.path;
  ASSERT_TRUE(create_binding({path_text, OperationsLinkTargetKind::kRole, "r1", "Writer (bound)",
                              OperationsLinkSource::kManual, 20}));
  ASSERT_TRUE(create_binding({path_text, OperationsLinkTargetKind::kWorkflow, "wf-1", "WR",
                              OperationsLinkSource::kManual, 10}));
  // Given without source or priority; the list checked at the end expects it ahead of the bindings
  // with 20 and 10.
  ASSERT_TRUE(create_binding({path_text, OperationsLinkTargetKind::kTemplateDraft, "tpl", "T",
                              std::nullopt, std::nullopt}));
  // The file has not changed since the first call, so its text can come from the index, yet the
  // new bindings must show: links are never taken from the cached item.
  auto bound = index_operations_document(a, index, targets);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->first.related_roles.size(), 1u);
  EXPECT_EQ(bound->first.related_roles[0].label, "Writer (bound)");
  // The binding at 10 loses to the inferred link at 20 and is not added beside it, so one workflow
  // remains.
  ASSERT_EQ(bound->first.related_workflows.size(), 1u);
  EXPECT_EQ(bound->first.related_workflows[0].source, OperationsLinkSource::kInferred);
  std::vector<std::string> explicit_ids;
  for (const auto& l : bound->first.explicit_links) explicit_ids.push_back(l.id);
  // Explicit links list every binding, including the workflow one that lost above, with the role
  // at 20 before the workflow at 10.
  EXPECT_EQ(explicit_ids, (std::vector<std::string>{"tpl", "r1", "wf-1"}));
}

TEST_F(DocumentIndexTest, LinksOfEqualPriorityGoByLabelWhateverTheCase) {
  const fs::path a = doc("notes/a.md", "nothing");
  const auto path_text = a.string();
  // "beta" is bound first, so finding "Alpha" in front shows that the order of creation does not
  // decide.
  for (const char* label : {"beta", "Alpha"})
    ASSERT_TRUE(create_binding({path_text, OperationsLinkTargetKind::kGoal, label, label,
                                std::nullopt, std::nullopt}));
  DocumentIndex index;
  // No targets are passed, so nothing can be inferred and both goals come from the bindings.
  auto indexed = index_operations_document(a, index, {});
  ASSERT_TRUE(indexed);
  ASSERT_EQ(indexed->first.related_goals.size(), 2u);
  EXPECT_EQ(indexed->first.related_goals[0].label, "Alpha");
}

TEST_F(DocumentIndexTest, ScansReuseUnchangedTextPruneDeletedDocumentsAndSurviveABrokenCache) {
  const fs::path a = doc("notes/a.md", "first text");
  const fs::path b = doc("notes/b.md", "other");
  const DocumentIndexSources s = sources();
  EXPECT_TRUE(load_document_index(s).empty());
  EXPECT_EQ(paths_of(scan_operations_documents(s)),
            (std::vector<std::string>{"notes/a.md", "notes/b.md"}));
  ASSERT_EQ(load_document_index(s).size(), 2u);

  // Same size and time: the text comes from the index, not the file.
  struct stat before {};
  // The times must be taken before the file is rewritten, as writing sets a new modification time.
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  // Both texts are 10 bytes long, so with the time put back neither of the two values that trigger
  // a new read differs.
  nuvra::testing::write_file(a, "FIRST TEXT");
  keep_time(a, before);
  EXPECT_EQ(scan_operations_documents(s).at(0).second, "first text");

  fs::remove(b);
  EXPECT_EQ(paths_of(scan_operations_documents(s)), (std::vector<std::string>{"notes/a.md"}));
  EXPECT_EQ(cached_document_entries(load_document_index(s)).size(), 1u);
  // The load just above refreshed the snapshot, so it must reflect the removal of b.md too.
  const auto snapshot = document_index_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->documents.size(), 1u);

  // A cache file cut short counts as none; the next scan reads the documents again.
  auto key = document_index_cache_key(s);
  ASSERT_TRUE(key);
  auto store = storage::open_cache_store();
  ASSERT_TRUE(store);
  // Stored under the very key the sources lead to, so the next load meets this broken text instead
  // of the saved index.
  ASSERT_TRUE(storage::cache_commit(**store, *key, "{\"items\":[{\"pa", {}, 0));
  EXPECT_TRUE(load_document_index(s).empty());
  // With no cached item left to compare with, the file is read again and the rewritten text
  // appears at last, although its time and size never changed.
  EXPECT_EQ(scan_operations_documents(s).at(0).second, "FIRST TEXT");
  EXPECT_EQ(load_document_index(s).size(), 1u);
}

// The first row holds both a ticked and an open box, and the ticked one decides. The status words
// match in any case, and "In-Progress" is accepted with a hyphen.
TEST_F(DocumentIndexTest, TaskStatusAndTheTwoTaskLists) {
  const struct {
    const char* text;
    OperationsTaskStatus status;
  } statuses[] = {{"- [x] shipped\n- [ ] later", OperationsTaskStatus::kDone},
                  {"Status: In-Progress", OperationsTaskStatus::kInProgress},
                  {"nothing to see", OperationsTaskStatus::kUnknown},
                  {"a TODO here", OperationsTaskStatus::kOpen}};
  for (const auto& c : statuses) EXPECT_EQ(detect_task_status(c.text), c.status) << c.text;

  // These two separate the lists: plain.md is a task by its folder but has no marker, while
  // boxes.md has a marker but is plain Markdown by its path.
  doc("todo/plain.md", "no marker");
  doc("notes/boxes.md", "- [ ] one");
  const DocumentIndexSources s = sources();
  const DocumentScan scan = scan_operations_documents(s);
  std::vector<std::pair<std::string, OperationsTaskStatus>> scanned;
  for (const auto& t : scan_task_entries(scan))
    scanned.emplace_back(fs::path(t.source_path).filename().string(), t.status);
  EXPECT_EQ(scanned, (std::vector<std::pair<std::string, OperationsTaskStatus>>{
                         {"boxes.md", OperationsTaskStatus::kOpen},
                         {"plain.md", OperationsTaskStatus::kUnknown}}));
  // A markdown document with an open box is no cached task; the todo folder's one is.
  const auto cached = cached_task_entries(load_document_index(s));
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(fs::path(cached[0].source_path).filename(), "plain.md");
  EXPECT_EQ(cached[0].assignee, std::nullopt);
}

TEST_F(DocumentIndexTest, ReadingOneDocument) {
  const DocumentIndexSources s = sources();
  const std::string missing = (storage_plane::data_dir() / "nope.md").string();
  EXPECT_EQ(read_operations_document(s, missing).error().text(),
            "读取文档失败: 文件不存在 " + missing);
  const fs::path folder = storage_plane::data_dir() / "afolder";
  fs::create_directories(folder);
  auto of_folder = read_operations_document(s, folder.string());
  // A folder exists and has metadata, so it gets past the missing-file error and is returned with
  // empty text.
  ASSERT_TRUE(of_folder) << of_folder.error().text();
  EXPECT_EQ(of_folder->content, "");

  // A document outside the scan roots is cached until the next full scan.
  const fs::path outside = temp_path() / "elsewhere" / "x.md";
  nuvra::testing::write_file(outside, "outside");
  auto read = read_operations_document(s, outside.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, "outside");
  // Reading one document also saves it to the index under its path text.
  EXPECT_TRUE(load_document_index(s).contains(outside.string()));
  (void)scan_operations_documents(s);
  EXPECT_FALSE(load_document_index(s).contains(outside.string()));
}

TEST_F(DocumentIndexTest, OneRefreshAtATime) {
  doc("notes/a.md", "x");
  const DocumentIndexSources s = sources();
  const bool first = start_document_index_refresh(s);
  const bool second = start_document_index_refresh(s);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  // The refresh saves the index from its own thread, so loading before it ends could find nothing.
  wait_document_index_refresh();
  EXPECT_EQ(load_document_index(s).size(), 1u);
}

// A refresh is blocking work of the shared runtime: the program's stop awaits a scan under way,
// so none reads the data folder on into the exit.
TEST_F(DocumentIndexTest, TheRuntimesStopAwaitsARefreshUnderWay) {
  doc("notes/a.md", "x");
  // The callback is copied into the refresh thread, so the counter is shared and atomic: the test
  // polls it while that thread increments it.
  auto scope_reads = std::make_shared<std::atomic<int>>(0);
  const DocumentIndexSources slow{[scope_reads] {
                                    ++*scope_reads;
                                    // Keeps the scan busy long enough for the stop below to arrive
                                    // while it is still under way.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                    return Result<std::string>(std::string("slow-scope"));
                                  },
                                  nullptr};
  EXPECT_FALSE(start_document_index_refresh(slow));
  while (scope_reads->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime::Runtime::shared().stop();
  // True when the scan still ran; with none running, this one is refused at once.
  const bool still_running = start_document_index_refresh(slow);
  // The runtime is shared by the whole process, so it is started again for the tests that follow.
  runtime::Runtime::shared().start();
  wait_document_index_refresh();
  EXPECT_FALSE(still_running) << "the refresh ran on past the runtime's stop";
}

// The role runtime reads the lists of the current index only, and a refresh is asked for at
// most once every 300 seconds.
TEST_F(DocumentIndexTest, TheRoleRuntimeReadsTheCurrentIndexAndRefreshesSeldom) {
  // Time moves only when the test advances it, which makes the 299 and 300 second checks exact.
  // The clock is declared before the scope that installs it, so it is destroyed after it.
  ManualClock clock(Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)));
  ScopedClockForTesting scoped(clock);
  doc("notes/memory.md", "no marker");
  doc("notes/todo.md", "nothing ticked");
  doc("notes/plan.md", "- [ ] open item");
  // Counts calls of the scope callback rather than whole scans. The refresh thread increments this
  // plain int, so it is read only after wait_document_index_refresh.
  int scans = 0;
  const DocumentIndexSources counted{[&scans] {
                                       ++scans;
                                       return Result<std::string>(std::string("role-scope"));
                                     },
                                     nullptr};
  // No index has been built for this scope yet; that is a success with two empty lists, not an
  // error.
  auto empty = read_role_runtime_document_cache(counted);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->documents.empty());
  EXPECT_TRUE(empty->tasks.empty());

  request_document_index_refresh(counted);
  wait_document_index_refresh();
  const int after_first = scans;
  // The read above already asked for the scope, so a count beyond 1 shows that the refresh really
  // ran.
  EXPECT_GT(after_first, 1);
  auto listed = read_role_runtime_document_cache(counted);
  ASSERT_TRUE(listed);
  std::vector<std::string> documents, tasks;
  for (const auto& d : listed->documents) documents.push_back(fs::path(d.path).filename());
  for (const auto& t : listed->tasks) tasks.push_back(fs::path(t.source_path).filename());
  // The lists come latest update first, and three files written almost together have no dependable
  // order, so the names are sorted before comparing.
  std::sort(documents.begin(), documents.end());
  EXPECT_EQ(documents, (std::vector<std::string>{"memory.md", "plan.md", "todo.md"}));
  // A memory document without a marker is no task; "todo" in the path makes one.
  EXPECT_EQ(tasks, (std::vector<std::string>{"todo.md"}));

  // Another index (another scope) sees nothing of this one.
  auto other = read_role_runtime_document_cache(sources());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->documents.empty());

  // One second short of the interval: the request must be dropped, leaving the count as it was.
  // One more second makes exactly 300, which is already enough for a new refresh.
  clock.advance(std::chrono::seconds(299));
  const int before_second = scans;
  request_document_index_refresh(counted);
  wait_document_index_refresh();
  EXPECT_EQ(scans, before_second);
  clock.advance(std::chrono::seconds(1));
  request_document_index_refresh(counted);
  wait_document_index_refresh();
  EXPECT_GT(scans, before_second);

  // Unlike a missing index, a scope that cannot be worked out is passed on as a failure with its
  // text unchanged.
  DocumentIndexSources broken{[] { return Result<std::string>(fail("no scope")); }, nullptr};
  EXPECT_EQ(read_role_runtime_document_cache(broken).error().text(), "no scope");
}

}  // namespace
}  // namespace nuvra::domain::operations
