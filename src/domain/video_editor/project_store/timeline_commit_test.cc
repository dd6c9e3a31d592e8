// Document commits with their transactions: the transaction checks in order, the revision
// chain, expected revisions, the initialization rule, and the files a commit leaves.
#include "domain/video_editor/project_store/timeline_transactions.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_test_files.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::video_editor::project_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;

// Exercises transaction validation and document commits against a real workspace in a temporary
// directory. Some tests edit copies of one good transaction and pass them straight to the
// validator; others go through commit(), where each accepted commit becomes the base the next one
// must follow. current() reloads the stored state from disk, so the effect of a commit or a
// refusal is seen in the files and not only in the returned value.
class TimelineCommitTest : public nuvra::testing::TestEnvironment {
 protected:
  ProjectWorkspace workspace() const { return {"p1", (temp_path() / "ws").string()}; }
  fs::path folder() const { return temp_path() / "ws" / "Video" / "vp"; }
  // The transaction comes second here but last in the commit input, so the braces below reorder
  // the arguments.
  Result<CurrentVideoProject> commit(const bj::value& doc, std::optional<bj::value> tx,
                                     std::optional<std::string> expected = std::nullopt,
                                     std::optional<std::string> expected_hash = std::nullopt) {
    return commit_video_project_document(
        workspace(), {"p1", "vp", doc, std::move(expected), std::move(expected_hash), std::move(tx)});
  }
  // Also works before the first commit: loading then succeeds with a state that says no document
  // exists.
  CurrentVideoProject current() { return *load_video_project_document(workspace(), "vp"); }
};

TEST_F(TimelineCommitTest, ChecksATransactionInOrder) {
  const bj::value d1 = make_document("vp", 1);
  const bj::value d2 = make_document("vp", 2);
  // Committed without a transaction, which is allowed, so that revision 1 is the stored base for
  // the rows below.
  ASSERT_TRUE(commit(d1, std::nullopt));
  const CurrentVideoProject now = current();
  const bj::value good = make_transaction("vp", "tx-2", d1, d2);
  // Edits a fresh copy of the good transaction, so a row carries only its own defect and cannot
  // affect the next.
  auto with = [&](auto edit) {
    bj::value v = good;
    edit(v.as_object());
    return v;
  };
  // Rows follow the order of the validator's checks. Each leaves the earlier checks satisfied, so
  // the code shows which check stopped it. An id of 7 counts as missing because it is not a
  // string, whereas 201 letters are an id of invalid form.
  const struct {
    bj::value tx;
    std::string code;
  } cases[] = {
      {bj::value("tx"), "video_timeline_transaction_invalid"},
      {with([](bj::object& o) { o["schemaVersion"] = "v2"; }),
       "video_timeline_transaction_schema_unsupported"},
      {with([](bj::object& o) { o["projectId"] = "other"; }),
       "video_timeline_transaction_project_mismatch"},
      {with([](bj::object& o) { o["id"] = 7; }), "video_timeline_transaction_id_missing"},
      {with([](bj::object& o) { o["id"] = std::string(201, 'a'); }),
       "video_timeline_transaction_id_invalid"},
      {with([](bj::object& o) { o["baseRevisionId"] = "rev-0"; }),
       "video_timeline_transaction_revision_conflict"},
      {with([](bj::object& o) { o.erase("baseContentHash"); }),
       "video_timeline_transaction_content_hash_conflict"},
      {with([](bj::object& o) { o["commands"] = bj::object(); }),
       "video_timeline_transaction_commands_missing"},
      {with([](bj::object& o) {
         // Intents are matched by exact case: "Undo" is not "undo", so the empty list is refused
         // although a reverted id is given.
         o["commands"] = bj::array();
         o["intent"] = "Undo";
         o["revertsTransactionId"] = "tx-1";
       }),
       "video_timeline_transaction_commands_missing"},
      {with([](bj::object& o) {
         // With the right intent an empty list is acceptable, and the check moves on to the absent
         // revertsTransactionId.
         o["commands"] = bj::array();
         o["intent"] = "undo";
       }),
       "video_timeline_transaction_revert_missing"},
      {with([](bj::object& o) {
         // Replacing the timeline is considered only as the sole command; next to another one it
         // is just an unsupported type.
         o["commands"] = bj::array{bj::object{{"type", "replace-timeline"}},
                                   bj::object{{"type", "move-clip"}}};
       }),
       "video_timeline_command_unsupported"},
      {with([](bj::object& o) {
         // As the sole command it is taken for an initialization, which is refused because a
         // document is already stored.
         o["commands"] = bj::array{bj::object{{"type", "replace-timeline"}}};
       }),
       "video_timeline_initialization_unauthorized"},
      {with([](bj::object& o) { o["commands"] = bj::array{bj::object{{"type", "Move-Clip"}}}; }),
       "video_timeline_command_unsupported"},
      {with([](bj::object& o) { o.erase("committedRevision"); }),
       "video_timeline_transaction_revision_missing"},
      {with([](bj::object& o) {
         // A JSON double does not equal the integer 2 in the document, even though the numbers
         // agree.
         o["committedRevision"].as_object()["sequence"] = 2.0;
       }),
       "video_timeline_transaction_revision_mismatch"},
  };
  for (const auto& c : cases) {
    auto checked = validate_timeline_transaction(c.tx, "vp", now, d2);
    ASSERT_FALSE(checked) << c.code;
    EXPECT_EQ(checked.error().text(), c.code);
  }
  // The project id argument is trimmed before it is compared.
  EXPECT_TRUE(validate_timeline_transaction(good, " vp ", now, d2));
  // The reverted id may carry outer spaces. No "tx-1" was ever stored here, so only the form of
  // the id is checked.
  bj::value undo = with([](bj::object& o) {
    o["commands"] = bj::array();
    o["intent"] = "undo";
    o["revertsTransactionId"] = " tx-1 ";
  });
  EXPECT_TRUE(validate_timeline_transaction(undo, "vp", now, d2));
  // The transaction itself is good; the code is about the committed document, which has no
  // revision.
  EXPECT_EQ(validate_timeline_transaction(good, "vp", now, bj::object{{"a", 1}}).error().text(),
            "video_project_revision_missing");
}

