// The note capture store against a real app.db: one note per operation id, replays, conflicts,
// appends, and the request rules.
#include "storage/sqlite/nuvra_note_capture/note_capture_store.h"

#include <gtest/gtest.h>

#include "storage/app_db_test_fixture.h"
#include "storage/sqlite/nuvra_note_capture/capture_address.h"
#include "storage/sqlite/nuvra_note_capture/capture_schema.h"

namespace nuvra::storage::nuvra_note_capture {
namespace {

using Kind = NoteCaptureError::Kind;

// The store functions take no connection, so the tests keep db_ open beside them and read the
// tables directly, comparing the stored rows with the receipts that came back.
class NoteCaptureStoreTest : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    // Registration comes before the open, so the capture migrations are already known when app.db
    // is opened.
    ASSERT_TRUE(register_browser_capture_migrations());
    auto db = open_app_database();
    // A fatal assertion leaves SetUp here on failure, so the move below never reads a connection
    // out of an error result.
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    // Two active projects and one archived one: p2 is a valid project that does not own the notes
    // saved under p1, while 'gone' exists but must be refused.
    exec(
        "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, slug TEXT, name TEXT, status "
        "TEXT, updated_at TEXT, archived_at TEXT);"
        "INSERT INTO projects VALUES ('p1','default-workspace','Alpha','active','2026',NULL),"
        "('p2','beta','Beta','active','2026',NULL),('gone','gone','Gone','archived','2026',NULL)");
  }

  static NoteCaptureRequest request(std::string op = "op-1", std::string text = "hello world") {
    NoteCaptureRequest r;
    r.operation_id = std::move(op);
    r.project_id = " p1 ";
    r.text = std::move(text);
    r.source = {"web", "https://example.com/a?token=x&q=1#frag", "  A   page ",
                "2026-12-28T01:00:00Z"};
    r.tags = {" t1 ", "", "t1", "t2"};
    return r;
  }
};

// The target has no title, so the note takes the tidied source title, and the note id is
// "note-capture-" followed by the operation id. The second request is built afresh, which shows
// that a replay depends on equal contents and not on the same object.
TEST_F(NoteCaptureStoreTest, TheSameRequestTwiceWritesOneNoteAndReplaysItsReceipt) {
  auto first = save_note_capture(request());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->note_id, "note-capture-op-1");
  EXPECT_EQ(first->note_title, "A page");
  EXPECT_EQ(first->project_name, "Alpha");
  auto second = save_note_capture(request());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->replayed);
  EXPECT_EQ(second->note_id, first->note_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_note_capture_receipts"), 1);
  // The source kind "web" is stored as "web_capture". The token parameter and the fragment are
  // gone from the address, while q=1 stays.
  EXPECT_EQ(first_column_text(db_, "SELECT source_refs_json FROM nuvra_notes"),
            R"([{"capturedAt":"2026-12-28T01:00:00Z","kind":"web_capture","title":"A page",)"
            R"("url":"https://example.com/a?q=1"}])");
  EXPECT_EQ(first_column_text(db_, "SELECT tags_json FROM nuvra_notes"), R"(["t1","t2"])");
  // Read after the replay, the stored text still says "replayed":false: the flag is set on the
  // answer and not written back to the row.
  EXPECT_EQ(first_column_text(db_, "SELECT receipt_json FROM nuvra_note_capture_receipts"),
            R"({"operationId":"op-1","noteId":"note-capture-op-1","noteTitle":"A page",)"
            R"("projectId":"p1","projectName":"Alpha","replayed":false})");
}

// The stored receipt is read by key from its text: one that names a key twice, or lacks one,
// is no replay but a storage failure, whichever value is last.
TEST_F(NoteCaptureStoreTest, AStoredReceiptThatDoesNotReadIsAStorageFailure) {
  ASSERT_TRUE(save_note_capture(request()));
  // The exact text the save stores, used as the base for the variants below.
  const std::string kept =
      R"({"operationId":"op-1","noteId":"note-capture-op-1","noteTitle":"A page",)"
      R"("projectId":"p1","projectName":"Alpha","replayed":false})";
  // kept.substr(1) drops the opening brace, so a new member can be put in front of the old ones.
  // The unknown key "extra" is tolerated. The doubled noteId has the right value last, so a reader
  // that lets the last one win would wrongly accept it.
  const struct {
    std::string stored, error;  // empty error: replays
  } cases[] = {
      {kept, ""},
      {R"({"extra":1,)" + kept.substr(1), ""},
      {R"({"noteId":"other",)" + kept.substr(1), "stored note capture receipt is not readable"},
      {R"({"operationId":"op-1"})", "stored note capture receipt is not readable"},
  };
  for (const auto& c : cases) {
    // The one save above left a single row, so the update needs no WHERE. The JSON holds no single
    // quote and can stand inside the SQL literal as it is.
    exec("UPDATE nuvra_note_capture_receipts SET receipt_json = '" + c.stored + "'");
    // The request is unchanged, so it passes the conflict check and the outcome depends only on
    // how the stored receipt reads.
    auto replayed = save_note_capture(request());
    if (c.error.empty()) {
      ASSERT_TRUE(replayed) << c.stored;
      EXPECT_TRUE(replayed->replayed);
      EXPECT_EQ(replayed->note_id, "note-capture-op-1");
    } else {
      ASSERT_FALSE(replayed) << c.stored;
      EXPECT_EQ(replayed.error().kind, Kind::kStorage);
      EXPECT_EQ(replayed.error().message, c.error);
    }
  }
}

TEST_F(NoteCaptureStoreTest, AnotherRequestUnderAUsedIdConflictsAndWritesNothing) {
  ASSERT_TRUE(save_note_capture(request()));
  // Four copies of the saved request, each changed in one respect: text, tags, source title or
  // project. p2 is active, so its refusal comes from the used operation id and not from the
  // project check.
  std::vector<NoteCaptureRequest> changed(4, request());
  changed[0].text = "other text";
  changed[1].tags = {"t3"};
  changed[2].source.title = "Another";
  changed[3].project_id = "p2";
  for (const auto& r : changed) {
    auto saved = save_note_capture(r);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, Kind::kOperationConflict);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 1);
  // A Markdown capture is known by its fingerprint, not by the rewritten text.
  auto md = request("op-md", "one");
  md.content_identity = "markdown:abc";
  ASSERT_TRUE(save_note_capture(md));
  md.text = "two";
  auto again = save_note_capture(md);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
}

