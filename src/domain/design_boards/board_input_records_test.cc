// The board records read at the invoke boundary: commits with their patches and the snapshot
// reference. Every one refuses a key it does not have.
#include <limits>

#include <gtest/gtest.h>

#include "domain/design_boards/board_commit.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/board_library.h"
#include "domain/design_boards/board_patch.h"
#include "testing/record_cases.h"

namespace nuvra::domain::design_boards {
namespace {

using testing::expect_record_cases;

// Each row pairs a JSON text with the expected message, where "" means it reads. The record may be
// an object or an array in field order. Only projectId is required in the object form, yet the
// array must reach expectedRevision: three elements pass and two do not.
TEST(BoardInputRecords, CommitInputDefaultsAndRefusals) {
  // Reading checks type and range, not meaning: revision -3 is accepted, while 3.0 is refused for
  // its fraction part even though it is whole, and 9223372036854775808 is one past the signed
  // 64-bit maximum.
  expect_record_cases<DesignBoardCommitInput>({
      {R"({"projectId":"p"})", ""},
      {R"({"projectId":"p","boardId":null,"expectedRevision":-3,"document":{"nodes":[]}})", ""},
      {R"({"projectId":"p","patch":null})", ""},
      {R"(["b","p",3])", ""},
      {R"(["b","p",null,{"nodes":[]}])", ""},
      {R"({"boardId":"b"})", "missing field `projectId`"},
      {R"({"projectId":"p","expectedRevision":3.0})",
       "invalid type: floating point `3.0`, expected i64"},
      {R"({"projectId":"p","expectedRevision":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"projectId":"p","title":"x"})",
       "unknown field `title`, expected one of `boardId`, `projectId`, `expectedRevision`, "
       "`document`, `patch`"},
      {R"(["b","p"])", "invalid length 2, expected struct DesignBoardCommitInput with 5 elements"},
      {R"(["b","p",1,null,null,7])", "invalid length 6, expected fewer elements in array",
       "trailing characters"},
  });
  // ASSERT stops the test on a failed read, since the lines below dereference the result.
  auto only = from_json_text<DesignBoardCommitInput>(R"({"projectId":"p"})");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->board_id || only->expected_revision || only->patch);
  // Either an unset document or a JSON null is accepted here, so callers have to treat both as no
  // document.
  EXPECT_TRUE(!only->document || only->document->is_null());
}

TEST(BoardInputRecords, PatchesItemListsAndSchemaUpgrades) {
  // Holds the two required fields without the outer braces, so each row can wrap them and append
  // its own optional fields. The upsert list mixes an object with the number 3 to show that items
  // are not checked at this stage.
  const std::string items = R"("nodes":{"upsert":[{"any":[1]},3],"remove":["n1"]},)"
                            R"("edges":{"upsert":[],"remove":[]})";
  // The array form needs all six elements, with null for the optional ones. Three elements fail
  // even when the nodes and edges are present, unlike the commit input, which may leave off its
  // tail. The nested schemaUpgrade can be an array as well, and then needs all three of its own.
  expect_record_cases<DesignBoardPatch>({
      {"{" + items + "}", ""},
      {"{" + items + R"(,"viewport":null,"groups":[{"id":"g"}],"annotations":null})", ""},
      {"{" + items + R"(,"schemaUpgrade":{"from":1,"to":2,"migration":"m"}})", ""},
      {R"([null,{"upsert":[],"remove":[]},{"upsert":[],"remove":[]},null,null,null])", ""},
      {R"({"nodes":{"upsert":[],"remove":[]}})", "missing field `edges`"},
      {R"([null,{"upsert":[],"remove":[]},{"upsert":[],"remove":[]}])",
       "invalid length 3, expected struct DesignBoardPatch with 6 elements"},
      {"{" + items + R"(,"schemaUpgrade":[1,2]})",
       "invalid length 2, expected struct DesignBoardSchemaUpgrade with 3 elements"},
      {"{" + items + R"(,"extra":1})",
       "unknown field `extra`, expected one of `schemaUpgrade`, `nodes`, `edges`, `viewport`, "
       "`groups`, `annotations`"},
  });
  // An explicit null leaves the viewport unset, so code after the read cannot tell that null was
  // written.
  auto no_view = from_json_text<DesignBoardPatch>("{" + items + R"(,"viewport":null})");
  ASSERT_TRUE(no_view);
  EXPECT_FALSE(no_view->viewport);
  // Upsert keeps any JSON value, null included, but remove takes strings only. An empty list must
  // be written out: null in place of upsert and a missing remove are both refused.
  expect_record_cases<BoardItemsPatch>({
      {R"({"upsert":[{"a":{"b":null}},null,"x"],"remove":[]})", ""},
      {R"({"upsert":[],"remove":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"upsert":[]})", "missing field `remove`"},
      {R"({"upsert":null,"remove":[]})", "invalid type: null, expected a sequence"},
  });
}

// The version is unsigned, so -1 fails on range. The two-character sha256 reads without error, so
// the digest's length is not checked here.
TEST(BoardInputRecords, SnapshotReferenceReadsStrictlyAndWritesInOrder) {
  expect_record_cases<BoardContextSnapshotRef>({
      {R"({"schemaVersion":1,"boardId":"b","generationNodeId":"g","submissionId":"s",)"
       R"("sha256":"ab"})",
       ""},
      {R"([1,"b","g","s","ab"])", ""},
      {R"({"schemaVersion":-1,"boardId":"b","generationNodeId":"g","submissionId":"s",)"
       R"("sha256":"ab"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":1,"boardId":"b","generationNodeId":"g","submissionId":"s",)"
       R"("sha256":"ab","projectId":"p"})",
       "unknown field `projectId`, expected one of `schemaVersion`, `boardId`, "
       "`generationNodeId`, `submissionId`, `sha256`"},
      {R"({"schemaVersion":1,"boardId":"b","generationNodeId":"g","submissionId":"s"})",
       "missing field `sha256`"},
  });
  // Compares the exact text, so reordering the written fields breaks this test even if the JSON
  // means the same.
  EXPECT_EQ(to_json_text(BoardContextSnapshotRef{1, "b", "g", "s", "ab"}),
            R"({"schemaVersion":1,"boardId":"b","generationNodeId":"g","submissionId":"s",)"
            R"("sha256":"ab"})");
}

