// Commits and restores in one process: revision checks, patches, the replayed previs output,
// the history cut to twenty, the seeded board without a timestamp and the size limit.
#include "domain/design_boards/board_commit.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// Runs commits and restores against a project database and checks both what comes back and what is
// stored. Each test starts from board "b", created at revision 0. The helpers build nodes and
// patches, commit_patch sends them to commit_design_board, and the tests then look at the returned
// record, the error text, the stored row or the archived revisions. A commit must name the current
// revision, so tests that commit several times depend on the order of their calls.
class BoardCommitTest : public BoardProjectTest {
 protected:
  void SetUp() override {
    BoardProjectTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // board would be created on a half-built fixture.
    if (HasFatalFailure()) return;
    auto made = get_or_create_design_board(project_, board_seed("b"));
    ASSERT_TRUE(made) << made.error().text();
  }
  // The id also goes into the label, so briefs with different ids differ in content too. The
  // context names the fixture's own project.
  bj::object brief(std::string id) const {
    return bj::object{
        {"id", id},
        {"type", "brief"},
        {"position", bj::object{{"x", 1}, {"y", 2}}},
        {"data", bj::object{{"label", "Brief " + id},
                            {"context",
                             bj::object{{"schemaVersion", 1},
                                        {"revision", 1},
                                        {"projectId", project_},
                                        {"goal", "Goal"},
                                        {"request", bj::object{{"capabilityId", "image.generate"},
                                                               {"prompt", "A still"}}}}}}}};
  }
  // The operation id is spliced from a prefix and 64 copies of 'a' between two raw strings, and
  // the whole is then parsed as one object.
  static bj::value previs_source() {
    return bj::parse(
        R"({"targetNodeId":"n1","contextKey":"{}","capture":{"kind":"inspection","times":[0]},"operationId":"previs-output-)" +
        std::string(64, 'a') + R"(",
      "scene":{"version":3,"revision":1,"aspectRatio":"16:9",
      "actors":[{"id":"hero","name":"Hero","visible":true,"locked":false,
        "transform":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},
        "modelId":"builtin:proxy-person","profileVersion":1,"modelDigest":"proxy-person-v1",
        "poseId":"standing","boneOverrides":{}}],
      "props":[],"groups":[],
      "cameras":[{"id":"cam","name":"Camera","position":[0,1.6,6],"target":[0,1,0],"fov":40}],
      "activeCameraId":"cam",
      "timeline":{"fps":24,"durationFrames":48,"tracks":[],"cameraCuts":[]}}})");
  }
  // Fills only the node part of a patch; patch({}) therefore changes no node and serves where the
  // revision or input check should answer first.
  DesignBoardPatch patch(std::vector<bj::value> upsert, std::vector<std::string> remove = {}) {
    DesignBoardPatch p;
    p.nodes.upsert = std::move(upsert);
    p.nodes.remove = std::move(remove);
    return p;
  }
  // Leaves document, document_text and patch_text empty. The expected revision is optional so that
  // a test can also leave it out.
  Result<DesignBoardRecord> commit_patch(std::optional<std::int64_t> expected, DesignBoardPatch p) {
    return commit_design_board(DesignBoardCommitInput{"b", project_, expected, std::nullopt, p});
  }
  // Turns success into "ok", so one EXPECT_EQ covers both outcomes and prints the unexpected error
  // when it fails.
  std::string error_of(const Result<DesignBoardRecord>& r) {
    return r ? std::string("ok") : r.error().text();
  }
  // Counts replaced revisions only; the current one lives in the board's row. The reset ends the
  // SELECT, which has returned its row but not run to its end and would otherwise keep its read
  // open on this connection.
  std::int64_t history_count() {
    auto s = db_.prepare("SELECT COUNT(*) FROM design_board_revisions WHERE board_id='b'");
    EXPECT_TRUE(s && s->step());
    const auto n = s->column_int64(0);
    EXPECT_TRUE(s->reset());
    return n;
  }
};

