// The worktree plan of a code chat against real git repositories, the branch name rules, and
// the worktree record in the thread's metadata.
#include "domain/code_mode/chat_worktree.h"

#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/code_mode/chat_worktree_records.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::domain::code_mode {
namespace {

namespace fs = std::filesystem;

// The array form is positional: path, branch, sourceRoot, projectId, baseRef, createdAt,
// approvalId. The two optional values may be null but must hold their place, so leaving out the
// last one gives length 6 and an error.
TEST(ChatWorktreeRecord, ArrayFormsHoldAllSevenValues) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["/w","b","/src","p",null])",
       "invalid length 5, expected struct CodeSessionWorktree with 7 elements"},
      {R"(["/w","b","/src","p",null,"t"])",
       "invalid length 6, expected struct CodeSessionWorktree with 7 elements"},
      {R"(["/w","b","/src","p",null,"t",null])", "read"},
      {R"(["/w","b","/src","p","main","t","ap-1"])", "read"},
      {R"({"path":"/w","branch":"b","sourceRoot":"/src","projectId":"p"})",
       "missing field `createdAt`"},
  };
  for (const auto& [text, outcome] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto read = from_json_value<CodeSessionWorktree>(*value);
    // Success is turned into the word "read", so one column can hold either the good outcome or
    // the exact error text.
    EXPECT_EQ(read ? std::string("read") : read.error().text(), outcome) << text;
  }
}

// The stored record is read from the metadata's text: a key given twice in it, a short array,
// leaves the thread without a worktree, while the metadata's own keys keep their last value.
TEST(ChatWorktreeRecord, AStoredRecordWithADoubledKeyOrTooFewValuesCountsAsNone) {
  // Leaves out baseRef and approvalId, which the object form allows, unlike the array form.
  const std::string good = R"({"path":"/w","branch":"b","sourceRoot":"/s","projectId":"p",)"
                           R"("createdAt":"t"})";
  const std::pair<std::string, bool> cases[] = {
      {R"({"codeWorktree":)" + good + "}", true},
      {R"({"x":1,"x":2,"codeWorktree":)" + good + "}", true},
      {R"({"codeWorktree":{"path":"/w","branch":"b","branch":"c","sourceRoot":"/s",)"
       R"("projectId":"p","createdAt":"t"}})",
       false},
      {R"({"codeWorktree":["/w","b","/s","p",null,"t"]})", false},
      {R"({"codeWorktree":["/w","b","/s","p",null,"t",null]})", true},
  };
  for (const auto& [text, found] : cases) {
    EXPECT_EQ(load_code_session_worktree(text).has_value(), found) << text;
  }
}

// Takes each requested name through cleaning and then through the default rule. Dropped or
// replaced characters must leave a name git accepts, and a name with nothing usable left must come
// out as none.
TEST(ChatWorktreeBranch, SanitizeAndDefault) {
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::string> expected;  // none: unusable
  };
  // Runs of blanks, dashes or slashes shrink to one, and edge characters are stripped. "a...b"
  // becomes "a..b" because the first two dots turn into one and the third is kept. A part ending
  // in .lock is dropped whole, so "release/stable.lock/x" gives "release/x". Names are cut at 120
  // characters. HEAD is refused only as the entire name and only in capitals.
  const Case cases[] = {
      {" feature/x ", "feature/x"},
      {"a b\tc", "a-b-c"},
      {"//a//b--c", "a/b-c"},
      {"-./x/.-", "x"},
      {"caf\u00e9 \u4e2d!x", "caf-x"},
      {"caf\u00e9", "caf"},
      {"HEAD", std::nullopt},
      {"/.-", std::nullopt},
      {std::string(130, 'a'), std::string(120, 'a')},
      {std::string(200, 'b'), std::string(120, 'b')},
      {"Fix the Login bug!", "Fix-the-Login-bug"},
      {"//feature///x", "feature/x"},
      {"feature/", "feature"},
      {"a..b", "a.b"},
      {"a...b", "a..b"},
      {".hidden", "hidden"},
      {"release/stable.lock/x", "release/x"},
      {" HEAD ", std::nullopt},
      {"head", "head"},
      {"main/HEAD", "main/HEAD"},
      {"\u4e2d\u6587/\u5b57", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.requested);
    const SanitizedBranch got = sanitize_branch_name(c.requested);
    EXPECT_TRUE(got.requested);
    EXPECT_EQ(got.name, c.expected);
    // A requested name that proves unusable must stay none. Falling back to a name made from the
    // session key would hide from the user that the request was refused.
    EXPECT_EQ(default_worktree_branch(got, "ignored"), c.expected);
  }
  // No request differs from an unusable one: only the former gets a generated branch name.
  EXPECT_FALSE(sanitize_branch_name(std::nullopt).requested);
  // Blanks are a request, and an unusable one.
  EXPECT_TRUE(sanitize_branch_name("  ").requested);
  EXPECT_FALSE(sanitize_branch_name("  ").name);
  // The key's letters and digits in lower case are abc123xyz789, and the last eight, 23xyz789,
  // form the suffix. A shorter key is used whole, and one with no letters or digits falls back to
  // "session".
  EXPECT_EQ(default_worktree_branch({}, "a-b-c:1.2.3/X_Y_Z-7-8-9"), "nuvra/chat-23xyz789");
  EXPECT_EQ(default_worktree_branch({}, "ab1"), "nuvra/chat-ab1");
  EXPECT_EQ(default_worktree_branch({}, "::--::"), "nuvra/chat-session");
}