TEST(BoardInputRecords, BoardListEntriesWriteEveryKeyButAnAbsentPreview) {
  // Values are given by position, so a field added to or moved in the struct shifts the ones after
  // it. The five unset values are written as null, while the empty preview list at the end drops
  // its key altogether.
  DesignBoardSummary bare{"b1",
                          "p1",
                          "Plan",
                          "2026-01-02T03:04:05Z",
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          "idle",
                          {}};
  EXPECT_EQ(to_json_text(bare),
            R"({"id":"b1","projectId":"p1","title":"Plan","updatedAt":"2026-01-02T03:04:05Z",)"
            R"("archivedAt":null,"coverPath":null,"coverKind":null,"fallbackCoverPath":null,)"
            R"("coverPosterPath":null,"status":"idle"})");
  // The fallback cover stays unset on purpose, so one null is still expected among the filled
  // fields.
  DesignBoardSummary full = bare;
  full.archived_at = "2026-02-01T00:00:00Z";
  full.cover_path = "/c.mp4";
  full.cover_kind = "video";
  full.cover_poster_path = "/c.jpg";
  // Inside a preview item, unset fields are left out rather than written as null, the reverse of
  // the outer record. Whole numbers gain a fraction, so -2 becomes -2.0, and infinity, which JSON
  // cannot express, becomes null.
  full.work_preview = {{"shot", "Opening", 1.5, -2, 320, std::nullopt, "#fff"},
                       {"note", "", 0, std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(to_json_text(full),
            R"({"id":"b1","projectId":"p1","title":"Plan","updatedAt":"2026-01-02T03:04:05Z",)"
            R"("archivedAt":"2026-02-01T00:00:00Z","coverPath":"/c.mp4","coverKind":"video",)"
            R"("fallbackCoverPath":null,"coverPosterPath":"/c.jpg","status":"idle",)"
            R"("workPreview":[{"kind":"shot","label":"Opening","x":1.5,"y":-2.0,"width":320.0,)"
            R"("color":"#fff"},{"kind":"note","label":"","x":0.0,"y":null}]})");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
