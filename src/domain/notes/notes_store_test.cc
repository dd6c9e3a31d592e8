// The notes store against a real app.db: value rules, list filters and order, conflicts,
// appends, archive life, collections, facets and capture receipts.
#include "domain/notes/notes_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "storage/sqlite/nuvra_note_capture/capture_schema.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::notes {
namespace {

namespace bj = boost::json;

// Dereferences the parse result unchecked, so the argument has to be valid JSON; the tests pass
// literals.
bj::value parse(std::string_view text) { return *json::parse(text); }

// Each store call opens its own connection while the fixture keeps db_ for raw SQL beside it.
// Checks made through db_ therefore see what a store call left in the database, not state held
// inside that call.
class NotesStoreTest : public storage::AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    // Both registrations come before the open below, because the tests need the receipt table as
    // well as the note tables. Editing a note also touches its capture receipt.
    ASSERT_TRUE(storage::nuvra_note_capture::register_browser_capture_migrations());
    ASSERT_TRUE(register_notes_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  // Sets the body even when it is empty, and leaves collection_ids and expected_updated_at unset.
  // A write built from this input keeps existing memberships and skips the conflict check, so
  // tests can overwrite a note by reusing its id.
  static NuvraNoteUpsertInput note(std::string id, std::string title = "T", std::string body = "") {
    NuvraNoteUpsertInput in;
    in.id = std::move(id);
    in.title = std::move(title);
    in.body = std::move(body);
    in.source_kind = "manual";
    return in;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the test
  // goes on with a default note, so later checks may fail as well.
  NuvraNote must_write(const NuvraNoteUpsertInput& in) {
    auto n = write_note(in);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : NuvraNote{};
  }
  // Keeps the order search_notes returned, so callers can check sorting as well as membership. A
  // failed search is reported and yields an empty list.
  std::vector<std::string> ids(const NuvraNoteListQuery& q) {
    auto list = search_notes(q);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    if (list) {
      for (const auto& n : *list) out.push_back(n.id);
    }
    return out;
  }
};

TEST(NoteValueRules, LikeEscapesAndNormalisations) {
  // Traced: the backslash is doubled first, giving 50%_off\\x, then "%" and "_" each gain one
  // backslash, giving 50\%\_off\\x.
  EXPECT_EQ(escape_like_pattern(R"(50%_off\x)"), R"(50\%\_off\\x)");
  // One input goes through three rules. References keep objects, drop "raw" and gain
  // rawContentIncluded false; tags keep trimmed, non-empty strings; metadata keeps an object
  // without its "raw" and "body" keys. An input of the wrong shape becomes the rule's empty value
  // instead of an error. The comparison is on text, so key order is part of the expectation.
  struct Case {
    const char* in;
    const char* refs;
    const char* tags;
    const char* meta;
  } cases[] = {
      {R"([1,{"kind":"web","raw":"x"}])", R"([{"kind":"web","rawContentIncluded":false}])", "[]",
       "{}"},
      {R"([" a ","",3])", R"([])", R"(["a"])", "{}"},
      {R"({"raw":1,"pinned":true,"body":"b","nuvra":{"x":1}})", "[]", "[]",
       R"({"nuvra":{"x":1},"pinned":true})"},
      {R"("text")", "[]", "[]", "{}"},
  };
  for (const Case& c : cases) {
    std::optional<bj::value> v = parse(c.in);
    EXPECT_EQ(json::write(normalize_source_refs(v)), c.refs) << c.in;
    EXPECT_EQ(json::write(normalize_tags(v)), c.tags) << c.in;
    EXPECT_EQ(json::write(sanitize_metadata(v)), c.meta) << c.in;
  }
  // An absent value gives the same empty array or object as an unusable one.
  EXPECT_EQ(json::write(normalize_source_refs(std::nullopt)), "[]");
  EXPECT_EQ(json::write(sanitize_metadata(std::nullopt)), "{}");
}

TEST_F(NotesStoreTest, WriteStoresTrimmedNormalisedValuesAndReadsThemBack) {
  // The id and title are trimmed before storing, but the body keeps its outer spaces, since
  // whitespace there is content.
  NuvraNoteUpsertInput in = note("  n1  ", "  Title  ", "  body kept  ");
  // A blank project id is stored as no project, so the note reads back with projectId null.
  in.project_id = "  ";
  in.source_refs_json = parse(R"([1,{"kind":"web","raw":"x","url":"u"}])");
  in.tags_json = parse(R"([" a ","",3])");
  in.metadata_json = parse(R"({"raw":1,"pinned":true})");
  NuvraNote n = must_write(in);
  EXPECT_EQ(n.id, "n1");
  EXPECT_EQ(n.title, "Title");
  EXPECT_EQ(n.body, "  body kept  ");
  EXPECT_FALSE(n.project_id);
  // A new note takes a single timestamp for both fields.
  EXPECT_EQ(n.created_at, n.updated_at);
  EXPECT_EQ(n.updated_at.substr(n.updated_at.size() - 6), "+00:00");
  // rfind with position 0 can match only at the start, so this is a prefix test that also fixes
  // the order of the first fields.
  EXPECT_EQ(
      to_json_text(n).rfind(R"({"id":"n1","schemaVersion":1,"projectId":null,"title":"Title")", 0),
      0u);
  EXPECT_EQ(json::write(n.source_refs_json),
            R"([{"kind":"web","rawContentIncluded":false,"url":"u"}])");
  EXPECT_EQ(json::write(n.tags_json), R"(["a"])");
  EXPECT_EQ(json::write(n.metadata_json), R"({"pinned":true})");
  // Lookups trim the id too, so the untrimmed form finds the note stored as "n1".
  auto read = get_note(" n1 ");
  ASSERT_TRUE(read && *read);
  // The value returned by the write must equal a fresh read, field for field.
  EXPECT_EQ(to_json_text(**read), to_json_text(n));

  NuvraNoteUpsertInput fresh = note("");
  // The id has to be absent here, not empty, to exercise generation: "note-" plus 36 characters,
  // 41 in total.
  fresh.id.reset();
  NuvraNote generated = must_write(fresh);
  EXPECT_EQ(generated.id.rfind("note-", 0), 0u);
  EXPECT_EQ(generated.id.size(), 5u + 36u);
}

TEST_F(NotesStoreTest, BadTitlesAndKindsAreRefusedAndUnparsableColumnsReadAsEmptyObjects) {
  NuvraNoteUpsertInput blank = note("n1", "   ");
  EXPECT_EQ(write_note(blank).error().text(), "Nuvra Note title is required");
  NuvraNoteUpsertInput no_kind = note("n1");
  no_kind.source_kind = " ";
  EXPECT_EQ(write_note(no_kind).error().text(), "Nuvra Note source kind is required");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 0);
  // Raw SQL bypasses the normalisation in write_note, which is how a column can come to hold text
  // that is not JSON.
  exec(
      "INSERT INTO nuvra_notes (id, title, source_kind, source_refs_json, created_at, "
      "updated_at) VALUES ('bad', 't', 'k', 'not json', '1', '1')");
  auto read = get_note("bad");
  ASSERT_TRUE(read && *read);
  // The fallback is an object even for source references, whose normal empty form is an array. One
  // bad column does not make the note unreadable.
  EXPECT_EQ(json::write((*read)->source_refs_json), "{}");
}

TEST_F(NotesStoreTest, StaleExpectedUpdatedAtConflictsAndWritesNothing) {
  NuvraNote first = must_write(note("n1", "First"));
  NuvraNoteUpsertInput stale = note("n1", "Second");
  stale.expected_updated_at = "2000-01-01T00:00:00+00:00";
  EXPECT_EQ(write_note(stale).error().text(), "nuvra_note_conflict");
  EXPECT_EQ(storage::first_column_text(db_, "SELECT title FROM nuvra_notes"), "First");
  // The expected timestamp is trimmed before it is compared, so the padded copy still matches.
  stale.expected_updated_at = " " + first.updated_at + " ";
  NuvraNote second = must_write(stale);
  EXPECT_EQ(second.title, "Second");
  EXPECT_EQ(second.created_at, first.created_at);                      // kept across edits
  // This needs the two writes to produce different updated_at texts; a clock too coarse to tell
  // back-to-back writes apart would let the stale edit through.
  EXPECT_EQ(write_note(stale).error().text(), "nuvra_note_conflict");  // now stale itself

  // The expectation is checked against an existing row. With no row for the id there is nothing to
  // conflict with, and the note is created.
  NuvraNoteUpsertInput brand_new = note("n2");
  brand_new.expected_updated_at = "whatever";
  EXPECT_TRUE(write_note(brand_new));
}

TEST_F(NotesStoreTest, ListFiltersLimitsAndPinnedOrder) {
  for (int i = 0; i < 3; ++i) must_write(note("plain-" + std::to_string(i)));
  NuvraNoteUpsertInput literal = note("literal", "Sale 50%_off now");
  must_write(literal);
  // With both wildcards unescaped, "50%_off" would match "50 xoff": "%" takes the space and "_"
  // the x. The next title, "50%xoff", would match if "_" alone were left unescaped.
  must_write(note("lookalike", "Sale 50 xoff now"));
  must_write(note("lookalike2", "Sale 50%xoff now"));
  NuvraNoteUpsertInput pinned = note("pinned");
  pinned.metadata_json = parse(R"({"nuvra":{"pinned":true}})");
  must_write(pinned);
  NuvraNoteUpsertInput hidden = note("hidden-pin");
  // The nested nuvra.pinned value wins over the top-level one, so this note is not pinned. The
  // top-level flag counts when the nested one is missing, as in "top-pin".
  hidden.metadata_json = parse(R"({"nuvra":{"pinned":false},"pinned":true})");
  must_write(hidden);
  NuvraNoteUpsertInput top = note("top-pin");
  top.metadata_json = parse(R"({"pinned":true})");
  must_write(top);
  // Written last so it is the newest; an unpinned newest note still comes after the pins.
  NuvraNoteUpsertInput other = note("other-project");
  // Stored trimmed, which is why the filters "p2" and "web" below find this note.
  other.project_id = " p2 ";
  other.source_kind = " web ";
  must_write(other);

  auto all = ids({});
  // Three plain notes, three titled for the search, three with pin metadata and one from another
  // project make ten.
  ASSERT_EQ(all.size(), 10u);
  // Either order of the two pins passes; what matters is that both come before the unpinned notes.
  EXPECT_TRUE((all[0] == "pinned" && all[1] == "top-pin") ||
              (all[0] == "top-pin" && all[1] == "pinned"))
      << all[0] << " " << all[1];
  EXPECT_NE(all[2], "pinned");
  NuvraNoteListQuery q;
  q.query = "50%_off";
  EXPECT_EQ(ids(q), std::vector<std::string>{"literal"});
  // A blank query means no text filter, not a search for spaces.
  q.query = "   ";
  EXPECT_EQ(ids(q).size(), 10u);
  NuvraNoteListQuery by;
  by.project_id = "p2";
  by.source_kind = "web";
  EXPECT_EQ(ids(by), std::vector<std::string>{"other-project"});
  NuvraNoteListQuery limited;
  // A limit of zero is raised to one instead of meaning no rows or no limit.
  limited.limit = 0;
  EXPECT_EQ(ids(limited).size(), 1u);
  limited.limit = 3;
  EXPECT_EQ(ids(limited).size(), 3u);
}

TEST_F(NotesStoreTest, LimitDefaultsToOneHundredAndCapsAtTwoThousand) {
  // Inserts 2100 rows in one statement, enough to exceed both the default and the cap. The
  // zero-padded updated_at makes text order agree with numeric order: 00009 sorts before 00010.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2100) "
      "INSERT INTO nuvra_notes (id, title, source_kind, created_at, updated_at) "
      "SELECT 'n' || i, 't', 'k', '1', printf('%05d', i) FROM k");
  EXPECT_EQ(ids({}).size(), 100u);
  NuvraNoteListQuery q;
  // A limit above the cap is lowered to 2000, not refused.
  q.limit = 5000;
  EXPECT_EQ(ids(q).size(), 2000u);
}

