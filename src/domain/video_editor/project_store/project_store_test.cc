// The document store: id rule, document checks in order, content hash, commit lock with its
// owner file, the atomic writer and written-once component sources.
#include "domain/video_editor/project_store/project_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_test_files.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::video_editor::project_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;

// Runs the store against real files under the fixture's temporary folder, from id rules and
// document checks to locking, writing and loading. The fixture supplies one workspace, the
// document path expected inside it and a way to change a lock's age without waiting. The lock
// tests cover a living holder, a lock with no owner, a child process that exits while holding it,
// and eight threads racing for it. Expected failures are compared by their exact code or by the
// fixed start of their message.
class ProjectStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  ProjectWorkspace workspace() const {
    return {"p1", (temp_path() / "ws").string()};
  }
  // Puts the path together by hand instead of asking the store, so comparing the two checks the
  // folder layout.
  fs::path document_path(const std::string& id = "vp") const {
    return temp_path() / "ws" / "Video" / id / kVideoProjectDocumentName;
  }
  // Shifts the directory's modification time back by the age; a negative age puts it in the
  // future. Call it after the owner file is in place, since adding a file to a directory renews
  // that time.
  void age_lock(const fs::path& lock, std::chrono::seconds age) {
    fs::last_write_time(lock, fs::file_time_type::clock::now() - age);
  }
};

TEST_F(ProjectStoreTest, VideoProjectIdsFollowTheRule) {
  // An empty folder means the id must be refused. Lengths 160 and 161 stand on either side of the
  // limit, and the padded id shows that the folder gets the trimmed text.
  const struct {
    std::string id;
    std::optional<std::string> folder;
  } cases[] = {
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), std::nullopt},
      {"  vp_1-A \t", "vp_1-A"},
      {"v.p", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = video_project_document_path(workspace(), c.id);
    if (c.folder) {
      ASSERT_TRUE(path) << c.id;
      EXPECT_EQ(*path, document_path(*c.folder));
    } else {
      ASSERT_FALSE(path) << c.id;
      EXPECT_EQ(path.error().text(), "video_project_id_invalid");
    }
  }
  // An absent root and a blank one must give the same error.
  for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    auto path = video_project_document_path({"p1", root}, "vp");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "video_project_workspace_root_missing");
  }
}

TEST_F(ProjectStoreTest, ChecksADocumentInOrder) {
  bj::value good = make_document("vp", 2);
  // Each case edits its own copy of the good document, so one change alone explains the code it
  // gets.
  auto with = [&](auto edit) {
    bj::value v = good;
    edit(v.as_object());
    return v;
  };
  const struct {
    bj::value document;
    std::string code;
  } cases[] = {
      {bj::array{}, "video_project_document_invalid"},
      {with([](bj::object& o) { o.erase("schemaVersion"); }), "video_project_schema_unsupported"},
      {with([](bj::object& o) { o["schemaVersion"] = "nuvra.video.project.v1"; }),
       "video_project_schema_unsupported"},
      {with([](bj::object& o) { o["projectId"] = " vp"; }), "video_project_id_mismatch"},
      {with([](bj::object& o) { o["revision"].as_object()["contentHash"] = "  "; }),
       "video_project_content_hash_missing"},
      {with([](bj::object& o) { o["revision"].as_object().erase("contentHash"); }),
       "video_project_content_hash_missing"},
      {with([](bj::object& o) { o["timeline"].as_object()["title"] = "changed"; }),
       "video_project_content_hash_invalid"},
  };
  for (const auto& c : cases) {
    // The id is passed with spaces on purpose: the argument is trimmed and matches "vp", while the
    // case with a stored " vp" must still fail.
    auto checked = validate_video_project_document(c.document, " vp ");
    ASSERT_FALSE(checked) << bj::serialize(c.document);
    EXPECT_EQ(checked.error().text(), c.code) << bj::serialize(c.document);
  }
  // Shows that the unedited document passes, without which the refusals above would prove little.
  EXPECT_TRUE(validate_video_project_document(good, " vp "));
  // No revision: no hash check at all.
  EXPECT_TRUE(validate_video_project_document(
      bj::object{{"schemaVersion", kVideoProjectSchema}, {"projectId", "vp"}, {"x", 1}}, "vp"));
  // The same digest in upper case is not the stored text the store wrote.
  bj::value upper = good;
  std::string hash = hash_of(good);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.as_object()["revision"].as_object()["contentHash"] = hash;
  EXPECT_EQ(validate_video_project_document(upper, "vp").error().text(),
            "video_project_content_hash_invalid");
}

