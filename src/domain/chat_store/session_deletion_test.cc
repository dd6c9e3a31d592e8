// Deleting chat sessions: the soft delete and its restore window, and a purge that removes the
// conversation with every row it owns while listing the artifacts it leaves in place.
#include "domain/chat_store/session_deletion.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/snapshot_store.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/stream_events.h"
#include "domain/context_memory/memory_store.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Adds helpers for planting messages, snapshots and memory to the shared chat store fixture. An
// ASSERT inside a helper ends only that helper, though the test is still marked as failed.
class SessionDeletionTest : public ChatStoreTest {
 protected:
  // `parts` and `metadata` must be valid JSON, as they are parsed before being stored. A test that
  // needs broken text has to write it with SQL afterwards.
  void message(std::string id, std::string thread_id, std::string parts, std::string metadata) {
    AppendChatMessageInput in;
    in.message_id = id;
    in.thread_id = thread_id;
    in.role = "assistant";
    in.source = "chat_v2";
    in.status = "complete";
    in.message_schema_version = 1;
    in.protocol_version = 1;
    in.parts_json = json::parse(parts).value();
    in.metadata_json = json::parse(metadata).value();
    auto m = store_chat_message(c_, in);
    ASSERT_TRUE(m) << m.error().text();
  }
  // Stores one snapshot holding an entry with no messages for each id. The first id becomes the
  // active session, so the list must not be empty.
  void save_sessions(std::vector<std::string> ids) {
    bj::array sessions;
    for (const auto& id : ids) {
      sessions.push_back(
          bj::object{{"session", bj::object{{"id", id}}}, {"messages", bj::array()}});
    }
    SaveChatV2SnapshotInput in;
    in.active_session_id = ids.front();
    in.next_id = 1;
    in.snapshot_json = bj::object{{"sessions", sessions}};
    auto saved = save_chat_v2_snapshot(c_, in);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // The condition goes into the SQL as written, so "1" counts the whole table. The count comes
  // back as text, hence the comparisons with "0" and "1".
  std::string count(std::string_view table, std::string_view where) {
    return scalar(fmt::format("SELECT count(*) FROM {} WHERE {}", table, where));
  }
  fs::path memory() { return context_memory::context_memory_records_path(); }
};

// Moves a manual clock across the edge of the restore window, so the expected dates are exact and
// do not depend on when the test runs.
TEST_F(SessionDeletionTest, SoftDeleteKeepsItsFirstDatesAndRestoresOnlyBeforeThePurgeDate) {
  thread("s1", project_id_);
  ManualClock clock(parse_rfc3339("2026-03-01T10:00:00+00:00").value());
  ScopedClockForTesting installed(clock);

  auto first = mark_chat_session_deleted(c_, " s1 ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_EQ(first->deleted_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(first->purge_after, "2026-03-04T10:00:00+00:00");
  // An hour passes between the two deletes. Had the second one written its own dates, both would
  // be an hour later.
  clock.advance(std::chrono::hours(1));
  auto again = mark_chat_session_deleted(c_, "s1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->deleted_at, first->deleted_at);
  EXPECT_EQ(again->purge_after, first->purge_after);

  // Exactly at the purge date the restore already comes too late. That is a success with an empty
  // result, and the row stays deleted.
  clock.set(parse_rfc3339("2026-03-04T10:00:00+00:00").value());
  auto late = reactivate_chat_session(c_, "s1");
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_FALSE(*late);
  EXPECT_EQ(scalar("SELECT status FROM chat_threads"), "deleted");
  // The clock is set back to one second before the purge date, the other side of the same edge.
  // This works because the refused attempt changed nothing.
  clock.set(parse_rfc3339("2026-03-04T09:59:59+00:00").value());
  auto restored = reactivate_chat_session(c_, "s1");
  ASSERT_TRUE(restored) << restored.error().text();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->session_id, "s1");
  // IS NULL gives 1 for each cleared date, so "11" means that both are gone.
  EXPECT_EQ(scalar("SELECT status || '|' || (deleted_at IS NULL) || (purge_after IS NULL) FROM "
                   "chat_threads"),
            "active|11");
}

// Covers empty and whitespace-only ids, which are refused alike, and an unknown id, which is an
// error for the soft delete but a plain unpurged report for the purge.
TEST_F(SessionDeletionTest, RefusalsOfEveryOperation) {
  for (std::string_view id : {"", "   "}) {
    EXPECT_EQ(mark_chat_session_deleted(c_, id).error().text(), "Chat Session id cannot be empty");
    EXPECT_EQ(reactivate_chat_session(c_, id).error().text(), "Chat Session id cannot be empty");
    EXPECT_EQ(purge_chat_session(c_, memory(), id).error().text(),
              "Chat Session id cannot be empty");
  }
  EXPECT_EQ(mark_chat_session_deleted(c_, "nope").error().text(),
            "Chat Session not found or already purged: nope");
  auto unknown = purge_chat_session(c_, memory(), "nope");
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_FALSE(unknown->purged);
  // The purge does not assign these two flags, so they keep the true they start with even when
  // nothing was done.
  EXPECT_TRUE(unknown->preserved_promoted_memory && unknown->user_owned_files_preserved);
}

// Sessions a, b and c are deleted at 0, 250 and 500 milliseconds past the same second, so c must
// come first.
TEST_F(SessionDeletionTest, ListingIsNewestFirstWithinItsLimits) {
  ManualClock clock(parse_rfc3339("2026-03-01T10:00:00+00:00").value());
  ScopedClockForTesting installed(clock);
  for (std::string id : {"a", "b", "c"}) {
    thread(id, project_id_);
    ASSERT_TRUE(mark_chat_session_deleted(c_, id));
    // All three in one second: the order rests on the fractions.
    clock.advance(std::chrono::milliseconds(250));
  }
  // An active session is added to show that the list leaves it out.
  thread("live", project_id_);
  struct Case {
    std::uint32_t limit;
    std::vector<std::string> ids;
  } cases[] = {{0, {"c"}}, {2, {"c", "b"}}, {500, {"c", "b", "a"}}};
  // 0 is treated as 1 and returns only the newest. 500 is over the maximum but is accepted, and
  // returns the three there are.
  for (const Case& c : cases) {
    auto listed = query_deleted_chat_sessions(c_, c.limit);
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    for (const auto& s : *listed) ids.push_back(s.session_id);
    EXPECT_EQ(ids, c.ids) << c.limit;
  }
}

// Two conversations share the same tables and one snapshot. Purging s1 must clear its rows in each
// of them and leave those of s2 untouched.
TEST_F(SessionDeletionTest, APurgeRemovesTheConversationAndListsWhatItLeaves) {
  thread("s1", project_id_);
  thread("s2", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  ASSERT_TRUE(finish("r1", "complete"));
  ASSERT_TRUE(start("r2", "s2"));
  // The references sit at different depths in both JSON columns. " art-2 " needs trimming, and
  // art-1 is named again by the next message along with a blank id that must not be listed.
  message("m1", "s1", R"([{"type":"artifact","artifact":{"artifactId":" art-2 "}}])",
          R"({"nuvra":{"deliverableId":"d-1","x":[{"artifactId":"art-1"}]}})");
  message("m2", "s1", R"([{"artifactId":"art-1"},{"artifactId":"  "}])", "{}");
  // The message helper accepts only valid JSON, so the broken metadata is written directly. The
  // purge must get past it and still read the parts of the same message.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE chat_messages SET metadata_json = 'not json' WHERE "
                             "message_id = 'm2'",
                             {}));
  AppendChatV2StreamEventInput event;
  event.session_id = "s1";
  event.turn_id = "r1";
  event.message_id = "m1";
  event.event_type = "message_delta";
  event.payload_json = bj::object{{"delta", "x"}};
  auto appended = append_chat_v2_stream_event(c_, event);
  ASSERT_TRUE(appended) << appended.error().text();
  save_sessions({"s1", "s2"});

  // s1 was not soft-deleted first, which shows that a direct purge also takes an active session.
  auto report = purge_chat_session(c_, memory(), "s1");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->purged);
  EXPECT_EQ(report->deleted_session_memory_count, 0u);
  // art-1 comes first although art-2 was stored earlier, and it appears once despite being named
  // twice: the list is sorted and free of repeats.
  EXPECT_EQ(report->preserved_artifact_refs, (std::vector<std::string>{"art-1", "art-2"}));
  EXPECT_EQ(report->preserved_deliverable_refs, (std::vector<std::string>{"d-1"}));
  // Compares the whole JSON text, so renaming, adding or reordering a field of the record fails
  // here.
  EXPECT_EQ(to_json_text(*report),
            R"({"sessionId":"s1","purged":true,"deletedSessionMemoryCount":0,)"
            R"("preservedPromotedMemory":true,"preservedArtifactRefs":["art-1","art-2"],)"
            R"("preservedDeliverableRefs":["d-1"],"userOwnedFilesPreserved":true})");