TEST_F(NotesStoreTest, ArchiveRestoreDeleteAndArchivedFilters) {
  must_write(note("a"));
  must_write(note("b"));
  // Deletion needs an archived note, and the error tells a note that is still active from one that
  // does not exist.
  EXPECT_EQ(delete_archived_note("a").error().text(), "nuvra_note_not_archived");
  EXPECT_EQ(delete_archived_note("zzz").error().text(), "nuvra_note_not_found");
  auto archived = archive_note(" a ");
  ASSERT_TRUE(archived && *archived);
  ASSERT_TRUE((*archived)->archived_at);
  // Archiving counts as a change to the note: one timestamp goes into both fields.
  EXPECT_EQ(*(*archived)->archived_at, (*archived)->updated_at);
  auto again = archive_note("a");
  ASSERT_TRUE(again && *again);
  // Archiving again succeeds but keeps the first archive time.
  EXPECT_EQ((*again)->archived_at, (*archived)->archived_at);  // unchanged
  auto unknown = archive_note("zzz");
  ASSERT_TRUE(unknown);
  // An unknown id is a success holding no note, unlike delete and append, which report an error
  // for it.
  EXPECT_FALSE(*unknown);

  NuvraNoteListQuery only;
  only.archived_only = true;
  EXPECT_EQ(ids(only), std::vector<std::string>{"a"});
  EXPECT_EQ(ids({}), std::vector<std::string>{"b"});
  NuvraNoteListQuery both;
  both.include_archived = true;
  EXPECT_EQ(ids(both).size(), 2u);
  // archived_only decides on its own; an explicit false in include_archived does not empty the
  // result.
  only.include_archived = false;
  EXPECT_EQ(ids(only), std::vector<std::string>{"a"});

  // Writing an archived note keeps it archived.
  EXPECT_TRUE(must_write(note("a", "edited")).archived_at);
  // Append refuses an archived note although a full write accepts one.
  EXPECT_EQ(append_to_note("a", "x").error().text(), "nuvra_note_archived");
  auto restored = restore_note("a");
  ASSERT_TRUE(restored && *restored);
  EXPECT_FALSE((*restored)->archived_at);
  ASSERT_TRUE(archive_note("a"));
  auto deleted = delete_archived_note("a");
  ASSERT_TRUE(deleted) << deleted.error().text();
  // Delete returns the note as it was before removal. The title comes from the edit made while it
  // was archived.
  EXPECT_EQ(deleted->title, "edited");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes WHERE id = 'a'"), 0);
}