TEST_F(BoardCommitTest, ChecksTheRevisionAndTheInputBeforeWriting) {
  // A missing expected revision is answered like a wrong one, and the message tells the caller the
  // current number.
  EXPECT_EQ(error_of(commit_patch(std::nullopt, patch({}))),
            "design_board_revision_conflict: current_revision=0");
  EXPECT_EQ(error_of(commit_patch(3, patch({}))),
            "design_board_revision_conflict: current_revision=0");
  // With neither a document nor a patch there is nothing to commit, and this is the text given for
  // it.
  EXPECT_EQ(error_of(commit_design_board({"b", project_, 0, std::nullopt, std::nullopt})),
            "Board schema changes require an explicit migration patch");
  EXPECT_EQ(error_of(commit_design_board({"b", project_, 0, board_seed("b"), patch({})})),
            "Use document or patch, not both");
  EXPECT_EQ(error_of(commit_design_board({"b", project_, 0, board_seed("other"), std::nullopt})),
            "Design Board id cannot change");
  EXPECT_EQ(error_of(commit_design_board({"missing", project_, 0, std::nullopt, patch({})})),
            "Design Board not found");
  // None of the refusals above may have archived revision 0 of the board.
  EXPECT_EQ(history_count(), 0);
}

TEST_F(BoardCommitTest, APatchReplacesInPlaceAppendsAndDropsOrphanAnnotations) {
  bj::value doc = board_seed("b");
  doc.as_object()["nodes"].as_array().push_back(brief("n2"));
  doc.as_object()["annotations"] =
      bj::array{bj::object{{"id", "a1"},
                           {"targetId", "n2"},
                           {"text", "note"},
                           {"offset", bj::object{{"x", 0}, {"y", 0}}}}};
  // No board id is passed here: the commit finds its board through the id inside the document.
  auto first = commit_design_board({std::nullopt, project_, 0, doc, std::nullopt});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->revision, 1u);
  bj::object replaced = brief("n1");
  replaced["data"].as_object()["label"] = "Changed";
  // Revision 1 holds n1 and n2. Replacing n1, adding n3 and removing n2 leaves two nodes, with n1
  // still first and n3 at the end.
  auto second = commit_patch(1, patch({replaced, brief("n3")}, {"n2"}));
  ASSERT_TRUE(second) << second.error().text();
  const auto& nodes = second->document.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].at("data").at("label"), "Changed");
  EXPECT_EQ(nodes[1].at("id"), "n3");
  // The note a1 was attached to n2, so it goes when that node is removed, though the patch never
  // mentions it.
  EXPECT_TRUE(second->document.at("annotations").as_array().empty());
  const Row row = stored_row("b");
  EXPECT_EQ(row.sha256, sha256_hex_of_bytes(row.json));
  // Two commits replaced revisions 0 and 1, one archive row each.
  EXPECT_EQ(history_count(), 2);
}

TEST_F(BoardCommitTest, TheSamePrevisOutputPatchTwiceReturnsTheCurrentRecord) {
  bj::object ref{{"id", "r1"},
                 {"type", "reference"},
                 {"position", bj::object{{"x", 0}, {"y", 0}}},
                 {"data", bj::object{{"label", "Still"},
                                     {"path", "C:\\x.png"},
                                     {"kind", "image"},
                                     {"previsSource", previs_source()}}}};
  const DesignBoardPatch p = patch({ref});
  auto first = commit_patch(0, p);
  ASSERT_TRUE(first) << first.error().text();
  // Expects revision 0 while the board is at 1. Applying the patch to archived revision 0 gives
  // the current document again, so the call returns that record instead of a conflict.
  auto again = commit_patch(0, p);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(again->document, first->document);
  // The replay writes nothing: the single row is revision 0, archived by the first commit.
  EXPECT_EQ(history_count(), 1);
  // Any other patch late by one revision is a conflict.
  EXPECT_EQ(error_of(commit_patch(0, patch({brief("n9")}))),
            "design_board_revision_conflict: current_revision=1");
}