  EXPECT_EQ(count("chat_threads", "thread_id = 's1'"), "0");
  EXPECT_EQ(count("chat_messages", "thread_id = 's1'"), "0");
  EXPECT_EQ(count("chat_runs", "thread_id = 's1'"), "0");
  EXPECT_EQ(count("chat_v2_stream_events", "session_id = 's1'"), "0");
  EXPECT_EQ(count("chat_v2_session_details", "session_id = 's1'"), "0");
  EXPECT_EQ(count("execution_runs", "owner_id = 'r1'"), "0");
  // The other conversation keeps all of its rows and its snapshot entry.
  EXPECT_EQ(count("chat_runs", "thread_id = 's2'"), "1");
  EXPECT_EQ(count("execution_runs", "owner_id = 'r2'"), "1");
  EXPECT_EQ(count("chat_v2_session_details", "session_id = 's2'"), "1");
  // Joins the session ids left in the snapshot. Only s2 remains, so the entry of s1 was cut out
  // and the document itself was kept.
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(value, '$.session.id')) FROM "
                   "chat_v2_snapshots, json_each(snapshot_json, '$.sessions')"),
            "s2");
}

// The changed owner is noticed only after the transaction has begun. The purge returns without a
// commit, and the three counts show that the thread, its run and its message are still there.
TEST_F(SessionDeletionTest, AForeignLedgerOwnerRollsThePurgeBack) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  message("m1", "s1", "[]", "{}");
  ASSERT_TRUE(run_with_texts(c_, "UPDATE execution_runs SET owner_id = 'someone-else'", {}));
  auto r = purge_chat_session(c_, memory(), "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Chat execution owner link is incompatible during purge: r1");
  EXPECT_EQ(count("chat_threads", "1"), "1");
  EXPECT_EQ(count("chat_runs", "1"), "1");
  EXPECT_EQ(count("chat_messages", "1"), "1");
}