// The flag tells a managed project, whose worktrees lie inside its folder, from an external one,
// which gets a sibling folder named after it. The filesystem root has no name of its own, so
// "project" stands in. Slashes in a branch become dashes, keeping each worktree one level below
// the root.
TEST(ChatWorktreeBranch, Roots) {
  EXPECT_EQ(worktree_root("/w/Projects/app", true), fs::path("/w/Projects/app/worktrees"));
  EXPECT_EQ(worktree_root("/src/app", false), fs::path("/src/app-worktrees"));
  EXPECT_EQ(worktree_root("/", false), fs::path("/project-worktrees"));
  EXPECT_EQ(worktree_branch_folder("/r", "a/b/c"), fs::path("/r/a-b-c"));
}

// Adds real git repositories to the chat store fixture. Its helpers run git and SQL and fail the
// test at once when a setup step does not work.
class ChatWorktreeTest : public chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    // The base goes first, as the lines below use its environment and temporary folder.
    ChatStoreTest::SetUp();
    // Commits need an author and a committer. Setting them here, with the system configuration off
    // and the global one moved into the temporary folder, keeps the tests independent of the
    // machine's git settings.
    env_.set("GIT_AUTHOR_NAME", "t");
    env_.set("GIT_AUTHOR_EMAIL", "t@example.com");
    env_.set("GIT_COMMITTER_NAME", "t");
    env_.set("GIT_COMMITTER_EMAIL", "t@example.com");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", (temp_path() / "gitconfig").string());
  }
  // Runs through the shell, so args may hold several words, while dir must not contain a single
  // quote. A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  void git(const fs::path& dir, const std::string& args) {
    const std::string command =
        fmt::format("cd '{}' && git {} >/dev/null 2>&1", dir.string(), args);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void repo(const fs::path& dir) {
    fs::create_directories(dir);
    // Naming the branch keeps the base_ref expectations independent of git's configured default.
    git(dir, "init -q -b main");
    // A first commit gives HEAD something to point to; without it, making a branch or detaching
    // HEAD would fail.
    git(dir, "commit -q --allow-empty -m one");
  }
  void sql(const std::string& statement) { ASSERT_TRUE(c_.exec(statement)) << statement; }
  Result<ChatWorktreePlan> plan(std::string key, std::optional<std::string> branch = {}) {
    return plan_chat_worktree({std::move(key), std::move(branch)});
  }
  // Plans hold resolved paths, and a temporary folder may be reached through a symlink, so
  // expected paths are resolved too. This throws if the path does not exist.
  std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }
};