TEST_F(ProjectStoreTest, ContentHashIgnoresRevisionUpdatedAtAndMemberOrder) {
  auto parsed = [](std::string_view text) { return *json::parse(text); };
  const std::string base = *video_project_content_hash(
      parsed(R"({"a":1,"b":{"x":[1,2],"y":"s"},"updatedAt":"t1","revision":{"n":1}})"));
  // Members are swapped at both levels and "revision" and "updatedAt" are missing, yet the hash
  // must stay the same.
  EXPECT_EQ(base, *video_project_content_hash(parsed(R"({"b":{"y":"s","x":[1,2]},"a":1})")));
  EXPECT_EQ(base, *video_project_content_hash(
                      parsed(R"({"a":1,"updatedAt":5,"b":{"x":[1,2],"y":"s"},"revision":[]})")));
  // Sorting applies to object members only; the order of array elements is content and changes the
  // hash.
  EXPECT_NE(base, *video_project_content_hash(parsed(R"({"a":1,"b":{"x":[2,1],"y":"s"}})")));
  EXPECT_NE(base, *video_project_content_hash(parsed(R"({"a":2,"b":{"x":[1,2],"y":"s"}})")));
  // Only top-level members are left out.
  EXPECT_NE(*video_project_content_hash(parsed(R"({"b":{"updatedAt":1}})")),
            *video_project_content_hash(parsed(R"({"b":{}})")));
  // SHA-256 gives 32 bytes, which is 64 hex digits.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(video_project_content_hash(bj::value(3)).error().text(),
            "video_project_document_invalid");
}

TEST_F(ProjectStoreTest, RevisionRefTakesOnlyTextMembers) {
  // The text " r " comes back with its spaces, and the number 5 counts as no hash at all.
  auto ref = video_project_revision_ref(*json::parse(R"({"revision":{"revisionId":" r ","contentHash":5}})"));
  EXPECT_EQ(ref.revision_id, " r ");
  EXPECT_FALSE(ref.content_hash);
  EXPECT_FALSE(video_project_revision_ref(bj::value("x")).revision_id);
}

TEST_F(ProjectStoreTest, LockIsExclusiveAndStaleOnlyAfterSixtySecondsWithoutAnOwner) {
  const fs::path doc = document_path();
  const fs::path lock_dir = doc.parent_path() / kVideoProjectLockName;
  {
    // The guard lives only in this inner block, so its destructor frees the lock before the check
    // that the directory is gone.
    auto held = lock_video_project_document(doc);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE(fs::is_directory(lock_dir));
    // The owner is this very process, which is alive, so the lock is not stale and the move onto
    // the lock path is refused.
    auto second = lock_video_project_document(doc);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "video_project_commit_in_progress");
  }
  EXPECT_FALSE(fs::exists(lock_dir));

  // A lock left without an owner file: the age rule.
  const struct {
    // By the time the store looks, the 60 s lock is a little older, say 60.01 s, which is cut to
    // 60 and still held. At 61 s it is taken, and the negative age stands for a clock that was set
    // back.
    std::chrono::seconds age;
    bool taken;
  } ages[] = {{std::chrono::seconds(60), false},
              {std::chrono::seconds(61), true},
              {std::chrono::seconds(-3600), false}};
  for (const auto& a : ages) {
    // Made by hand, so there is no owner file and the age rule decides.
    fs::create_directories(lock_dir);
    age_lock(lock_dir, a.age);
    auto taken = lock_video_project_document(doc);
    EXPECT_EQ(taken.has_value(), a.taken) << a.age.count();
    if (!taken) {
      EXPECT_EQ(taken.error().text(), "video_project_commit_in_progress");
    } else {
      taken->release();
    }
    // The refused cases leave their directory behind; it is cleared so that the next age starts
    // afresh.
    fs::remove_all(lock_dir);
  }
}