// The appended text follows the old body after a blank line, and the title stays. Tags keep their
// order and gain only what is new: t1, t2 plus t2, t9 gives t1, t2, t9.
TEST_F(NoteCaptureStoreTest, AppendAddsTextSourceAndNewTagsOnly) {
  ASSERT_TRUE(save_note_capture(request()));
  auto append = request("op-2", "more");
  // The spaces around the note id are trimmed before the note is looked up.
  append.target = {true, "", " note-capture-op-1 "};
  // A clipboard source does not keep its address: the one given here is stored as null, as the
  // check of the second source shows.
  append.source = {"clipboard", "https://ignored.example", std::nullopt, "2026-12-28T02:00:00Z"};
  append.tags = {"t2", "t9"};
  auto saved = save_note_capture(append);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->note_title, "A page");
  EXPECT_EQ(first_column_text(db_, "SELECT body FROM nuvra_notes"), "hello world\n\nmore");
  EXPECT_EQ(first_column_text(db_, "SELECT tags_json FROM nuvra_notes"), R"(["t1","t2","t9"])");
  EXPECT_EQ(first_column_text(db_, "SELECT json_extract(source_refs_json,'$[1]') FROM nuvra_notes"),
            R"({"capturedAt":"2026-12-28T02:00:00Z","kind":"clipboard","title":null,"url":null})");

  struct Case {
    std::string note_id;
    std::string project_id;
    Kind kind;
  };
  // The archived note is inserted by hand, with a non-null archived_at as its mark. It belongs to
  // p1, so only its archived state can refuse the append.
  exec(
      "INSERT INTO nuvra_notes (id, project_id, title, source_kind, created_at, updated_at,"
      " archived_at) VALUES ('old','p1','Old','manual','x','x','2026')");
  // An unknown note and a note of another project give the same kind. The last case breaks two
  // rules, since the note belongs to p1 and 'gone' is archived; the expected kind shows that the
  // project is checked before the note.
  for (const Case& c : {Case{"missing", "p1", Kind::kNoteProjectMismatch},
                        Case{"note-capture-op-1", "p2", Kind::kNoteProjectMismatch},
                        Case{"old", "p1", Kind::kNoteArchived},
                        Case{"note-capture-op-1", "gone", Kind::kProjectInvalid}}) {
    // The project's first letter keeps the ids apart where a note id occurs twice, so no refusal
    // can come from an operation id used before.
    auto r = request("op-x-" + c.note_id + c.project_id.substr(0, 1), "x");
    r.target = {true, "", c.note_id};
    r.project_id = c.project_id;
    auto refused = save_note_capture(r);
    ASSERT_FALSE(refused) << c.note_id;
    EXPECT_EQ(refused.error().kind, c.kind) << c.note_id;
  }
  // Only op-1 and op-2 left receipts; the refused appends stored none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_note_capture_receipts"), 2);
}