TEST_F(ChatWorktreeTest, UncommittedFilesAreCountedByGitAndNeverFail) {
  const fs::path dir = temp_path() / "counted";
  repo(dir);
  // An empty commit leaves git with nothing to list, so this 0 comes from a successful run, unlike
  // those at the end of the test.
  EXPECT_EQ(count_uncommitted_files(dir), 0u);
  for (const char* name : {"a.txt", "b.txt"}) testing::write_file(dir / name, "one");
  git(dir, "add a.txt b.txt");
  git(dir, "commit -q -m files");
  for (const char* name : {"a.txt", "b.txt"}) testing::write_file(dir / name, "two");
  // Two modified files and one untracked file make 3. The blank in the name checks that entries
  // are split by line and not by word.
  testing::write_file(dir / "new file.txt", "x");
  EXPECT_EQ(count_uncommitted_files(dir), 3u);

  // Git looks for a repository in parent folders as well, so this case needs the temporary folder
  // to lie outside one.
  const fs::path plain = temp_path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(count_uncommitted_files(plain), 0u);  // git refuses: no repository
  EXPECT_EQ(count_uncommitted_files(temp_path() / "gone"), 0u);
}

TEST_F(ChatWorktreeTest, ManagedProjectPlansInsideItsOwnFolder) {
  repo(workspace_);
  thread("thread-1", project_id_);
  // Gives the thread a second key, so the plan can be asked for by session key here and by thread
  // id further down.
  sql("UPDATE chat_threads SET source_session_key = 'agent:main:abc' WHERE thread_id='thread-1'");
  const fs::path root = fs::path(canonical(workspace_)) / "worktrees";
  // These folders take the base name and its -2 form with no branches behind them, so a folder
  // alone makes a name taken and the search reaches -3.
  fs::create_directories(root / "nuvra-chat-tmainabc");
  fs::create_directories(root / "nuvra-chat-tmainabc-2");

  // The blanks around the key must be trimmed before the lookup, and the plan must return the
  // trimmed key. "agent:main:abc" reduces to agentmainabc, whose last eight characters are
  // tmainabc.
  auto got = plan(" agent:main:abc ");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->thread_id, "thread-1");
  EXPECT_EQ(got->session_key, "agent:main:abc");
  EXPECT_EQ(got->project_id, project_id_);
  EXPECT_EQ(got->source_root, canonical(workspace_));
  EXPECT_TRUE(got->inside_projects);
  EXPECT_EQ(got->branch, "nuvra/chat-tmainabc-3");
  EXPECT_EQ(got->worktree_path, (root / "nuvra-chat-tmainabc-3").string());
  EXPECT_EQ(got->base_ref, "main");

  // A local branch of that name is taken too; a detached HEAD has no base ref.
  git(workspace_, "branch feature-x");
  // The branch is made first and HEAD detached afterwards. No worktree folder exists for
  // feature-x, so the -2 below comes from the branch alone.
  git(workspace_, "checkout -q --detach");
  auto named = plan("thread-1", "feature-x");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->branch, "feature-x-2");
  EXPECT_EQ(named->base_ref, std::nullopt);
}

// The search takes its check as a function, so its order and limit can be tested without git.
// Attempts count from 1 and stop at the first free name, the first error or attempt 50.
TEST(ChatWorktreeName, TheFirstFreeNameOrErrorEndsTheSearch) {
  using Outcome = Result<std::optional<WorktreeNameCandidate>>;
  // Puts the attempt number into the name, so the answer shows which attempt won. The base name
  // thus appears as b-1 here, while a real plan uses it without a suffix.
  auto free = [](int n) -> Outcome {
    return std::optional<WorktreeNameCandidate>(
        WorktreeNameCandidate{"b-" + std::to_string(n), fs::path("/w/b-" + std::to_string(n))});
  };
  // A successful result holding nothing means the name is taken. That differs from an error, which
  // must end the search instead of moving it on.
  const Outcome taken = std::optional<WorktreeNameCandidate>();
  struct Case {
    const char* why;
    std::function<Outcome(int)> check;
    std::string answer;
    int last_attempt;
  };
  const Case cases[] = {
      {"base free", [&](int n) { return free(n); }, "b-1", 1},
      {"base taken, base-2 free", [&](int n) { return n == 1 ? taken : free(n); }, "b-2", 2},
      {"an error ends the search",
       [&](int n) -> Outcome { return n < 3 ? taken : Outcome(fail("git gone")); }, "git gone", 3},
      {"all taken", [&](int) { return taken; }, "taken", 50},
      {"only the last is free", [&](int n) { return n < 50 ? taken : free(n); }, "b-50", 50},
  };
  for (const Case& c : cases) {
    int last = 0;
    const Outcome got = find_free_worktree_name([&](int n) {
      // Remembers the latest attempt, which proves that no further check runs once the outcome is
      // settled.
      last = n;
      return c.check(n);
    });
    // Folds the three outcomes into one string: the error text, the branch found, or "taken" when
    // the search ran out.
    const std::string answer = !got ? got.error().text() : *got ? (*got)->branch : "taken";
    EXPECT_EQ(answer, c.answer) << c.why;
    EXPECT_EQ(last, c.last_attempt) << c.why;
  }
}