TEST_F(NotesStoreTest, AppendJoinsWithOneBlankLine) {
  // Trailing "\n" characters are removed from the body, then two are added before the text. In
  // "a\r\n" the "\r" stays, giving "a\r", then "\n\n", then "b". Trailing spaces also stay. An
  // empty body gets no separator, and the appended text is not trimmed.
  struct Case {
    const char* body;
    const char* text;
    const char* expected;
  } cases[] = {
      {"first\n\n\n", "second", "first\n\nsecond"},
      {"", " second ", " second "},
      {"a\r\n", "b", "a\r\n\nb"},
      {"a ", "b", "a \n\nb"},
      {"one line", "another", "one line\n\nanother"},
  };
  for (const Case& c : cases) {
    // Rewriting the same id resets the body, so a case does not build on the one before it.
    must_write(note("n", "T", c.body));
    auto n = append_to_note("n", c.text);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->body, c.expected) << c.body;
  }
  // Blankness is judged on the trimmed text, although accepted text is stored untrimmed.
  EXPECT_EQ(append_to_note("n", "  ").error().text(), "Nuvra Note text is required");
  EXPECT_EQ(append_to_note("none", "x").error().text(), "nuvra_note_not_found");
}

// The body and the capture receipt change together: a receipt that cannot be marked leaves the
// body as it was; once it can, the first append marks it.
TEST_F(NotesStoreTest, AnAppendWhoseReceiptCannotBeMarkedChangesNothing) {
  // The note is written before its receipt exists, so this write has no receipt to mark.
  must_write(note("r", "T", "kept"));
  exec(
      "INSERT INTO nuvra_note_capture_receipts (operation_id, project_id, note_id, "
      "request_sha256, receipt_json, created_at) VALUES ('op-r', 'p', 'r', 'h', '{}', '1')");
  exec("UPDATE nuvra_note_capture_receipts SET first_used_at = NULL WHERE note_id = 'r'");
  // The trigger aborts the receipt update but leaves updates of the note alone. The body can stay
  // "kept" only if both changes share one transaction.
  exec(
      "CREATE TRIGGER refuse_receipt BEFORE UPDATE ON nuvra_note_capture_receipts "
      "BEGIN SELECT RAISE(ABORT, 'receipt refused'); END");
  auto refused = append_to_note(" r ", "more");
  ASSERT_FALSE(refused);
  // Only the prefix is compared; the rest of the message carries the cause.
  EXPECT_EQ(refused.error().text().rfind("更新采集使用记录失败: ", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(storage::first_column_text(db_, "SELECT body FROM nuvra_notes WHERE id = 'r'"), "kept");

  exec("DROP TRIGGER refuse_receipt");
  auto appended = append_to_note(" r ", "more");
  ASSERT_TRUE(appended) << appended.error().text();
  EXPECT_EQ(appended->body, "kept\n\nmore");
  // The receipt gets the same timestamp as the note's updated_at, and the padded id reaches both
  // rows.
  EXPECT_EQ(storage::first_column_text(
                db_, "SELECT first_used_at FROM nuvra_note_capture_receipts WHERE note_id = 'r'"),
            appended->updated_at);
}

TEST_F(NotesStoreTest, CollectionsMembershipAndCounts) {
  must_write(note("a"));
  must_write(note("b"));
  NuvraNoteCollectionUpsertInput c;
  c.id = "c1";
  c.title = " Reading ";
  // Ids are trimmed, then blanks and repeats are dropped: "a" and " a " are one note, "" is none,
  // so the count is 2.
  c.note_ids = std::vector<std::string>{"a", " a ", "b", ""};
  c.metadata_json = parse(R"({"content":"x","k":1})");
  auto written = write_note_collection(c);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->title, "Reading");
  EXPECT_EQ(written->note_count, 2);
  EXPECT_EQ(json::write(written->metadata_json), R"({"k":1})");

  NuvraNoteListQuery in_c1;
  in_c1.collection_id = "c1";
  EXPECT_EQ(ids(in_c1).size(), 2u);
  // Leaving collectionIds out keeps memberships; [] clears them.
  must_write(note("a", "again"));
  EXPECT_EQ(ids(in_c1).size(), 2u);
  NuvraNoteUpsertInput cleared = note("a");
  // An engaged but empty list differs from an absent one: it replaces the memberships with none.
  cleared.collection_ids = std::vector<std::string>{};
  must_write(cleared);
  EXPECT_EQ(ids(in_c1), std::vector<std::string>{"b"});
  // A missing collection fails on the foreign key and writes nothing.
  NuvraNoteUpsertInput missing = note("a", "should not stick");
  missing.collection_ids = std::vector<std::string>{"nope"};
  auto refused = write_note(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("写入 Nuvra Note collection 关系失败: ", 0), 0u);
  // "T" is the title set by the clearing write above. The note row is rolled back along with the
  // refused membership.
  EXPECT_EQ(storage::first_column_text(db_, "SELECT title FROM nuvra_notes WHERE id = 'a'"), "T");

  NuvraNoteCollectionUpsertInput bad_item;
  bad_item.id = "c1";
  bad_item.title = "Reading";
  // Replacing the items fails on the unknown note, and the old items must survive. The count of 1
  // below is still "b".
  bad_item.note_ids = std::vector<std::string>{"ghost"};
  EXPECT_FALSE(write_note_collection(bad_item));
  auto listed = list_note_collections({});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].note_count, 1);

  ASSERT_TRUE(archive_note("b"));
  EXPECT_EQ((*list_note_collections({}))[0].note_count, 1);  // archived notes still count
  ASSERT_TRUE(delete_archived_note("b"));
  // Deleting the note takes its membership with it, so the count falls from 1 to 0 while the
  // collection remains.
  EXPECT_EQ((*list_note_collections({}))[0].note_count, 0);
  NuvraNoteCollectionUpsertInput untitled;
  untitled.title = "  ";
  EXPECT_EQ(write_note_collection(untitled).error().text(),
            "Nuvra Note collection title is required");
}