TEST(TimelineTransactionIdTest, TrimmedToAtMost200AllowedCharacters) {
  // 196 letters and four punctuation marks make exactly 200, the longest id allowed.
  const std::string longest = std::string(196, 'a') + "-.:_";
  // The ideographic space and the tab are trimmed before the length is measured; otherwise this id
  // would be too long.
  auto id = validate_timeline_transaction_id("\u3000 " + longest + "\t");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, longest);
  // The id becomes a file name, so a slash has to be refused; the last sample shows that letters
  // outside ASCII are refused too.
  for (const std::string& bad : {longest + "b", std::string(" "), std::string("tx 1"),
                                std::string("tx/1"), std::string("t\u00e9")}) {
    auto refused = validate_timeline_transaction_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "video_timeline_transaction_id_invalid");
  }
}

TEST_F(TimelineCommitTest, InitializationNeedsTheProductionWorkflowOnANewProject) {
  const bj::value d1 = make_document("vp", 1);
  // No base document: nothing is stored yet, so the transaction must not name a base revision or
  // hash.
  bj::value init = make_transaction("vp", "init", std::nullopt, d1, "replace-timeline",
                                    "assembly_apply");
  auto& o = init.as_object();
  o["risk"] = "structural";
  // The runId here must equal the command's sourceRunId below.
  o["actor"] = bj::object{{"kind", "workflow"}, {"id", "video.production.run"}, {"runId", "run-1"}};
  o["commands"] = bj::array{bj::object{{"type", "replace-timeline"},
                                       {"source", "video-production-director"},
                                       {"sourceRunId", "run-1"},
                                       {"timelineContentHash", "abc"}}};
  // The state from before any commit, used by all the edits below; validation writes nothing, so
  // it stays accurate until the commit.
  const CurrentVideoProject none = current();
  EXPECT_TRUE(validate_timeline_transaction(init, "vp", none, d1));
  auto edit = [&](auto change) {
    bj::value v = init;
    change(v.as_object());
    return validate_timeline_transaction(v, "vp", none, d1);
  };
  EXPECT_EQ(edit([](bj::object& t) { t["risk"] = "minor"; }).error().text(),
            "video_timeline_initialization_unauthorized");
  EXPECT_EQ(edit([](bj::object& t) { t["actor"].as_object()["id"] = "someone"; }).error().text(),
            "video_timeline_initialization_unauthorized");
  // A wrong risk or actor is unauthorized; a run id that does not match, or a blank hash, is
  // instead an invalid initialization.
  EXPECT_EQ(edit([](bj::object& t) {
              t["commands"].as_array()[0].as_object()["sourceRunId"] = "run-2";
            }).error().text(),
            "video_timeline_initialization_invalid");
  EXPECT_EQ(edit([](bj::object& t) {
              t["commands"].as_array()[0].as_object()["timelineContentHash"] = " ";
            }).error().text(),
            "video_timeline_initialization_invalid");
  ASSERT_TRUE(commit(d1, init));
  // Once a document exists the same initialization is refused.
  bj::value again = init;
  again.as_object()["id"] = "init-2";
  // The base now matches the stored revision, so the conflict checks pass and the refusal comes
  // from the document's existence. The outdated committedRevision is not reached.
  again.as_object()["baseRevisionId"] = "rev-1";
  again.as_object()["baseContentHash"] = hash_of(d1);
  EXPECT_EQ(validate_timeline_transaction(again, "vp", current(), make_document("vp", 2))
                .error()
                .text(),
            "video_timeline_initialization_unauthorized");
}

