// The board store on a fresh app.db with the default project: the id rules, the canonical
// text and its limit, get-or-create, the insert race and the history listing.
#include "domain/design_boards/board_store.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_library.h"
#include "domain/design_boards/board_test_fixture.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The limit counts the bytes left after trimming: 256 letters wrapped in three spaces pass and
// come back bare, while 257 letters or nothing but blanks are refused with one and the same text.
TEST(DesignBoardIds, ProjectIdsAreTrimmedAndBounded) {
  const struct {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {std::string(256, 'p'), std::string(256, 'p')},
      {"  " + std::string(256, 'p') + " ", std::string(256, 'p')},
      {std::string(257, 'p'), std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check_design_board_project(c.input);
    if (c.expected) {
      ASSERT_TRUE(got) << c.input.size();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << c.input.size();
      EXPECT_EQ(got.error().text(), "Invalid Design Board project");
    }
  }
}

// The padded id comes back trimmed. The id with \xc3\xa4 fails because those two bytes lie outside
// the alphabet, and the number 12 because only a JSON string can be an id.
TEST(DesignBoardIds, BoardIdsKeepToTheirAlphabetAndLength) {
  const struct {
    bj::value input;
    std::optional<std::string> expected;
  } cases[] = {
      {bj::value(std::string(128, 'b')), std::string(128, 'b')},
      {bj::value(std::string(129, 'b')), std::nullopt},
      {bj::value(" board-1:a.b_c  "), "board-1:a.b_c"},
      {bj::value("a/b"), std::nullopt},
      {bj::value("b\xc3\xa4r"), std::nullopt},
      {bj::value(""), std::nullopt},
      {bj::value(12), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check_design_board_id(c.input);
    if (c.expected) {
      ASSERT_TRUE(got) << bj::serialize(c.input);
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << bj::serialize(c.input);
      EXPECT_EQ(got.error().text(), "Invalid Design Board id");
    }
  }
}

// Documents the board checks would refuse still get a status: the summary of a stored board
// must never fail on what it reads.
TEST(DesignBoardStatus, ReadsOnlyTheJobMarksOfWellFormedNodes) {
  // A pending mark wins over a failed one even when it sits in a later node, and a failed one wins
  // over idle. The singular field counts when it is any text, even an empty one; the plural field
  // counts only as a non-empty array, so [] gives nothing while [0] does.
  const struct {
    const char* document;
    const char* status;
  } cases[] = {
      {R"(null)", "idle"},
      {R"([{"data":{"pendingJobId":"j"}}])", "idle"},
      {R"({})", "idle"},
      {R"({"nodes":{"data":{"pendingJobId":"j"}}})", "idle"},
      {R"({"nodes":[]})", "idle"},
      {R"({"nodes":[{"data":{"pendingJobId":""}}]})", "pending"},
      {R"({"nodes":[{"data":{"pendingJobId":7}}]})", "idle"},
      {R"({"nodes":[{"data":{"pendingJobIds":"j"}}]})", "idle"},
      {R"({"nodes":[{"data":{"pendingJobIds":[]}},{"data":{"failedJobId":""}}]})", "failed"},
      {R"({"nodes":[1,{"data":null},{"data":{"failedJobIds":[0]}}]})", "failed"},
      {R"({"nodes":[{"data":{"failedJobId":"f"}},{"data":{"pendingJobIds":["p"]}}]})", "pending"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board_document_status(bj::parse(c.document)), c.status) << c.document;
  }
}

TEST(DesignBoardText, KeysInByteOrderAndTheLimitInclusive) {
  // Nested objects are sorted too, and by byte value: "B" (0x42) comes before "z" (0x7a). The
  // array keeps its order, since there the order is part of the content.
  const bj::value doc = bj::parse(R"({"b":1,"a":{"z":[1,2],"B":"x"},"revision":0})");
  auto text = encode_design_board_document(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":{"B":"x","z":[1,2]},"b":1,"revision":0})");
  // The digest is taken over the canonical text, so two documents that differ only in key order
  // share one digest.
  EXPECT_EQ(design_board_document_digest(doc), sha256_hex_of_bytes(*text));

  // {"p":"…"} is 8 bytes around the padding.
  bj::value exact{{"p", std::string(kDesignBoardTextLimit - 8, 'x')}};
  auto at_limit = encode_design_board_document(exact);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kDesignBoardTextLimit);
  // One byte more makes 16777217, the first size that is refused.
  exact.as_object()["p"].as_string().push_back('x');
  auto over = encode_design_board_document(exact);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Design Board is too large");
}

class DesignBoardStoreTest : public BoardProjectTest {};

TEST_F(DesignBoardStoreTest, CreatesFromTheSeedOnceAndThenReturnsTheBoard) {
  bj::value seed = board_seed("board-1");
  // Neither value survives the create: the board starts at revision 0 in the record and in its
  // document, and the padded id is trimmed before it becomes the key.
  seed.as_object()["revision"] = 7;
  seed.as_object()["id"] = "  board-1 ";
  auto created = get_or_create_design_board(project_, seed);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->id, "board-1");
  EXPECT_EQ(created->revision, 0u);
  EXPECT_FALSE(created->projection_stale);
  EXPECT_EQ(created->document.at("revision"), 0);

  // The stored digest must match the stored text byte for byte, so that a reader can check the row
  // without encoding the document again. Both timestamps of a new row are equal.
  auto row = stored_row("board-1");
  EXPECT_EQ(row.created_at, row.updated_at);
  EXPECT_EQ(row.sha256, sha256_hex_of_bytes(row.json));
  EXPECT_NE(row.json.find("\"revision\":0"), std::string::npos);
  EXPECT_NE(row.created_at.find("+00:00"), std::string::npos);
  EXPECT_TRUE(fs::exists(design_board_projection_path(project_dir_, "board-1")));

  // A later seed is ignored: the board that is there comes back.
  auto again = get_or_create_design_board(project_, board_seed("board-2"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, "board-1");
  EXPECT_EQ(count_boards(), 1);
}

TEST_F(DesignBoardStoreTest, RefusesWhatCannotBecomeABoard) {
  // Each row breaks one thing in an otherwise valid seed, so the expected text shows which check
  // answers. An absent seed and a JSON null count alike, and a fractional schema version gets the
  // same answer as an unknown whole one.
  const struct {
    std::optional<bj::value> seed;
    std::string error;
  } cases[] = {
      {std::nullopt, "Design Board needs a seed"},
      {bj::value(nullptr), "Design Board needs a seed"},
      {bj::value("text"), "Invalid Design Board document"},
      {with(board_seed("b"), "schemaVersion", 1.5), "Unsupported Design Board schema"},
      {with(board_seed("b"), "schemaVersion", 9), "Unsupported Design Board schema"},
      {with(board_seed("b"), "id", "a/b"), "Invalid Design Board id"},
      {with(board_seed("b"), "projectId", "other"), "Design Board project does not match"},
  };
  for (const auto& c : cases) {
    auto got = get_or_create_design_board(project_, c.seed);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A refusal must come before the insert or undo it: after all the cases the table is still
  // empty.
  EXPECT_EQ(count_boards(), 0);
  auto missing = get_or_create_design_board("no-such-project", board_seed("b"));
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because the rest of the text is passed on from the project
  // lookup.
  EXPECT_EQ(missing.error().text().rfind("Failed to read project: ", 0), 0u)
      << missing.error().text();
}

TEST_F(DesignBoardStoreTest, ReadOnlyRefusesTheCreateButStillReads) {
  set_read_only(true);
  auto refused = get_or_create_design_board(project_, board_seed("b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), std::string(storage::kReadOnlyRefusal) + "design_board.create");
  set_read_only(false);
  ASSERT_TRUE(get_or_create_design_board(project_, board_seed("b")));
  set_read_only(true);
  // With a board in place no seed is needed and nothing is created, so the same call that was
  // refused above now passes in read-only mode.
  auto read = get_or_create_design_board(project_, std::nullopt);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->id, "b");
}

TEST_F(DesignBoardStoreTest, NewestActiveBoardWinsAndTiesGoToTheSmallerId) {
  insert_row("b-old", "2025-01-01T00:00:00+00:00");
  insert_row("b-z", "2025-02-01T00:00:00+00:00");
  insert_row("b-a", "2025-02-01T00:00:00+00:00");
  // b-z and b-a share the latest updated_at, so the id decides and b-a sorts first; b-old loses on
  // time alone.
  auto got = get_or_create_design_board(project_, std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, "b-a");

  // Any value in archived_at takes a board out of the running, even one that is no date. With all
  // three archived the project counts as having no board, hence the demand for a seed.
  ASSERT_TRUE(db_.exec("UPDATE design_boards SET archived_at='x'"));
  auto none = get_or_create_design_board(project_, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Design Board needs a seed");
}

TEST_F(DesignBoardStoreTest, AnInsertThatFindsABoardInsideItsTransactionReturnsIt) {
  // This row plays the board that another caller added after get-or-create had looked and found
  // nothing. Calling the insert directly enters at that point, without needing two real callers.
  insert_row("first", "2025-01-01T00:00:00+00:00");
  DesignBoardProject project{project_, project_dir_};
  auto second = insert_design_board(db_, project, board_seed("second"), "Untitled board",
                                    ExistingBoard::kReturnNewest);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->id, "first");
  EXPECT_EQ(count_boards(), 1);
  // The library's create inserts regardless.
  ASSERT_TRUE(insert_design_board(db_, project, board_seed("third"), "Mine"));
  EXPECT_EQ(count_boards(), 2);
}

TEST_F(DesignBoardStoreTest, AProjectionThatCannotBeWrittenMarksTheRecordStale) {
  fs::create_directories(project_dir_ / "Design");
  // A plain file stands where the projection needs a directory, so nothing can be written beneath
  // it.
  std::ofstream(project_dir_ / "Design" / "Boards") << "a file in the way";
  auto got = get_or_create_design_board(project_, board_seed("b"));
  ASSERT_TRUE(got) << got.error().text();
  // A failed projection does not undo the create: the call succeeds, the row stays, and the flag
  // is how the caller learns of it.
  EXPECT_TRUE(got->projection_stale);
  EXPECT_EQ(count_boards(), 1);
}

TEST_F(DesignBoardStoreTest, ListsTheNewestTwentySavedRevisions) {
  ASSERT_TRUE(get_or_create_design_board(project_, board_seed("b")));
  // A new board has no saved revisions yet, which is an empty list and not an error.
  auto empty = list_design_board_revisions(project_, bj::value("b"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  // 25 saved revisions against a limit of 20 leave 25 down to 6. Of the three nodes the bare text
  // "x" still counts as a node, but only the one typed "result" counts as a result.
  for (int r = 1; r <= 25; ++r) {
    save_history("b", r, R"({"nodes":[{"type":"result"},{"type":"brief"},"x"]})");
  }
  auto listed = list_design_board_revisions(project_, bj::value(" b "));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 20u);
  EXPECT_EQ(listed->front().revision, 25u);
  EXPECT_EQ(listed->back().revision, 6u);
  EXPECT_EQ(listed->front().node_count, 3u);
  EXPECT_EQ(listed->front().result_count, 1u);
  EXPECT_EQ(
      bj::serialize(to_json_value(listed->front())),
      R"({"revision":25,"createdAt":"2025-01-01T00:00:00+00:00","nodeCount":3,"resultCount":1})");

  // Revision 30 is the newest and so falls within the listed twenty. One revision that cannot be
  // summarised fails the whole listing instead of being left out.
  save_history("b", 30, R"({"nodes":{}})");
  auto bad_shape = list_design_board_revisions(project_, bj::value("b"));
  ASSERT_FALSE(bad_shape);
  EXPECT_EQ(bad_shape.error().text(), "Invalid saved Board revision");
  // Revision 31 is listed ahead of the bad revision 30, which is still there, so the error that
  // comes back is now the parser's, with its position.
  save_history("b", 31, "{not json");
  auto corrupt = list_design_board_revisions(project_, bj::value("b"));
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().text().find("line 1 column"), std::string::npos)
      << corrupt.error().text();

  auto missing = list_design_board_revisions(project_, bj::value("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Design Board not found or archived");
}

TEST_F(DesignBoardStoreTest, ReadsOneSavedRevisionOrSaysItIsGone) {
  // Only a history row is written here and no board row, so this read must rest on the history
  // table alone.
  save_history("b", 3, R"({"nodes":[]})");
  auto got = read_design_board_revision(db_, project_, "b", 3);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->document_json, R"({"nodes":[]})");
  // A revision that does not exist is a success holding no value, which keeps it apart from a
  // failed query.
  auto gone = read_design_board_revision(db_, project_, "b", 4);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace nuvra::domain::design_boards