TEST_F(NotesStoreTest, FacetsCountAndListDistinctValues) {
  auto empty = note_facets();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(to_json_text(*empty),
            R"({"activeCount":0,"archivedCount":0,"projectIds":[],"sourceKinds":[]})");
  NuvraNoteUpsertInput a = note("a");
  // "p2" is written before "p1" so that the sorted output cannot come from insertion order.
  a.project_id = "p2";
  must_write(a);
  NuvraNoteUpsertInput b = note("b");
  b.project_id = "p1";
  b.source_kind = "web";
  must_write(b);
  must_write(note("c"));
  ASSERT_TRUE(archive_note("c"));
  // Notes "a" and "b" are active and "c" is archived. "c" has no project, and that absence adds no
  // entry to projectIds.
  EXPECT_EQ(to_json_text(*note_facets()),
            R"({"activeCount":2,"archivedCount":1,"projectIds":["p1","p2"],)"
            R"("sourceKinds":["manual","web"]})");
}

TEST_F(NotesStoreTest, FacetValuesAreTextsOrOneMessageForEveryFailure) {
  must_write(note("a"));
  EXPECT_EQ(*read_note_facet_values(db_, "SELECT DISTINCT source_kind FROM nuvra_notes ORDER BY 1"),
            (std::vector<std::string>{"manual"}));
  // A blob or bytes that are not UTF-8 would break the reply line: the facets fail instead.
  for (const char* bad_value : {"x'ff00'", "CAST(x'c328' AS TEXT)", "zeroblob(2)"}) {
    // The value is spliced in as an SQL expression so that the column really holds a blob, or text
    // with invalid bytes, which a normal note write would not produce.
    ASSERT_TRUE(db_.exec(std::string("UPDATE nuvra_notes SET project_id = ") + bad_value));
    const auto facets = note_facets();
    ASSERT_FALSE(facets) << bad_value;
    EXPECT_TRUE(facets.error().text().starts_with("读取 Nuvra Note 分类失败: ")) << bad_value;
  }
  for (const char* bad :
       {"SELECT project_id FROM nuvra_notes WHERE project_id = ?", "SELECT nothing FROM nowhere"}) {
    // One query has a parameter that nobody binds, the other names a table that does not exist;
    // both must end in the same message prefix.
    auto got = read_note_facet_values(db_, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().text().starts_with("读取 Nuvra Note 分类失败: ")) << bad;
  }
}

