// Capture usage counted from real tables: the seven-day window at both edges, jobs listing a
// capture twice or two captures, references, notes with several receipts, unparsable times,
// the earliest save and the capture grant.
#include "domain/browser_capture/capture_usage_stats.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "utils/record.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::domain::browser_capture {
namespace {

TEST(ReuseWindowTest, BothEndsIncludedAndOnlyForwards) {
  struct Case {
    const char* start;
    const char* end;
    bool within;
  };
  for (const Case& c : {
           // The first row is exactly 604800 seconds and the next is one second more. 10:00+02:00
           // is 08:00Z, so the offset row is exactly seven days as well. The row ending in
           // .000000001Z needs times parsed to the nanosecond, or it would land on the edge and
           // pass. The last two rows show that an unparsable time on either side gives false.
           Case{"2026-03-01T10:00:00Z", "2026-03-08T10:00:00Z", true},
           Case{"2026-03-01T10:00:00Z", "2026-03-08T10:00:01Z", false},
           Case{"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", true},
           Case{"2026-03-01T10:00:00Z", "2026-03-01T09:59:59Z", false},
           Case{"2026-03-01T10:00:00+02:00", "2026-03-08T08:00:00Z", true},
           Case{"2026-03-01T10:00:00Z", "2026-03-08T10:00:00.000000001Z", false},
           Case{"yesterday", "2026-03-01T10:00:00Z", false},
           Case{"2026-03-01T10:00:00Z", "", false},
       }) {
    EXPECT_EQ(within_reuse_window(c.start, c.end), c.within) << c.start << " .. " << c.end;
  }
}

// Fills the tables the statistics read with direct inserts, so a test can store times and JSON of
// its choosing. The helpers write each time as given, valid or not.
class CaptureUsageTest : public wiring::DefaultProjectDbTest {
 protected:
  // ASSERT_TRUE leaves only this helper: a failed statement marks the test as failed, but the
  // calling test body goes on.
  void sql(const std::string& statement) {
    Status done = db_.exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().text();
  }
  // The default kind is the one the statistics count from this table; pass another to check that
  // it is left out.
  void capture(const std::string& op, const std::string& at, const char* kind = "image_material") {
    sql(fmt::format("INSERT INTO browser_capture_images (operation_id, project_id, owner_kind, "
                    "owner_id, image_sha256, created_at) VALUES ('{}', '{}', '{}', 'o', 'h', '{}')",
                    op, project_, kind, at));
  }
  // A media job whose material snapshot names the captures `ops`.
  void job(const std::string& id, const std::string& at, const std::vector<std::string>& ops) {
    std::string images;
    for (const std::string& op : ops) {
      if (!images.empty()) images += ",";
      // Doubled braces are fmt's escape for one brace, so "edge" becomes
      // {"captureSource":{"operationId":"edge"}}. Repeated ids are written repeatedly, which lets
      // a test list one capture twice.
      images += fmt::format(R"({{"captureSource":{{"operationId":"{}"}}}})", op);
    }
    // The nesting must match the pointer /request/materialSnapshot/images used by the statistics,
    // otherwise every job would be passed over and reuse would stay at zero.
    sql(fmt::format(
        "INSERT INTO media_jobs (id, capability_id, kind, status, display_state, prompt, "
        "metadata_json, created_at, updated_at) VALUES ('{}', 'image.generate', 'image', "
        "'ready', 'ready', 'p', '{{\"request\":{{\"materialSnapshot\":{{\"images\":[{}]}}}}}}', "
        "'{}', '{}')",
        id, images, at, at));
  }
  // A null `used` is written as SQL NULL without quotes; quoting it would store the text 'NULL',
  // which is not a time. The id doubles as the sha256, so references with different ids also
  // differ in their hash.
  void reference(const std::string& id, const std::string& at, const char* used) {
    sql(fmt::format(
        "INSERT INTO image_references (id, project_id, relative_path, sha256, mime_type, width, "
        "height, byte_size, source_kind, captured_at, created_at, first_used_at) VALUES ('{}', "
        "'{}', 'r.png', '{}', 'image/png', 1, 1, 1, 'clipboard', '{}', '{}', {})",
        id, project_, id, at, at, used ? fmt::format("'{}'", used) : "NULL"));
  }
  // `op` names the receipt and `note` the note, so calls with different operations can share one
  // note.
  void receipt(const std::string& op, const std::string& note, const std::string& at,
               const char* used) {
    sql(fmt::format(
        "INSERT INTO nuvra_note_capture_receipts (operation_id, project_id, note_id, "
        "request_sha256, receipt_json, created_at, first_used_at) VALUES ('{}', '{}', '{}', 'd', "
        "'{{}}', '{}', {})",
        op, project_, note, at, used ? fmt::format("'{}'", used) : "NULL"));
  }
  // Uses EXPECT because the ASSERT macros cannot stand in a function that returns a value. After a
  // failure the caller gets default statistics, and the test is already marked as failed.
  BrowserCaptureUsageStats stats(bool paired = false) {
    auto s = compute_browser_capture_usage_stats(db_, paired);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : BrowserCaptureUsageStats{};
  }
};

TEST_F(CaptureUsageTest, NothingSavedCountsZeroAndNoFirstSave) {
  // Compares the whole JSON text, which also fixes the key names, their order and null for a
  // missing first save.
  EXPECT_EQ(to_json_text(stats()),
            R"({"windowDays":7,"paired":false,"permissionConfirmed":false,"firstSavedAt":null,)"
            R"("imagesSaved":0,"imagesReused":0,"notesSaved":0,"notesReused":0})");
}

TEST_F(CaptureUsageTest, MaterialCapturesReusedOnlyInsideTheWeekAfterTheirSave) {
  capture("edge", "2026-03-01T10:00:00Z");      // used exactly seven days later
  capture("late", "2026-03-01T10:00:00Z");      // used one second too late
  capture("early", "2026-03-09T10:00:00Z");     // the job came before the save
  capture("twice", "2026-03-02T00:00:00Z");     // listed twice by one job
  capture("pair", "2026-03-02T00:00:00Z");      // two captures of one job
  capture("broken", "last tuesday");            // saved, never reused
  capture("ref-kind", "2026-01-01T00:00:00Z", "image_reference");  // counted as its reference
  // From March 1 to March 8 at the same hour is exactly seven days, so "edge" counts.
  job("j1", "2026-03-08T10:00:00Z", {"edge"});
  // One second past the limit for "late", and almost a day before "early" was saved; neither
  // counts.
  job("j2", "2026-03-08T10:00:01Z", {"late", "early"});
  // "broken" is used here, but its save time cannot be parsed, so no window can be measured from
  // it. "ref-kind" enters the map of uses and is never looked up, as its row is filtered out by
  // owner kind.
  job("j3", "2026-03-03T00:00:00Z", {"twice", "twice", "pair", "broken", "ref-kind"});
  // This job comes 14 hours after "late" was saved, so accepting either misplaced captureSource
  // would raise the reused count to 4.
  sql("INSERT INTO media_jobs (id, capability_id, kind, status, display_state, prompt, "
      "metadata_json, created_at, updated_at) VALUES ('j4', 'c', 'image', 'ready', 'ready', 'p', "
      "'{\"captureSource\":{\"operationId\":\"late\"},\"request\":{\"materialSnapshot\":"
      "{\"images\":{\"0\":{\"captureSource\":{\"operationId\":\"late\"}}}}}}', "
      "'2026-03-02T00:00:00Z', '2026-03-02T00:00:00Z')");  // images not a list
  const BrowserCaptureUsageStats s = stats();
  // Seven rows less "ref-kind"; "broken" still counts as saved.
  EXPECT_EQ(s.images_saved, 6u);
  EXPECT_EQ(s.images_reused, 3u);  // edge, twice, pair
  // The January time of "ref-kind" does not take part, and "last tuesday" cannot be parsed.
  EXPECT_EQ(s.first_saved_at, "2026-03-01T10:00:00Z");
}

TEST_F(CaptureUsageTest, ReferencesNotesFirstSaveAndGrant) {
  reference("r-in", "2026-03-01T10:00:00Z", "2026-03-08T10:00:00Z");
  reference("r-late", "2026-03-01T10:00:00Z", "2026-03-08T10:00:01Z");
  reference("r-unused", "2026-02-01T08:00:00+01:00", nullptr);
  // Three receipts of note-1 count as one saved note. The second was used after eight days, too
  // late, but the third was used after one day, and that makes the note reused.
  receipt("n1a", "note-1", "2026-03-01T00:00:00Z", nullptr);
  receipt("n1b", "note-1", "2026-03-01T00:00:00Z", "2026-03-09T00:00:00Z");
  receipt("n1c", "note-1", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z");
  // Used a day before its save, so note-2 counts as saved and not as reused.
  receipt("n2", "note-2", "2026-02-01T07:00:00Z", "2026-01-31T00:00:00Z");
  sql("INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
      "status, auth_kind, created_at, updated_at) VALUES ('app:browser_automation', "
      "'browser_automation', 'app', 'builtin', 'Browser', 'connected', 'none', 't', 't')");
  sql("INSERT INTO app_connection_grants (id, instance_id, capability_id, scope_kind, scope_id, "
      "created_at, updated_at) VALUES ('g1', 'app:browser_automation', "
      "'browser.capture.library', 'subject', 'paired:x', 't', 't')");
  const BrowserCaptureUsageStats s = stats(true);
  EXPECT_TRUE(s.paired);
  EXPECT_TRUE(s.permission_confirmed);
  EXPECT_EQ(s.images_saved, 3u);
  EXPECT_EQ(s.images_reused, 1u);
  EXPECT_EQ(s.notes_saved, 2u);
  EXPECT_EQ(s.notes_reused, 1u);
  // The note receipt and the reference name the same instant; the receipt is read first.
  EXPECT_EQ(s.first_saved_at, "2026-02-01T07:00:00Z");
}

// The instance is the same as in the test above and only the capability differs, so the lookup has
// to match both.
TEST_F(CaptureUsageTest, AGrantOfAnotherCapabilityDoesNotConfirm) {
  sql("INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
      "status, auth_kind, created_at, updated_at) VALUES ('app:browser_automation', "
      "'browser_automation', 'app', 'builtin', 'Browser', 'connected', 'none', 't', 't')");
  sql("INSERT INTO app_connection_grants (id, instance_id, capability_id, scope_kind, scope_id, "
      "created_at, updated_at) VALUES ('g1', 'app:browser_automation', 'browser.tabs.read', "
      "'subject', 'paired:x', 't', 't')");
  EXPECT_FALSE(stats().permission_confirmed);
}

// A stored value of the wrong type in any column read fails the statistics instead of counting
// as a converted text.
TEST_F(CaptureUsageTest, AColumnOfAnotherTypeFailsTheQuery) {
  struct Case {
    const char* change;
    const char* error;
  };
  // X'41' is a blob literal, which SQLite stores as a blob even in a column of text affinity; a
  // plain number could be turned into text there and hide the error. The index in each message is
  // the position in the SELECT list: receipts read note_id, created_at, first_used_at as 0, 1, 2.
  for (const Case& c : {
           Case{"UPDATE media_jobs SET created_at = X'41'",
                "invalid column type at index 0: created_at"},
           Case{"UPDATE browser_capture_images SET operation_id = X'41'",
                "invalid column type at index 0: operation_id"},
           Case{"UPDATE nuvra_note_capture_receipts SET created_at = X'41'",
                "invalid column type at index 1: created_at"},
           Case{"UPDATE nuvra_note_capture_receipts SET first_used_at = X'41'",
                "invalid column type at index 2: first_used_at"},
           Case{"UPDATE image_references SET first_used_at = X'41'",
                "invalid column type at index 1: first_used_at"},
       }) {
    SCOPED_TRACE(c.change);
    // Clears what the previous case changed, since its wrong value would fail the check made
    // before the next change.
    for (const char* table : {"media_jobs", "browser_capture_images", "nuvra_note_capture_receipts",
                              "image_references"}) {
      sql(fmt::format("DELETE FROM {}", table));
    }
    // Every table read gets a row; an UPDATE on an empty table would change nothing and the
    // statistics would succeed.
    capture("c1", "2026-03-01T10:00:00Z");
    job("j1", "2026-03-02T10:00:00Z", {"c1"});
    receipt("n1", "note-1", "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z");
    reference("r1", "2026-03-01T10:00:00Z", "2026-03-02T10:00:00Z");
    // Proves that the rows are readable as inserted, so the failure below comes from the change
    // alone.
    ASSERT_TRUE(compute_browser_capture_usage_stats(db_, false));
    sql(c.change);
    auto failed = compute_browser_capture_usage_stats(db_, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.error);
  }
}

}  // namespace
}  // namespace nuvra::domain::browser_capture