TEST_F(BoardCommitTest, KeepsTwentyRevisionsAndRestoresThem) {
  // Each pass expects the revision the previous one produced, so the board ends at 22. Revisions 0
  // to 21 were replaced, and the cut to the twenty highest leaves 2 to 21.
  for (std::int64_t r = 0; r < 22; ++r) {
    auto c = commit_patch(r, patch({brief("n" + std::to_string(r + 10))}));
    ASSERT_TRUE(c) << r << ": " << c.error().text();
  }
  EXPECT_EQ(history_count(), 20);
  const bj::value id("b");
  // Revision 1 is the highest one already cut, just below the oldest kept.
  EXPECT_EQ(error_of(restore_design_board_revision(project_, id, 1, 22)),
            "Board revision no longer available");
  // The target must be older than the current revision; 22 is the current one itself.
  EXPECT_EQ(error_of(restore_design_board_revision(project_, id, 22, 22)),
            "Invalid Board restore revision");
  EXPECT_EQ(error_of(restore_design_board_revision(project_, id, -1, 22)),
            "Invalid Board restore revision");
  // Revision 2 is still archived, so only the outdated expected revision causes this refusal.
  EXPECT_EQ(error_of(restore_design_board_revision(project_, id, 2, 21)),
            "design_board_revision_conflict: current_revision=22");
  // A restore moves forward: the content of revision 2 becomes revision 23, in the record and in
  // the document's own field.
  auto restored = restore_design_board_revision(project_, id, 2, 22);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->revision, 23u);
  // Revision 2 held the seed's node plus n10 and n11 from the first two passes.
  EXPECT_EQ(restored->document.at("nodes").as_array().size(), 3u);
  EXPECT_EQ(restored->document.at("revision"), 23);
  // Archiving 22 pushes out revision 2, so 3 to 22 remain.
  EXPECT_EQ(history_count(), 20);
  // The revision current before the restore is saved, and a tampered one is refused.
  ASSERT_TRUE(db_.exec("UPDATE design_board_revisions SET document_sha256='x' WHERE revision=5"));
  EXPECT_EQ(error_of(restore_design_board_revision(project_, id, 5, 23)),
            "Board revision integrity mismatch");
  // The expected revision is still 23, because the refused restore before it changed nothing.
  ASSERT_TRUE(restore_design_board_revision(project_, id, 22, 23));
}

TEST_F(BoardCommitTest, ASeededBoardWithoutATimestampCanBeCommitted) {
  // The seed stored by get-or-create carries no "updatedAt": its row's time dates it.
  ASSERT_FALSE(bj::parse(stored_row("b").json).as_object().contains("updatedAt"));
  // Read before the commit, which updates this row.
  const std::string row_time = stored_row("b").updated_at;
  ASSERT_TRUE(commit_patch(0, patch({brief("n2")})));
  auto s = db_.prepare("SELECT created_at FROM design_board_revisions WHERE revision=0");
  ASSERT_TRUE(s && s->step());
  EXPECT_EQ(s->column_text(0), row_time);
}

TEST_F(BoardCommitTest, StoresTheCanonicalTextAndItsDigest) {
  bj::value doc = board_seed("b");
  // The keys are given out of order and must be stored sorted. The values pin the number and
  // string forms: 1.0 keeps its fraction, 1e-7 stays in exponent form, the accented letter stays
  // as UTF-8, and the quote is escaped while the slash is not.
  doc.as_object()["zeta"] = bj::object{{"b", 1.0}, {"a", 1e-7}, {"c", "\xc3\xa9\"/"}};
  auto r = commit_design_board({"b", project_, 0, doc, std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  const Row row = stored_row("b");
  EXPECT_NE(row.json.find("\"zeta\":{\"a\":1e-7,\"b\":1.0,\"c\":\"\xc3\xa9\\\"/\"}"),
            std::string::npos)
      << row.json;
  EXPECT_EQ(row.sha256, sha256_hex_of_bytes(row.json));
  EXPECT_TRUE(row.json.starts_with(R"({"edges":[],"id":"b",)")) << row.json;
}

TEST_F(BoardCommitTest, AReadOnlyInstallationRefusesCommitsAndRestores) {
  set_read_only(true);
  // The text of the refusal is not compared; it matters only that the commit fails and, as the
  // count below shows, archives nothing.
  EXPECT_NE(error_of(commit_patch(0, patch({brief("n2")}))), "ok");
  EXPECT_NE(error_of(restore_design_board_revision(project_, bj::value("b"), 0, 1)), "ok");
  set_read_only(false);
  EXPECT_EQ(history_count(), 0);
}

}  // namespace
}  // namespace nuvra::domain::design_boards