TEST_F(ProjectStoreTest, LockOfALiveSlowHolderIsKeptAndADeadHoldersIsTakenOver) {
  const fs::path doc = document_path();
  const fs::path lock_dir = doc.parent_path() / kVideoProjectLockName;
  // A commit slower than a minute keeps its lock while its process lives.
  auto held = lock_video_project_document(doc);
  ASSERT_TRUE(held);
  ASSERT_TRUE(fs::exists(lock_dir / kVideoProjectLockOwnerName));
  // Ten times the age limit, yet the living owner recorded inside must keep the lock held.
  age_lock(lock_dir, std::chrono::seconds(600));
  auto second = lock_video_project_document(doc);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "video_project_commit_in_progress");
  // Freed before the fork, or the child could not take the lock.
  held->release();

  // A holder that died right after taking the lock: taken over at once, without the wait.
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = lock_video_project_document(doc);
    // _Exit runs no destructors, so the guard never releases and the lock directory stays on disk
    // with the child's pid in it.
    if (lock) {
      // Leave the lock behind as a crash would.
      std::_Exit(0);
    }
    std::_Exit(1);
  }
  int status = 0;
  // The wait also reaps the child. Until then a finished process keeps its entry in the process
  // table and could still pass for a living holder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means the child really got the lock; 1 would mean there is nothing to take over.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(lock_dir / kVideoProjectLockOwnerName));
  auto after = lock_video_project_document(doc);
  EXPECT_TRUE(after) << (after ? "" : after.error().text());
}