TEST_F(NotesStoreTest, FirstEditOfACapturedNoteMarksItsReceiptOnce) {
  // Created before the receipt is inserted, so "edit 1" is the first write that can mark it.
  must_write(note("cap"));
  exec(
      "INSERT INTO nuvra_note_capture_receipts (operation_id, project_id, note_id, "
      "request_sha256, receipt_json, created_at) VALUES ('op', 'p', 'cap', 'h', '{}', '1')");
  must_write(note("cap", "edit 1"));
  const std::string first =
      storage::first_column_text(db_, "SELECT first_used_at FROM nuvra_note_capture_receipts");
  EXPECT_NE(first, "<null>");
  must_write(note("cap", "edit 2"));
  ASSERT_TRUE(append_to_note("cap", "more"));
  // A later write and an append both leave the first mark in place, so the column records first
  // use, not latest use.
  EXPECT_EQ(
      storage::first_column_text(db_, "SELECT first_used_at FROM nuvra_note_capture_receipts"),
      first);
}

TEST_F(NotesStoreTest, AttachmentReferencesMatchTheFolderLiterally) {
  must_write(note("a", "T", "see [x](nuvra-attachment://my_folder/abc-x.png)"));
  EXPECT_TRUE(*note_attachment_referenced("my_folder"));
  // Taken as a wildcard, the "%" would match "my_folder" in the stored link.
  EXPECT_FALSE(*note_attachment_referenced("my%folder"));
  // This note outlives "a". If "_" acted as a wildcard, "my_folder" would match "myxfolder" here
  // and the last check on that folder would wrongly be true.
  must_write(note("c", "T", "[y](nuvra-attachment://myxfolder/y.txt)"));
  ASSERT_TRUE(archive_note("a"));
  ASSERT_TRUE(delete_archived_note("a"));
  EXPECT_FALSE(*note_attachment_referenced("my_folder"));
  // A link of the form note-attachments/folder/ counts as a reference too, and it still counts
  // once the note is archived.
  must_write(note("b", "T", "old link note-attachments/legacy/f.txt"));
  ASSERT_TRUE(archive_note("b"));
  EXPECT_TRUE(*note_attachment_referenced("legacy"));
}

}  // namespace
}  // namespace nuvra::domain::notes
