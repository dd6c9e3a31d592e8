// Writers killed in the middle of commits: the document always reads whole as the old or the
// new revision, and the next commit proceeds at once since the dead holder's lock is stale.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_test_files.h"
#include "domain/video_editor/project_store/timeline_transactions.h"
#include "testing/test_environment.h"

namespace nuvra::domain::video_editor::project_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;

// Kills a committing process at varying moments and checks what it leaves on disk. The parent
// commits revision 1, then in each of 30 rounds forks a child that commits without pause, kills
// it, reads the document and commits the next revision itself. Parent and child share nothing but
// the workspace folder. The child has to be dead and reaped before the parent reads, or the
// sequence could still move under the checks.
class CommitCrashTest : public nuvra::testing::TestEnvironment {
 protected:
  ProjectWorkspace workspace() const { return {"p1", (temp_path() / "ws").string()}; }
};

// Commits the next revision of whatever is current, forever.
[[noreturn]] void commit_forever(const ProjectWorkspace& workspace) {
  // The process id and this counter together keep transaction ids apart, within one child and from
  // one child to the next.
  for (int n = 0;; ++n) {
    auto current = load_video_project_document(workspace, "vp");
    // _Exit skips the exit handlers and static destructors copied from the parent by fork. It is
    // also a normal exit, which the parent's WIFSIGNALED check reports as a failure.
    if (!current || !current->document) std::_Exit(3);
    auto sequence = current->document->at("revision").at("sequence").to_number<std::uint64_t>();
    bj::value next = make_document("vp", sequence + 1);
    bj::value tx = make_transaction("vp", "tx-" + std::to_string(::getpid()) + "-" + std::to_string(n),
                                    *current->document, next);
    (void)commit_video_project_document(
        workspace, {"p1", "vp", next, std::nullopt, std::nullopt, std::move(tx)});
  }
}

TEST_F(CommitCrashTest, KilledWritersLeaveAWholeDocumentAndNoBlockingLock) {
  ASSERT_TRUE(commit_video_project_document(
      workspace(), {"p1", "vp", make_document("vp", 1), std::nullopt, std::nullopt, std::nullopt}));
  // A fixed seed repeats the same delays on each run, though where the kill lands still depends on
  // scheduling.
  std::mt19937 random(7);
  std::uint64_t last = 1;
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The call does not return, so the child never goes on into the test body.
    if (child == 0) commit_forever(workspace());
    // The delay is 5 to 29 ms, as the remainder runs from 0 to 24.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 25));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping removes the zombie, so the dead writer's process id no longer exists when the store
    // is used again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own in round " << round;

    auto current = load_video_project_document(workspace(), "vp");
    ASSERT_TRUE(current) << current.error().text();
    ASSERT_TRUE(current->document);
    const auto sequence = current->document->at("revision").at("sequence").to_number<std::uint64_t>();
    // Equal is allowed, since the child may die before finishing a commit. A lower number would
    // mean that a finished commit was lost.
    EXPECT_GE(sequence, last);
    last = sequence;

    // The next commit goes through straight away.
    bj::value next = make_document("vp", sequence + 1);
    auto committed = commit_video_project_document(
        workspace(), {"p1", "vp", next, std::nullopt, std::nullopt,
                      make_transaction("vp", "after-" + std::to_string(round), *current->document,
                                       next)});
    ASSERT_TRUE(committed) << "round " << round << ": " << committed.error().text();
    last = sequence + 1;
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_store