TEST_F(NoteCaptureStoreTest, RequestRulesRefuseBeforeAnyWrite) {
  struct Case {
    std::string label;
    NoteCaptureRequest request;
    Kind kind;
    std::string message;
  };
  std::vector<Case> cases;
  // Each case applies one change to a fresh valid request. The message defaults to empty, because
  // here only kInvalid carries a text.
  auto add = [&](std::string label, auto change, Kind kind, std::string message = {}) {
    NoteCaptureRequest r = request();
    change(r);
    cases.push_back({std::move(label), std::move(r), kind, std::move(message)});
  };
  // One character over the limit; the last line of the test saves an id of exactly 100.
  add(
      "101 chars", [](auto& r) { r.operation_id = std::string(101, 'a'); }, Kind::kInvalid,
      "operationId is invalid");
  add(
      "dot", [](auto& r) { r.operation_id = "a.b"; }, Kind::kInvalid, "operationId is invalid");
  add(
      "blank", [](auto& r) { r.operation_id = "  "; }, Kind::kInvalid, "operationId is invalid");
  add(
      "spaces", [](auto& r) { r.text = "   "; }, Kind::kInvalid, "text is empty");
  add(
      "too long", [](auto& r) { r.text = std::string(1'000'001, 'x'); }, Kind::kTextTooLarge);
  add(
      "time", [](auto& r) { r.source.captured_at = "yesterday"; }, Kind::kInvalid,
      "capturedAt must be an RFC 3339 time");
  add(
      "ftp", [](auto& r) { r.source.url = "ftp://example.com/"; }, Kind::kSourceBlocked);
  // A web capture must have an address: a missing one is refused with the same kind as a scheme
  // that is not allowed.
  add(
      "no url", [](auto& r) { r.source.url.reset(); }, Kind::kSourceBlocked);
  // Source kinds are compared with letter case, so "Web" is not "web".
  add(
      "Web", [](auto& r) { r.source.kind = "Web"; }, Kind::kInvalid, "unknown source kind");
  add(
      "project", [](auto& r) { r.project_id = "gone"; }, Kind::kProjectInvalid);
  for (const Case& c : cases) {
    auto saved = save_note_capture(c.request);
    ASSERT_FALSE(saved) << c.label;
    EXPECT_EQ(saved.error().kind, c.kind) << c.label;
    EXPECT_EQ(saved.error().message, c.message) << c.label;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_note_capture_receipts"), 0);
  // Both upper limits are inclusive: an id of 100 letters and a text of 1,000,000 bytes are saved.
  // This runs after the zero counts because it writes a note.
  EXPECT_TRUE(save_note_capture(request(std::string(100, 'a'), std::string(1'000'000, 'x'))));
}

// A lookup before the save succeeds with an empty optional, so "not found" is not an error. The
// resolved target already names the note id that the save will use.
TEST_F(NoteCaptureStoreTest, LookupsTargetsAndPictureRows) {
  auto r = request();
  auto none = find_note_capture_receipt(r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto target = resolve_note_capture_target(r);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "note-capture-op-1");
  auto receipt = save_note_capture(r);
  ASSERT_TRUE(receipt);
  auto found = find_note_capture_receipt(r);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->replayed);
  // The lookup compares the request as a save does, so changed text under a used id is a conflict
  // and not a replay.
  r.text = "different";
  EXPECT_EQ(find_note_capture_receipt(r).error().kind, Kind::kOperationConflict);

  NuvraNoteCaptureReceipt picture = *receipt;
  // The picture row goes under an operation id of its own but keeps the note id of the receipt,
  // which becomes the owner of the row.
  picture.operation_id = "op-1-img1";
  ASSERT_TRUE(record_note_capture_image(picture, "op-1-1.png", "aa", "img.example"));
  // The second call under the same id reports success, yet the row keeps "op-1-1.png" and "aa"
  // from the first.
  ASSERT_TRUE(record_note_capture_image(picture, "other.png", "bb", std::nullopt));
  EXPECT_EQ(first_column_text(db_,
                              "SELECT owner_kind || ' ' || owner_id || ' ' || reference_id"
                              " || ' ' || image_sha256 FROM browser_capture_images"),
            "nuvra_note note-capture-op-1 op-1-1.png aa");
}

TEST(NoteAddressesTest, AttachmentAddressesAreBrokenAndOtherTextKept) {
  // The three UTF-8 bytes of the zero-width space U+200B.
  const std::string zw = "\xE2\x80\x8B";
  EXPECT_EQ(neutralize_note_addresses("see nuvra-attachment://x and NUVRA-local.invalid/y"),
            "see nuvra" + zw + "-attachment://x and NUVRA" + zw + "-local.invalid/y");
  // The word alone is left as it is; only the address forms are broken, in either letter case.
  EXPECT_EQ(neutralize_note_addresses("nuvra app"), "nuvra app");
}

// User info, fragments and certain query parameters are dropped, and nullopt means the address is
// refused. Parameter names match whole and without regard to case: "Token=2" and a bare "sig" go,
// "tokens=1" stays. When no parameter is left, the "?" goes too.
TEST(CaptureAddressTest, KeepsOnlyPlainWebAddresses) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{
           {" https://u:p@example.com/x?a=1&Token=2&sig#f ", "https://example.com/x?a=1"},
           {"http://example.com/?code=1", "http://example.com/"},
           {"HTTPS://example.com/p", "HTTPS://example.com/p"},
           {"javascript:alert(1)", std::nullopt},
           {"not a url", std::nullopt},
           {"https://u:p@example.com/a?utm=1&Token=2&page=3#top",
            "https://example.com/a?utm=1&page=3"},
           {"https://example.com/a?Token=2&sig=3", "https://example.com/a"},
           {"https://example.com/a?tokens=1&b", "https://example.com/a?tokens=1&b"},
           {"ftp://example.com/x", std::nullopt},
           {"/relative/path", std::nullopt},
           {"http:example.com", std::nullopt},
       }) {
    EXPECT_EQ(normalize_capture_address(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace nuvra::storage::nuvra_note_capture