TEST_F(ChatWorktreeTest, ANameIsNotFreeWhenGitCannotSay) {
  repo(workspace_);
  const fs::path root = temp_path() / "wt";
  // Attempt 2 adds -2 to both branch and folder, and only the folder turns the slash into a dash.
  // The root folder has not been created, which does not stop the name from being free.
  auto fine = check_worktree_name_candidate("nuvra/x", 2, workspace_, root);
  ASSERT_TRUE(fine && *fine) << (fine ? "taken" : fine.error().text());
  EXPECT_EQ(**fine, (WorktreeNameCandidate{"nuvra/x-2", root / "nuvra-x-2"}));
  // A repository folder that is gone: git cannot be started in it.
  auto blind = check_worktree_name_candidate("nuvra/x", 2, temp_path() / "gone", root);
  // Neither free nor taken may be reported when git gives no answer. Only the start of the message
  // is compared, since the rest depends on why git could not run.
  ASSERT_FALSE(blind);
  EXPECT_TRUE(blind.error().text().starts_with("Check worktree branch nuvra/x-2 failed: "))
      << blind.error().text();
}

TEST_F(ChatWorktreeTest, ExternalProjectGetsASiblingFolder) {
  const fs::path outside = temp_path() / "src" / "app";
  repo(outside);
  // Turns the fixture's project into an external one rooted at the new repository, which moves the
  // worktree root out of the project folder.
  sql(fmt::format(
      "UPDATE projects SET workspace_mode='external', workspace_root='{}' WHERE id='{}'",
      outside.string(), project_id_));
  thread("t", project_id_);
  auto got = plan("t", "feature/x");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->inside_projects);
  // For src/app the worktree lies in src/app-worktrees/feature-x, while the branch keeps its
  // slash.
  EXPECT_EQ(got->worktree_path,
            (fs::path(canonical(outside)).parent_path() / "app-worktrees" / "feature-x").string());
  EXPECT_EQ(got->branch, "feature/x");
}