// "old" falls due on 4 March at 10:00 and "recent", deleted a day later, on 5 March. "live" has no
// purge date at all.
TEST_F(SessionDeletionTest, OnlyDeletedSessionsWhosePurgeDateHasComeArePurged) {
  ManualClock clock(parse_rfc3339("2026-03-01T10:00:00+00:00").value());
  ScopedClockForTesting installed(clock);
  thread("old", project_id_);
  ASSERT_TRUE(mark_chat_session_deleted(c_, "old"));
  clock.advance(std::chrono::hours(24));
  thread("recent", project_id_);
  ASSERT_TRUE(mark_chat_session_deleted(c_, "recent"));
  thread("live", project_id_);

  // It is now 2 March, inside both windows, so the result is an empty list and not an error.
  auto none = purge_expired_deleted_chat_sessions(c_, memory());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // Set to the exact purge date of "old", the moment at which a restore is first refused.
  clock.set(parse_rfc3339("2026-03-04T10:00:00+00:00").value());
  auto due = purge_expired_deleted_chat_sessions(c_, memory());
  ASSERT_TRUE(due) << due.error().text();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].session_id, "old");
  // The inner query fixes the order, since group_concat alone does not promise one.
  EXPECT_EQ(scalar("SELECT group_concat(thread_id) FROM (SELECT thread_id FROM chat_threads "
                   "ORDER BY thread_id)"),
            "live,recent");
}

// Records filed under session:s1 and thread:s1 both belong to the session and are forgotten. The
// one under session:s2 has to survive.
TEST_F(SessionDeletionTest, PurgeForgetsTheSessionsOwnMemory) {
  thread("s1", project_id_);
  fs::create_directories(memory().parent_path());
  // ID and NS are placeholders. The search is case-sensitive and takes the first match, so the
  // keys "id" and "primaryNamespace" are not hit.
  const std::string record =
      R"({"id":"ID","primaryNamespace":"NS","recordKind":"project_fact","title":"t","summary":"s",)"
      R"("retentionPolicy":{"maxAgeDays":null,"maxRecords":100,"clearable":true,)"
      R"("semanticRetrieval":true},"searchable":true,"createdAt":"2026-01-01T00:00:00+00:00",)"
      R"("updatedAt":"2026-01-01T00:00:00+00:00",)"
      R"("redactionReport":{"textRedactions":0,"blockedSecretHits":0}})";
  std::string doc = R"({"version":3,"records":[)";
  const std::pair<const char*, const char*> records[] = {
      {"a", "session:s1"}, {"b", "thread:s1"}, {"c", "session:s2"}};
  for (const auto& [id, ns] : records) {
    std::string r = record;
    r.replace(r.find("ID"), 2, id);
    r.replace(r.find("NS"), 2, ns);
    // Puts a comma before each record but the first, which is recognised by the document still
    // ending in the opening bracket.
    doc += (doc.back() == '[' ? "" : ",") + r;
  }
  { std::ofstream(memory()) << doc << "]}"; }
  auto report = purge_chat_session(c_, memory(), "s1");
  ASSERT_TRUE(report) << report.error().text();
  // Records a and b. The count comes from the memory store, not from database rows.
  EXPECT_EQ(report->deleted_session_memory_count, 2u);
  auto left = context_memory::read_context_memory_store(
      context_memory::unscoped_context_memory_store(memory()));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->records.size(), 1u);
  EXPECT_EQ(left->records[0].id, "c");
}

// "[]" is valid JSON but not the object with "version" and "records" that the store is written as
// elsewhere in these tests. The memory step runs before the transaction opens, so the thread is
// still there afterwards.
TEST_F(SessionDeletionTest, AMemoryStoreItCannotReadStopsThePurgeBeforeAnyRowGoes) {
  thread("s1", project_id_);
  fs::create_directories(memory().parent_path());
  { std::ofstream(memory()) << "[]"; }
  auto r = purge_chat_session(c_, memory(), "s1");
  ASSERT_FALSE(r);
  // Only the start of the text is checked, as the rest is the detail of the particular failure.
  EXPECT_TRUE(r.error().text().starts_with("parse context memory store failed: "))
      << r.error().text();
  EXPECT_EQ(count("chat_threads", "1"), "1");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