TEST_F(TimelineCommitTest, CommitsFollowTheRevisionChainAndExpectedRevision) {
  const bj::value d1 = make_document("vp", 1), d2 = make_document("vp", 2),
                  d3 = make_document("vp", 3);
  // The first commit's transaction must not name a base.
  bj::value first_with_base = make_transaction("vp", "tx-1", d1, d1);
  EXPECT_EQ(commit(d1, first_with_base).error().text(),
            "video_timeline_transaction_revision_conflict");
  // The id is trimmed for the file name, so the file is tx-1.json.
  ASSERT_TRUE(commit(d1, make_transaction("vp", " tx-1 ", std::nullopt, d1)));
  EXPECT_TRUE(fs::exists(folder() / "transactions" / "tx-1.json"));

  // With revision 1 stored, d3 skips a step, the second document has no revision at all, and d2
  // fits the chain but fails on the expected id or hash.
  const struct {
    bj::value doc;
    std::optional<std::string> expected;
    std::optional<std::string> expected_hash;
    std::string code;
  } refusals[] = {
      {d3, std::nullopt, std::nullopt, "video_project_revision_conflict"},
      {make_document("vp", 0), std::nullopt, std::nullopt, "video_project_revision_required"},
      {d2, "rev-9", std::nullopt, "video_project_revision_conflict"},
      {d2, std::nullopt, std::string(64, '0'), "video_project_content_hash_conflict"},
  };
  for (const auto& r : refusals) {
    // The document without a revision cannot be described by a transaction, so d2 stands in. The
    // chain check fails before the transaction is looked at.
    const bj::value& described = r.doc.as_object().contains("revision") ? r.doc : d2;
    auto refused =
        commit(r.doc, make_transaction("vp", "tx-x", d1, described), r.expected, r.expected_hash);
    ASSERT_FALSE(refused) << r.code;
    EXPECT_EQ(refused.error().text(), r.code);
  }
  // The preconditions run before any file is written, so a refused transaction leaves none behind.
  EXPECT_FALSE(fs::exists(folder() / "transactions" / "tx-x.json"));
  EXPECT_EQ(*current().document, d1);

  // Blank expectations are ignored.
  auto second = commit(d2, make_transaction("vp", "tx-2", d1, d2), "  ", " ");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->revision.revision_id, "rev-2");
  EXPECT_EQ(*current().document, d2);

  // A transaction id that exists already: refused, both files as they were.
  const std::string stored_tx = nuvra::testing::read_file(folder() / "transactions" / "tx-2.json");
  // d3 follows d2 and both expectations hold, so the reused id is the only reason left to refuse.
  auto repeat = commit(d3, make_transaction("vp", "tx-2", d2, d3), "rev-2", hash_of(d2));
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().text(), "video_timeline_transaction_exists");
  EXPECT_EQ(nuvra::testing::read_file(folder() / "transactions" / "tx-2.json"), stored_tx);
  EXPECT_EQ(*current().document, d2);
  // No lock left behind by any refusal.
  EXPECT_FALSE(fs::exists(folder() / kVideoProjectLockName));
}

TEST_F(TimelineCommitTest, RefusesAnotherProductProjectAndABrokenDocumentBeforeLocking) {
  auto other = commit_video_project_document(
      workspace(), {" p2 ", "vp", make_document("vp", 1), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(other.error().text(), "video_project_project_mismatch");
  bj::value bad = make_document("vp", 1);
  // Added after the content hash was computed, so the hash in the document no longer matches its
  // content.
  bad.as_object()["extra"] = 1;
  EXPECT_EQ(commit(bad, std::nullopt).error().text(), "video_project_content_hash_invalid");
  // Neither refusal got as far as creating the project's folder.
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_store