// Walks one project from one refusal to the next, mending the previous cause each time, so the
// order of the steps matters: later cases rely on the repository and rows set up before them.
TEST_F(ChatWorktreeTest, RefusalsInTheirOrder) {
  EXPECT_EQ(plan("nobody").error().text(), "session_unknown");
  thread("gone", project_id_);
  // A deleted thread must look the same to the caller as one that does not exist.
  sql("UPDATE chat_threads SET deleted_at='2026-12-01T00:00:00+00:00' WHERE thread_id='gone'");
  EXPECT_EQ(plan("gone").error().text(), "session_unknown");

  thread("loose");
  EXPECT_EQ(plan("loose").error().text(), "project_missing");

  thread("t", project_id_);
  EXPECT_EQ(plan("t").error().text(), "not_git_repository_root");
  repo(workspace_);
  // A subfolder of a repository is still inside git, yet it is refused: the project folder must be
  // the repository's root.
  fs::create_directories(fs::path(workspace_) / "sub");
  sql(fmt::format("UPDATE projects SET workspace_root='{}' WHERE id='{}'",
                  (fs::path(workspace_) / "sub").string(), project_id_));
  EXPECT_EQ(plan("t").error().text(), "not_git_repository_root");
  sql(fmt::format("UPDATE projects SET workspace_root='{}' WHERE id='{}'",
                  (fs::path(workspace_) / "missing").string(), project_id_));
  EXPECT_EQ(plan("t").error().text(), "project_folder_missing");
  // Puts the valid root back, so the refusals that follow come from the branch name and the stored
  // record, not from the folder.
  sql(fmt::format("UPDATE projects SET workspace_root='{}' WHERE id='{}'", workspace_,
                  project_id_));
  EXPECT_EQ(plan("t", "HEAD").error().text(), "branch_name_invalid");

  const fs::path root = fs::path(canonical(workspace_)) / "worktrees";
  // b and b-2 to b-50 make 50 taken names, exactly the search limit, so no candidate is left.
  fs::create_directories(root / "b");
  for (int i = 2; i <= 50; ++i) fs::create_directories(root / fmt::format("b-{}", i));
  EXPECT_EQ(plan("t", "b").error().text(), "branch_exists");

  // The recorded path need not exist for the refusal; a readable record in the thread's metadata
  // is enough.
  CodeSessionWorktree record{"/w/x", "b", workspace_, project_id_, std::nullopt, "now", "a1"};
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", record));
  EXPECT_EQ(plan("t").error().text(), "worktree_exists");
}

TEST_F(ChatWorktreeTest, RecordAndForget) {
  thread("t");
  // A key unrelated to worktrees shows that recording and forgetting touch only their own entry.
  sql("UPDATE chat_threads SET metadata_json='{\"keep\":1}' WHERE thread_id='t'");
  CodeSessionWorktree record{"/w/x", "feature/x", "/w", "p", std::nullopt, "2026", std::nullopt};
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", record));
  // The new entry goes after the keys already there, its own keys follow a fixed order, and
  // missing optional values are written as null.
  EXPECT_EQ(scalar("SELECT metadata_json FROM chat_threads WHERE thread_id='t'"),
            R"({"keep":1,"codeWorktree":{"path":"/w/x","branch":"feature/x","sourceRoot":"/w",)"
            R"("projectId":"p","baseRef":null,"createdAt":"2026","approvalId":null}})");
  auto read = find_code_session_worktree(c_, "t");
  // The outer check is for a failed lookup and the inner one for a thread without a worktree.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->branch, "feature/x");
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", std::nullopt));
  EXPECT_EQ(scalar("SELECT metadata_json FROM chat_threads WHERE thread_id='t'"), R"({"keep":1})");

  // Invalid metadata: a record replaces it, forgetting leaves it alone.
  sql("UPDATE chat_threads SET metadata_json='not json' WHERE thread_id='t'");
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", std::nullopt));
  EXPECT_EQ(scalar("SELECT metadata_json FROM chat_threads WHERE thread_id='t'"), "not json");
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t", record));
  EXPECT_TRUE(*find_code_session_worktree(c_, "t"));

  // Recording for a missing thread must be an error, or the worktree would exist with nothing
  // pointing to it. Forgetting there succeeds, since nothing remains to be removed.
  EXPECT_EQ(set_code_worktree_metadata(c_, "ghost", record).error().text(),
            "code_worktree_record_failed: session missing");
  EXPECT_TRUE(set_code_worktree_metadata(c_, "ghost", std::nullopt));
}