TEST_F(ProjectStoreTest, RacingThreadsGetOneLock) {
  const fs::path doc = document_path();
  std::atomic<int> won{0}, busy{0};
  std::vector<std::thread> threads;
  // The guards outlive the threads. If the winner's guard died with its thread, the lock would be
  // freed and a later thread could win too. Each thread writes only its own slot, so no mutex is
  // needed.
  std::vector<std::optional<VideoProjectLock>> locks(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto lock = lock_video_project_document(doc);
      if (lock) {
        ++won;
        // Moving empties the local guard, so its destructor leaves the lock in place.
        locks[i] = std::move(*lock);
      } else if (lock.error().text() == "video_project_commit_in_progress") {
        // Any other error is counted nowhere, and the total of 7 below would then fall short.
        ++busy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(busy.load(), 7);
}

TEST_F(ProjectStoreTest, WritesPrettySortedJsonThroughATemporaryName) {
  const fs::path target = document_path();
  ASSERT_TRUE(write_video_project_document(target, *json::parse(R"({"b":[1,{"d":1,"c":2}],"a":"x"})")));
  // Keys are sorted at both levels, the indent is two spaces, and no newline follows the last
  // brace.
  EXPECT_EQ(nuvra::testing::read_file(target),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {\n      \"c\": 2,\n      \"d\": 1\n    }\n  ]\n}");
  // The document must be the only name left, so the temporary file is gone and the write made no
  // lock.
  EXPECT_EQ(nuvra::testing::names_in(target.parent_path()),
            std::set<std::string>{std::string(kVideoProjectDocumentName)});
}

TEST_F(ProjectStoreTest, FailedRenameKeepsThePreviousFileAndLeavesNoTemporary) {
  const fs::path folder = temp_path() / "ws" / "Video" / "vp";
  // A target that is a non-empty folder cannot be renamed over.
  const fs::path target = folder / "blocked.json";
  fs::create_directories(target / "inside");
  auto written = write_video_project_document(target, bj::object{{"a", 1}});
  ASSERT_FALSE(written);
  // Finding the text at position 0 checks only the start of the message, since the rest is the
  // system's own wording.
  EXPECT_EQ(written.error().text().rfind("commit Video Project document failed (" + target.string() + "): ", 0), 0u)
      << written.error().text();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The temporary file was already written when the rename failed, so this shows that it was
  // removed again.
  EXPECT_EQ(nuvra::testing::names_in(folder), std::set<std::string>{"blocked.json"});
}

TEST_F(ProjectStoreTest, ComponentSourcesAreWrittenOnce) {
  const fs::path target = temp_path() / "ws" / "Video" / "vp" / "components" / "a.tsx";
  // The "components" folder does not exist yet, so this first write also has to create it.
  ASSERT_TRUE(write_component_source_once(target, "export default 1;\n"));
  EXPECT_TRUE(write_component_source_once(target, "export default 1;\n"));
  auto conflict = write_component_source_once(target, "export default 2;\n");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "video_rvml_component_source_conflict");
  // The refused write must leave the first content untouched.
  EXPECT_EQ(nuvra::testing::read_file(target), "export default 1;\n");
  EXPECT_EQ(nuvra::testing::names_in(target.parent_path()), std::set<std::string>{"a.tsx"});
}

TEST_F(ProjectStoreTest, VisualCriticReportPathChecksIdsThenRoot) {
  // The revision id uses a dot and a colon, which a video project id may not contain.
  auto path = visual_critic_report_path(workspace(), "vp", "rev.1:a", "report_1");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, temp_path() / "ws" / "Video" / "vp" / "revisions" / "rev.1:a" / "visual-critic" /
                       "report_1.json");
  // The root cases use the valid revision "r", because the ids are checked first and a bad one
  // would hide the root's error.
  const struct {
    ProjectWorkspace ws;
    std::string revision;
    std::string code;
  } cases[] = {
      {workspace(), " rev", "video_visual_critic_identifier_invalid"},
      {workspace(), "a/b", "video_visual_critic_identifier_invalid"},
      {{"p1", std::nullopt}, "r", "video_project_workspace_root_missing"},
      {{"p1", "relative/root"}, "r", "video_project_workspace_root_invalid"},
      {{"p1", "/tmp/a/../b"}, "r", "video_project_workspace_root_invalid"},
  };
  for (const auto& c : cases) {
    auto refused = visual_critic_report_path(c.ws, "vp", c.revision, "r1");
    ASSERT_FALSE(refused) << c.code;
    EXPECT_EQ(refused.error().text(), c.code);
  }
}

TEST_F(ProjectStoreTest, LoadsNothingThenTheDocumentAndNamesBrokenFiles) {
  auto absent = load_video_project_document(workspace(), "vp");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->exists);
  EXPECT_FALSE(absent->document);
  EXPECT_FALSE(absent->revision.revision_id);

  const bj::value doc = make_document("vp", 1);
  ASSERT_TRUE(write_video_project_document(document_path(), doc));
  // The leading space is trimmed for the path, so this finds the file written for "vp".
  auto loaded = load_video_project_document(workspace(), " vp");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->exists);
  // Object equality in Boost.JSON does not depend on member order, so the sorted keys in the file
  // make no difference.
  EXPECT_EQ(*loaded->document, doc);
  EXPECT_EQ(loaded->revision.revision_id, "rev-1");
  EXPECT_EQ(loaded->revision.content_hash, hash_of(doc));

  // Cut-off JSON that is still valid UTF-8, so reading succeeds and the failure comes from the
  // parser.
  nuvra::testing::write_file(document_path(), "{\"a\":");
  auto broken = load_video_project_document(workspace(), "vp");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind(
                "parse Video Project document failed (" + document_path().string() + "): ", 0),
            0u)
      << broken.error().text();
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_store