// A chat run finds its thread's worktree only for the record's own project and while the
// folder exists; a deleted thread, a run of no thread and bad metadata find nothing.
TEST_F(ChatWorktreeTest, AChatRunResolvesItsThreadsWorktree) {
  const fs::path folder = temp_path() / "wt" / "feature";
  fs::create_directories(folder);
  // The record of t1 points to this link and not to the folder, so the first case can tell a
  // resolved path from one returned as stored.
  fs::create_directory_symlink(folder, temp_path() / "wt-link");
  // The threads are made without a project, so a match below can come only from the project id in
  // the worktree record.
  for (const char* id : {"t1", "t2", "t3", "t4"}) thread(id);
  for (const auto& [run, id] : {std::pair{"r1", "t1"}, {"r2", "t2"}, {"r3", "t3"}, {"r4", "t4"}}) {
    ASSERT_TRUE(start(run, id));
  }
  CodeSessionWorktree record{
      (temp_path() / "wt-link").string(), "b", "/s", "proj", std::nullopt, "c", std::nullopt};
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t1", record));
  // The same record is reused with a new path: t2 gets a folder that does not exist, and t3 the
  // real one.
  record.path = (temp_path() / "wt" / "gone").string();
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t2", record));
  record.path = folder.string();
  ASSERT_TRUE(set_code_worktree_metadata(c_, "t3", record));
  // The record and folder of t3 are good, so only the deletion can make its lookup come back
  // empty.
  sql("UPDATE chat_threads SET deleted_at='2026-01-01T00:00:00+00:00' WHERE thread_id='t3'");
  sql("UPDATE chat_threads SET metadata_json='not json' WHERE thread_id='t4'");

  struct Case {
    const char* run;
    const char* project;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"r1", "proj", fs::canonical(folder)},  // the link resolved
      {"r1", "proj ", std::nullopt},          // compared byte for byte
      {"r1", "other", std::nullopt},         {"r2", "proj", std::nullopt},  // the folder is gone
      {"r3", "proj", std::nullopt},                                         // the thread is deleted
      {"r4", "proj", std::nullopt},                                         // no JSON
      {"no-run", "proj", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_chat_run_worktree(c.run, c.project), c.found) << c.run << " " << c.project;
  }
}

TEST(ChatWorktreeRecord, WrittenWithEveryKeyInOrder) {
  EXPECT_EQ(write_code_session_worktree_json(
                {"/w", "b", "/s", "p", std::nullopt, "2026-01-01T00:00:00+00:00", std::nullopt}),
            R"({"path":"/w","branch":"b","sourceRoot":"/s","projectId":"p","baseRef":null,)"
            R"("createdAt":"2026-01-01T00:00:00+00:00","approvalId":null})");
  // An unknown key reads and is gone when the record is written again.
  auto read = load_code_session_worktree(
      R"({"codeWorktree":{"extra":[1],"approvalId":"a","createdAt":"c","projectId":"p",)"
      R"("sourceRoot":"/s","branch":"b","path":"/w","baseRef":"main"}})");
  // The keys above stand in a different order from the written one, so reading goes by name and
  // writing restores the fixed order.
  ASSERT_TRUE(read);
  EXPECT_EQ(write_code_session_worktree_json(*read),
            R"({"path":"/w","branch":"b","sourceRoot":"/s","projectId":"p","baseRef":"main",)"
            R"("createdAt":"c","approvalId":"a"})");
  // A blank branch, a missing project and a NULL-like metadata all count as no worktree.
  for (
      const char* metadata :
      {R"({"codeWorktree":{"path":"/w","branch":"  ","sourceRoot":"/s","projectId":"p","createdAt":"c"}})",
       R"({"codeWorktree":{"path":"/w","branch":"b","sourceRoot":"/s","createdAt":"c"}})",
       R"({"codeWorktree":null})", "null", "not json"}) {
    EXPECT_FALSE(load_code_session_worktree(metadata)) << metadata;
  }
}

TEST(ChatWorktreeRecord, LoadRules) {
  // The metadata must be an object with a codeWorktree key; a valid JSON array or an empty object
  // counts as no worktree.
  EXPECT_FALSE(load_code_session_worktree("[]"));
  EXPECT_FALSE(load_code_session_worktree("{}"));
  const std::string good = R"({"codeWorktree":{"path":"/a","branch":"b","sourceRoot":"/s",)"
                           R"("projectId":"p","baseRef":null,"createdAt":"c","approvalId":"x"}})";
  ASSERT_TRUE(load_code_session_worktree(good));
  EXPECT_EQ(load_code_session_worktree(good)->approval_id, "x");
  std::string relative = good;
  // Swaps the four characters "/a", quotes included, for "a". Nothing else changes, so the refusal
  // below is due to the path no longer being absolute.
  relative.replace(relative.find("\"/a\""), 4, "\"a\"");
  EXPECT_FALSE(load_code_session_worktree(relative));
}

}  // namespace
}  // namespace nuvra::domain::code_mode
