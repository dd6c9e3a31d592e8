// The saved chat state: what a save stores (index row, one gzip row per sent session, nothing
// the canonical store holds), what survives a save, the loads, faults of the detail rows, the
// rewrite of documents stored whole, and the admission load of the first screen.
#include "domain/chat_store/snapshot_store.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/canonical_projection.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/session_hydration.h"
#include "domain/chat_store/snapshot_document.h"
#include "domain/chat_store/storage_boundary.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bjson = boost::json;

// Bad text is a non-fatal failure that prints the text; the caller then goes on with a JSON null,
// so a following `.as_array()` or `.at()` on it throws instead of comparing anything.
bjson::value parse_json_text(std::string_view text) {
  auto v = nuvra::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bjson::value());
}

// The expected literals below list object members alphabetically, even where the input put
// "session" before "messages". A new expectation has to be written in that order, because the
// comparison is on text.
std::string snapshot_text(const bjson::value& v) { return nuvra::json::write(v); }

// Tests write canonical rows through `message` and interface documents through `save`, both on the
// connection `c_`, then look at the outcome through the returned record, through `detail`, or by
// raw SQL where a column or the stored bytes matter.
class SnapshotStoreTest : public ChatStoreTest {
 protected:
  // `at` fills both timestamps, so a test fixes the order of messages by the times it passes. The
  // thread has to be created first with `thread(...)`. Leaving `run` out stores a message that
  // belongs to no run.
  void message(std::string id, std::string thread_id, std::string role, std::string at,
               std::string body, std::optional<std::string> run = std::nullopt,
               std::string status = "complete") {
    AppendChatMessageInput in;
    in.message_id = id;
    in.thread_id = thread_id;
    in.run_id = run;
    in.role = role;
    in.source = "chat_v2";
    in.status = status;
    in.message_schema_version = 1;
    in.protocol_version = 1;
    in.parts_json = bjson::array{bjson::object{{"type", "text"}, {"text", body}}};
    in.metadata_json = bjson::object();
    in.created_at = at;
    in.updated_at = at;
    auto m = store_chat_message(c_, in);
    // A fatal assertion in a void helper leaves only the helper: the test is marked failed, but
    // its body carries on without the message.
    ASSERT_TRUE(m) << m.error().text();
  }

  // Leaves `snapshot_id` unset, which stores under "default", the id that `detail` and the listing
  // tests read. The result is returned unchecked so that tests of refused saves can look at the
  // error.
  Result<ChatV2SnapshotRecord> save(std::string_view document, std::string active = "s1",
                                    std::int64_t next_id = 7) {
    SaveChatV2SnapshotInput in;
    in.active_session_id = active;
    in.next_id = next_id;
    in.snapshot_json = parse_json_text(document);
    return save_chat_v2_snapshot(c_, in);
  }

  std::string detail(std::string_view session) {
    auto d = load_chat_session_detail(c_, "default", session);
    if (!d) return "error: " + d.error().text();
    return *d ? snapshot_text(**d) : "<none>";
  }
};

TEST_F(SnapshotStoreTest, SaveStoresTheIndexAndOneGzipRowPerSession) {
  // The thread and its stored message make "m1" canonical. Without them s1 would be treated like
  // s2 below, and m1's text would stay in the detail row.
  thread("s1");
  message("m1", "s1", "user", "2026-01-01T00:00:01+00:00", "hi");
  // Each odd member has an expected fate: "extra" is dropped from the document, "local" has no
  // canonical row and so keeps its text in the detail, and " s2 " keeps its padding in the header
  // while its row is keyed by the trimmed "s2".
  auto r = save(R"({"extra":1,"sessions":[
      {"session":{"id":"s1","title":"One"},"ledgerEvents":[1],"supportTraces":[2],
       "messages":[{"id":"m1","parts":[{"type":"text","text":"hi"}],"role":"user"},
                   {"id":"local","parts":[{"type":"text","text":"draft"}],"status":"x"}]},
      {"session":{"id":" s2 "},"messages":[],"ledgerEvents":[3],"historyDetail":true}]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->snapshot_id, "default");
  // The index is what a first listing needs: session headers plus a last message whose parts are
  // emptied. Ledger events are absent and traces are empty here, even for s2, whose detail row
  // does keep its ledger.
  EXPECT_EQ(
      snapshot_text(r->snapshot_json),
      R"({"activeSessionId":"s1","nextId":7,"schemaVersion":1,"sessions":[{"historyDetail":false,"messages":[{"id":"local","parts":[],"status":"x"}],"selectedContextRefs":[],"session":{"id":"s1","title":"One"},"supportTraces":[]},{"historyDetail":false,"messages":[],"selectedContextRefs":[],"session":{"id":" s2 "},"supportTraces":[]}]})");
  // The canonical message keeps only its reference; the session's traces and ledger go with it.
  EXPECT_EQ(
      detail("s1"),
      R"({"messages":[{"canonicalMessageRef":{"messageId":"m1","source":"chat_messages"},"id":"m1","parts":[],"role":"user"},{"id":"local","parts":[{"text":"draft","type":"text"}],"status":"x"}],"session":{"id":"s1","title":"One"},"storageBoundaryVersion":1,"supportTraces":[]})");
  // A session none of whose messages is canonical keeps its members (the flag is stripped).
  EXPECT_EQ(detail("s2"), R"({"ledgerEvents":[3],"messages":[],"session":{"id":" s2 "}})");
  // The recorded size is that of the JSON text in bytes before compression, so it must equal the
  // length of the text read back.
  EXPECT_EQ(scalar("SELECT uncompressed_bytes FROM chat_v2_session_details WHERE session_id = "
                   "'s2'"),
            std::to_string(detail("s2").size()));
  // 1F 8B is the gzip signature and 08 the deflate method. The middle "1" is SQLite's true:
  // `compressed_bytes` equals the real length of the blob.
  EXPECT_EQ(scalar("SELECT hex(substr(detail_json_gzip, 1, 3)) || ':' || (compressed_bytes = "
                   "length(detail_json_gzip)) || ':' || scope_kind FROM chat_v2_session_details "
                   "WHERE session_id = 's1'"),
            "1F8B08:1:local_user");
}

// Each case breaks a single rule and satisfies the other two, so the error text shows which check
// refused it.
TEST_F(SnapshotStoreTest, SaveRefusalsWriteNothing) {
  struct Case {
    std::string active;
    std::int64_t next_id;
    std::string document;
    std::string error;
  } cases[] = {
      {"  ", 1, "{}", "chat_v2 snapshot activeSessionId cannot be empty"},
      {"s1", 0, "{}", "chat_v2 snapshot nextId must be positive"},
      {"s1", 1, "[]", "chat_v2 snapshotJson must be an object"},
  };
  for (const Case& c : cases) {
    auto r = save(c.document, c.active, c.next_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Both tables are counted because a save writes to both; a refusal has to come before either
  // write.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_v2_snapshots"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_v2_session_details"), "0");
}

TEST_F(SnapshotStoreTest, SessionsNoLongerSentStayWhileTheirDetailExists) {
  ASSERT_TRUE(save(R"({"sessions":[{"session":{"id":"a"},"messages":[{"id":"x1"}]},
                                   {"session":{"id":"b"}},{"session":{"id":"c"}}]})"));
  // Kept to show that a later save updates the same snapshot row: its creation time must survive.
  const std::string created = scalar("SELECT created_at FROM chat_v2_snapshots");
  // "a" is sent as its index entry: its full state comes back under the sent header.
  auto r = save(R"({"sessions":[{"session":{"id":"a","title":"new"},"historyDetail":false,
                                 "messages":[]}]})");
  ASSERT_TRUE(r) << r.error().text();
  // The two sources are merged: message x1 comes from the stored detail, because the sent state is
  // only an index entry with an empty message list, while the title "new" comes from the sent
  // header. Taking the empty list literally would lose the history.
  EXPECT_EQ(detail("a"), R"({"messages":[{"id":"x1"}],"session":{"id":"a","title":"new"}})");
  std::vector<std::string> ids;
  for (const auto& s : r->snapshot_json.at("sessions").as_array()) {
    ids.emplace_back(session_state_id(s)->c_str());
  }
  // Sent sessions come first, then the unsent ones whose detail rows exist, in their earlier
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r->created_at, created);

  // Session b had no thread row until now, and the update below needs one to mark as deleted.
  // Having no thread did not remove b from the previous save; a thread with status 'deleted' does.
  thread("b");
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET status = 'deleted' WHERE thread_id = 'b'"));
  auto dropped = save(R"({"sessions":[{"session":{"id":"a"}}]})");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(snapshot_text(dropped->snapshot_json.at("sessions").at(1).at("session")),
            R"({"id":"c"})");
  // Two entries are left, a and c: c has moved up to the index b held.
  EXPECT_EQ(dropped->snapshot_json.at("sessions").as_array().size(), 2u);
}

TEST_F(SnapshotStoreTest, AFailedDetailWriteLeavesTheSnapshotRowUnchanged) {
  ASSERT_TRUE(save(R"({"sessions":[{"session":{"id":"good"},"messages":[{"id":"1"}]}]})"));
  // Joins the columns a save could change into one string, so a single comparison covers the
  // document, the time and the counter.
  const std::string row =
      scalar("SELECT snapshot_json || '|' || updated_at || '|' || next_id FROM chat_v2_snapshots");
  const std::string good = scalar(
      "SELECT hex(detail_json_gzip) || updated_at FROM "
      "chat_v2_session_details WHERE session_id = 'good'");
  // RAISE(ABORT) undoes just the failing statement and leaves the surrounding transaction open.
  // Work done earlier in the save is therefore undone only if the save itself rolls back, which is
  // what the checks below establish.
  ASSERT_TRUE(
      c_.exec("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON main.chat_v2_session_details "
              "WHEN NEW.session_id = 'bad' BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  // Everything sent differs from what is stored: message 2 instead of 1 for "good", and next id 9
  // instead of 7. A partial write would show up in the row or in the blob.
  auto r = save(R"({"sessions":[{"session":{"id":"good"},"messages":[{"id":"2"}]},
                                {"session":{"id":"bad"}}]})",
                "good", 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "写入 chat_v2 session detail 失败: disk full");
  EXPECT_EQ(scalar("SELECT snapshot_json || '|' || updated_at || '|' || next_id FROM "
                   "chat_v2_snapshots"),
            row);
  EXPECT_EQ(scalar("SELECT hex(detail_json_gzip) || updated_at FROM chat_v2_session_details WHERE "
                   "session_id = 'good'"),
            good);
  // One row, that of "good": no trace of "bad" is left.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_v2_session_details"), "1");
}

TEST_F(SnapshotStoreTest, ACorruptDetailRowLoadsAsItsIndexEntry) {
  // s1 is also the default active session, so the admission load below tries its detail too. The
  // attachments and the text exist only in the detail row; their absence later proves that the
  // index entry was used.
  ASSERT_TRUE(save(R"({"sessions":[{"session":{"id":"s1"},"messages":[{"id":"1","role":"user",
      "parts":[{"type":"text","text":"long"}],"attachments":[1]}]},{"session":{"id":"s2"}}]})"));
  // A stream cut short, then one whose body is not deflate data.
  for (std::string_view blob : {"substr(detail_json_gzip, 1, 12)", "x'1f8b0800000000000003ffff'"}) {
    // A gzip header takes 10 bytes, so the 12-byte cut leaves two bytes of data. In the second
    // blob the header is intact but FF begins a block of the reserved deflate type 3. Each pass
    // overwrites the column, so the cases do not build on each other.
    ASSERT_TRUE(c_.exec(fmt::format(
        "UPDATE chat_v2_session_details SET detail_json_gzip = {} WHERE session_id = 's1'", blob)));
    // Reading the one row directly reports the fault; the loads below absorb it, so one damaged
    // session does not take the whole chat list with it.
    EXPECT_TRUE(detail("s1").starts_with("error: 解压 chat_v2 session detail 失败: "))
        << detail("s1");
    auto loaded = load_chat_v2_snapshot(c_);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text());
    EXPECT_EQ(
        snapshot_text((*loaded)->snapshot_json.at("sessions").at(0)),
        R"({"historyDetail":false,"messages":[{"id":"1","parts":[],"role":"user"}],"selectedContextRefs":[],"session":{"id":"s1"},"supportTraces":[]})");
    // The active session would normally come back in full; with an unreadable detail it still
    // comes back under its header instead of failing the first screen.
    auto admitted = load_chat_v2_snapshot_for_admission(c_);
    ASSERT_TRUE(admitted && *admitted);
    EXPECT_EQ(snapshot_text((*admitted)->snapshot_json.at("sessions").at(0).at("session")),
              R"({"id":"s1"})");
  }
}

TEST_F(SnapshotStoreTest, ListingFillReplacesCompactEntriesByTheirStoredDetail) {
  const std::string at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(save(R"({"sessions":[]})"));
  // Rows are written directly, without a save, to get shapes a save would not produce: a bare
  // array, and an object with no session.
  for (auto [session, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"s1",
            R"({"session":{"id":"s1","title":"stored"},"messages":[1],"historyDetail":true})"},
           {"s2", R"([1,2])"},
           {"s3", R"({"messages":[3]})"}}) {
    ASSERT_TRUE(write_chat_v2_session_detail(c_, "default", session, text, at));
  }
  // Only an entry with `historyDetail` false and a text session id is looked up. s1 takes the
  // stored messages but keeps its listed title; s2 becomes the stored array as it is; "gone" has
  // no row and stays. The two s3 entries, flagged true or unflagged, are not filled although a row
  // exists. A numeric id, a session that is no object and a plain string pass through. Positions
  // are kept, and the flag is removed from every object.
  const bjson::array entries = parse_json_text(R"([
      {"session":{"id":"s1","title":"listed"},"historyDetail":false},
      {"session":{"id":"s2"},"historyDetail":false},
      {"session":{"id":"gone"},"historyDetail":false,"messages":[]},
      {"session":{"id":"s3"},"historyDetail":true},
      {"session":{"id":"s3"}},
      {"session":{"id":7},"historyDetail":false},
      {"session":"s3","historyDetail":false},
      "text"])")
                                   .as_array();
  auto filled = hydrate_chat_session_details(c_, "default", entries);
  ASSERT_TRUE(filled) << filled.error().text();
  EXPECT_EQ(
      snapshot_text(*filled),
      R"([{"messages":[1],"session":{"id":"s1","title":"listed"}},[1,2],{"messages":[],"session":{"id":"gone"}},{"session":{"id":"s3"}},{"session":{"id":"s3"}},{"session":{"id":7}},{"session":"s3"},"text"])");
  // Another snapshot's rows are not read.
  auto other = hydrate_chat_session_details(c_, "other", entries);
  ASSERT_TRUE(other);
  EXPECT_EQ(snapshot_text(other->at(0)), R"({"session":{"id":"s1","title":"listed"}})");
}

// Unlike the snapshot loads, which fall back to the index entry, this fill returns an error for
// the whole list, even though "ok" comes first and is readable. Each stage has its own error
// prefix: parsing, decompressing, reading.
TEST_F(SnapshotStoreTest, ListingFillFailsWholeOnABadDetail) {
  const std::string at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(save(R"({"sessions":[]})"));
  ASSERT_TRUE(write_chat_v2_session_detail(c_, "default", "ok", R"({"a":1})", at));
  // The writer compresses the text without parsing it, so the bad JSON is found only on reading.
  ASSERT_TRUE(write_chat_v2_session_detail(c_, "default", "bad", "{not json", at));
  const bjson::array entries = parse_json_text(R"([
      {"session":{"id":"ok"},"historyDetail":false},
      {"session":{"id":"bad"},"historyDetail":false}])")
                                   .as_array();
  auto parsed = hydrate_chat_session_details(c_, "default", entries);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().text().starts_with("解析 chat_v2 session detail 失败: "))
      << parsed.error().text();
  // The bytes 7b 7d are a plain "{}": valid JSON but not gzip, so the fill fails before it gets to
  // parsing.
  ASSERT_TRUE(c_.exec(
      "UPDATE chat_v2_session_details SET detail_json_gzip = x'7b7d' WHERE session_id = 'bad'"));
  auto unzipped = hydrate_chat_session_details(c_, "default", entries);
  ASSERT_FALSE(unzipped);
  EXPECT_TRUE(unzipped.error().text().starts_with("解压 chat_v2 session detail 失败: "))
      << unzipped.error().text();
  // With the table gone the query itself fails, which gives the third prefix.
  ASSERT_TRUE(c_.exec("DROP TABLE chat_v2_session_details"));
  auto dropped = hydrate_chat_session_details(c_, "default", entries);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().text().starts_with("读取 chat_v2 session detail 失败: "))
      << dropped.error().text();
}

TEST_F(SnapshotStoreTest, DocumentsStoredWholeAreRewrittenToTheirIndex) {
  ASSERT_TRUE(save(R"({"sessions":[{"session":{"id":"a"}}]})", "a", 3));
  // Needs no WHERE: "a" has the only detail row at this point.
  const std::string a_row = scalar("SELECT hex(detail_json_gzip) FROM chat_v2_session_details");
  const std::string updated = scalar("SELECT updated_at FROM chat_v2_snapshots");
  // Puts a full document straight into the column, with an active id and a next id that disagree
  // with the row's own columns, one session without a detail row (b) and one state with no session
  // at all.
  ASSERT_TRUE(c_.exec(R"(UPDATE chat_v2_snapshots SET snapshot_json = '{"activeSessionId":"zz",
      "nextId":99,"other":true,"sessions":[{"session":{"id":"a"},"messages":[{"id":"q"}]},
      {"session":{"id":"b"},"messages":[{"id":"m","parts":[1]}]},{"nosession":1}]}')"));
  // The read does the rewrite: it returns the index form and also stores it, along with the detail
  // rows that are needed.
  auto row = read_latest_chat_v2_snapshot_row(c_);
  ASSERT_TRUE(row && *row) << (row ? "none" : row.error().text());
  // The columns win over the document: active "a" and next id 3, not "zz" and 99. "other" and the
  // state without a session are dropped, and parts are emptied.
  EXPECT_EQ(
      snapshot_text((*row)->snapshot_json),
      R"({"activeSessionId":"a","nextId":3,"schemaVersion":1,"sessions":[{"historyDetail":false,"messages":[{"id":"q","parts":[]}],"selectedContextRefs":[],"session":{"id":"a"},"supportTraces":[]},{"historyDetail":false,"messages":[{"id":"m","parts":[]}],"selectedContextRefs":[],"session":{"id":"b"},"supportTraces":[]}]})");
  // An existing detail row is not replaced by the copy inside the old document, which holds
  // message q; only b, which had no row, gets one from it.
  EXPECT_EQ(
      scalar("SELECT hex(detail_json_gzip) FROM chat_v2_session_details WHERE session_id='a'"),
      a_row);
  EXPECT_EQ(detail("b"), R"({"messages":[{"id":"m","parts":[1]}],"session":{"id":"b"}})");
  // The rewrite changes the form, not the age, so the snapshot keeps its update time. The new row
  // for b takes that time as its creation time, which is why both rows are counted next.
  EXPECT_EQ(scalar("SELECT updated_at FROM chat_v2_snapshots"), updated);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM chat_v2_session_details WHERE created_at = '" + updated + "'"),
      "2");
  // Nothing left to do: a second read changes nothing.
  const std::string stored = scalar("SELECT snapshot_json FROM chat_v2_snapshots");
  ASSERT_TRUE(migrate_legacy_chat_v2_snapshots(c_));
  EXPECT_EQ(scalar("SELECT snapshot_json FROM chat_v2_snapshots"), stored);

  // Text that does not parse cannot be rewritten; the read returns an error instead of an empty
  // snapshot.
  ASSERT_TRUE(c_.exec("UPDATE chat_v2_snapshots SET snapshot_json = 'not json'"));
  auto broken = read_latest_chat_v2_snapshot_row(c_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("解析 legacy chat_v2 snapshot JSON 失败: "));
}

TEST_F(SnapshotStoreTest, ProjectionRefreshesShownMessagesAndInsertsMissingOnes) {
  thread("s1");
  message("m1", "s1", "user", "2026-01-01T00:00:01+00:00", "one");
  message("m2", "s1", "assistant", "2026-01-01T00:00:02+00:00", "two", "r1", "in_progress");
  message("m3", "s1", "user", "2026-01-01T00:00:03+00:00", "three", std::nullopt, "in_progress");
  message("m4", "s1", "assistant", "2026-01-01T00:00:04+00:00", "four", "r2", "error");
  // The state shows m1, a local message and m3. The gaps are filled by canonical order: m2 goes in
  // before m3, and m4 at the end, giving m1, local, m2, m3, m4.
  auto projected = project_canonical_chat_session(
      c_, parse_json_text(R"({"session":{"id":"s1"},"messages":[{"id":"m1","status":"streaming",
        "turnId":"keep"},{"local":true},{"id":"m3","parts":[]}]})"));
  const bjson::array& m = projected.at("messages").as_array();
  ASSERT_EQ(m.size(), 5u);
  // Text, status and times come from the stored message, so "streaming" becomes "complete". The
  // message has no run, so the "keep" turn id already shown is left alone.
  EXPECT_EQ(
      snapshot_text(m[0]),
      R"({"createdAt":"2026-01-01T00:00:01+00:00","id":"m1","parts":[{"text":"one","type":"text"}],"status":"complete","turnId":"keep","updatedAt":"2026-01-01T00:00:01+00:00"})");
  EXPECT_EQ(snapshot_text(m[1]), R"({"local":true})");
  EXPECT_EQ(
      snapshot_text(m[2]),
      R"({"createdAt":"2026-01-01T00:00:02+00:00","id":"m2","parts":[{"text":"two","type":"text"}],"role":"assistant","sessionId":"s1","sourceId":"nuvra_runtime","status":"streaming","turnId":"r1","updatedAt":"2026-01-01T00:00:02+00:00"})");
  // m3 and m2 are both stored as in_progress, yet m3 shows "pending" because its role is user,
  // while the assistant's m2 shows "streaming".
  EXPECT_EQ(m[3].at("status").as_string(), "pending");
  EXPECT_EQ(m[4].at("id").as_string(), "m4");
  EXPECT_EQ(m[4].at("status").as_string(), "failed");

  // A state the interface never stored, built from the thread alone.
  auto t = query_chat_thread_snapshot(c_, "s1");
  ASSERT_TRUE(t && *t);
  auto built = session_state_from_chat_thread(c_, **t);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->at("session").at("sourceId").as_string(), "openclaw_gateway");
  // With no earlier state to keep a turn id from, a message without a run gets an explicit null.
  EXPECT_TRUE(built->at("messages").at(0).at("turnId").is_null());
  // The session's time is that of m4, the newest message.
  EXPECT_EQ(built->at("session").at("updatedAt").as_string(), "2026-01-01T00:00:04+00:00");
}

TEST_F(SnapshotStoreTest, DisplayStatusAndSourceIdTables) {
  // The role decides only for "streaming" and "in_progress": the former gives streaming for the
  // assistant and complete for the user, the latter streaming and pending. The padded " blocked "
  // shows that the status is trimmed before it is matched.
  struct Case {
    std::string_view status, role, shown;
  } cases[] = {{"error", "user", "failed"},         {" blocked ", "assistant", "failed"},
               {"queued", "user", "pending"},       {"cancelled", "user", "cancelled"},
               {"interrupted", "x", "interrupted"}, {"streaming", "assistant", "streaming"},
               {"streaming", "user", "complete"},   {"in_progress", "assistant", "streaming"},
               {"in_progress", "user", "pending"},  {"final", "user", "complete"}};
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_message_display_status(c.status, c.role), c.shown) << c.status;
  }
  // A known id is trimmed and kept; a value that is not a source id, such as "chat_v2", is
  // replaced by a default.
  EXPECT_EQ(normalize_chat_source_id(" codex_local "), "codex_local");
  EXPECT_EQ(normalize_chat_source_id("chat_v2"), "openclaw_gateway");
}

// Adds runs to the fixture, since the admission load picks sessions by three things together: the
// snapshot, the live runs and the recent threads.
class AdmissionLoadTest : public SnapshotStoreTest {
 protected:
  // A run still working for the user: running ledger run with a live lease, query engine waiting.
  void live_run(std::string run, std::string thread_id, std::string lifecycle) {
    // The reconnect rule reads the lifecycle at this nesting, nuvra.queryEngine.lifecycleState; at
    // another path the run would count as one without a state.
    bjson::value meta = bjson::object{
        {"nuvra", bjson::object{{"queryEngine", bjson::object{{"lifecycleState", lifecycle}}}}}};
    auto r = start(run, thread_id, "in_progress", meta);
    ASSERT_TRUE(r) << r.error().text();
    // The ids "u-" and "a-" plus the run id are relied on by the reconnect expectations. Both
    // times fall on January 2, so these threads sort ahead of the January 1 ones among the recent
    // threads.
    message("u-" + run, thread_id, "user", "2026-01-02T00:00:01+00:00", "ask", run, "final");
    message("a-" + run, thread_id, "assistant", "2026-01-02T00:00:02+00:00", "part", run,
            "in_progress");
  }
};

TEST_F(AdmissionLoadTest, NoSnapshotRowLoadsNothing) {
  // A canonical thread alone is not enough: with no snapshot row the load succeeds and returns
  // nothing.
  thread("s1");
  message("m1", "s1", "user", "2026-01-01T00:00:01+00:00", "one");
  auto r = load_chat_v2_snapshot_for_admission(c_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(AdmissionLoadTest, ActiveAndReconnectableSessionsComeBackWholeTheRestAsEntries) {
  thread("active");
  message("a1", "active", "user", "2026-01-01T00:00:01+00:00", "hello");
  thread("resumable");
  live_run("run-live", "resumable", "waiting_for_input");
  thread("expired");
  live_run("run-old", "expired", "running_model");
  // Leases are keyed by the execution run's id, not the chat run's, hence the subquery. The
  // lifecycle would allow a reconnect; only the lease's expiry rules this run out.
  ASSERT_TRUE(
      c_.exec("UPDATE execution_leases SET expires_at = '2000-01-01T00:00:00+00:00' "
              "WHERE run_id = (SELECT execution_run_id FROM chat_runs WHERE run_id = "
              "'run-old')"));
  // From here on, threads differ in one respect each: "quiet" is ordinary and is listed, while the
  // "desktop-dogfood-1" thread, the archived one and the one without messages are absent from the
  // result.
  thread("quiet");
  message("q1", "quiet", "user", "2026-01-01T00:00:05+00:00", "q");
  thread("desktop-dogfood-1");
  message("d1", "desktop-dogfood-1", "user", "2026-01-01T00:00:06+00:00", "d");
  thread("archived");
  message("x1", "archived", "user", "2026-01-01T00:00:07+00:00", "x");
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET status = 'archived' WHERE thread_id = 'archived'"));
  thread("system-only");

  // "active" is saved without parts, so text in the result must come from the canonical message.
  // "stored" has no thread and depends on its index entry alone.
  ASSERT_TRUE(save(R"({"sessions":[{"session":{"id":"active"},"messages":[{"id":"a1"}]},
      {"session":{"id":"stored"},"messages":[{"id":"s1","parts":[1]},{"id":"s2","parts":[2]}]}]})",
                   "active"));
  auto r = load_chat_v2_snapshot_for_admission(c_);
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().text());
  const bjson::array& sessions = (*r)->snapshot_json.at("sessions").as_array();
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.emplace_back(session_state_id(s)->c_str());
  // Stored ones first, then the live run's thread, then recent threads (newest first).
  EXPECT_EQ(ids, (std::vector<std::string>{"active", "stored", "resumable", "expired", "quiet"}));
  EXPECT_EQ(snapshot_text(sessions[0].at("messages").at(0).at("parts")),
            R"([{"text":"hello","type":"text"}])");
  // Of the two saved messages the index entry holds just the last, s2, with its parts emptied.
  EXPECT_EQ(snapshot_text(sessions[1].at("messages")), R"([{"id":"s2","parts":[]}])");
  EXPECT_FALSE(sessions[1].at("historyDetail").as_bool());
  const bjson::value& live = sessions[2];
  ASSERT_TRUE(live.as_object().contains("activeRunReconnect")) << snapshot_text(live);
  // The references are built from ids: "chat-run:" with thread and run, "assistant-message:" with
  // the message. The update time is set while the test runs, so it is copied from the result and
  // its value is not checked here.
  EXPECT_EQ(
      snapshot_text(live.at("activeRunReconnect")),
      R"({"assistantMessageId":"a-run-live","evidenceRefs":["chat-run:resumable:run-live","assistant-message:a-run-live"],"reasonCode":"active_run_interrupted","runId":"run-live","schemaVersion":1,"sessionId":"resumable","sourceId":"openclaw_gateway","status":"resume_available","summary":"This run was interrupted while active and can resume from the durable Chat run ledger.","turnId":"run-live","updatedAt":")" +
          std::string(live.at("activeRunReconnect").at("updatedAt").as_string()) + "\"}");
  EXPECT_EQ(live.at("messages").as_array().size(), 2u);
  // The expired lease keeps it out of the live runs; it comes back as a recent thread, after
  // the live one, and a thread that is neither active nor resumable as its index entry.
  EXPECT_FALSE(sessions[4].as_object().contains("activeRunReconnect"));
  EXPECT_FALSE(sessions[4].at("historyDetail").as_bool());
  EXPECT_EQ((*r)->snapshot_json.at("activeSessionId").as_string(), "active");
}

TEST_F(AdmissionLoadTest, AtMostTheThousandMostRecentThreadsComeBack) {
  // Thread i has its last message at 1700000000 + i seconds, so a higher number is newer and no
  // two tie. The second insert gives each thread a message, because threads without one are not
  // listed.
  ASSERT_TRUE(c_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO chat_threads (thread_id, source_session_key, source, title, status, "
      "last_message_at, created_at, updated_at) SELECT 't' || i, 't' || i, 'nuvra_runtime', 'T', "
      "'active', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch'), "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM n;"
      "INSERT INTO chat_messages (message_id, thread_id, role, source, status, schema_version, "
      "protocol_version, parts_json, metadata_json, created_at, updated_at) SELECT 'm' || "
      "thread_id, thread_id, 'user', 'x', 'final', 1, 1, '[]', '{}', last_message_at, "
      "last_message_at FROM chat_threads;"));
  // The active id "none" matches no session and the index is empty, so the result holds recent
  // threads only.
  ASSERT_TRUE(save(R"({"sessions":[]})", "none"));
  auto r = load_chat_v2_snapshot_for_admission(c_);
  ASSERT_TRUE(r && *r);
  const bjson::array& sessions = (*r)->snapshot_json.at("sessions").as_array();
  // 1001 threads against `kAdmissionThreadLimit` of 1000: the oldest, t1, is cut, leaving t1001
  // first and t2 last.
  ASSERT_EQ(sessions.size(), 1000u);
  EXPECT_EQ(session_state_id(sessions.front())->c_str(), std::string("t1001"));
  EXPECT_EQ(session_state_id(sessions.back())->c_str(), std::string("t2"));
}

TEST_F(AdmissionLoadTest, ReconnectRulesAndTheChosenRun) {
  thread("s1");
  live_run("r-a", "s1", "paused");
  // A record filled by hand, so the rule is tested on its fields alone, without a lease or a
  // stored run.
  ChatRunRecord run;
  run.state = " in_progress ";
  run.transport_meta_json =
      parse_json_text(R"({"nuvra":{"queryEngine":{"lifecycleState":"paused"}}})");
  // The state is trimmed before comparison but the lifecycle is not: " in_progress " passes here,
  // while " paused" fails below.
  EXPECT_TRUE(is_reconnectable_chat_run(run));
  run.transport_meta_json =
      parse_json_text(R"({"nuvra":{"queryEngine":{"lifecycleState":" paused"}}})");
  EXPECT_FALSE(is_reconnectable_chat_run(run));
  run.transport_meta_json.reset();
  EXPECT_FALSE(is_reconnectable_chat_run(run));
  auto found = find_reconnectable_chat_run(c_, "s1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->run_id, "r-a");

  // The one-session load reconnects too, and builds a thread-only session.
  ASSERT_TRUE(save(R"({"sessions":[]})"));
  auto one = load_chat_v2_session(c_, " s1 ");
  ASSERT_TRUE(one && *one) << (one ? "none" : one.error().text());
  EXPECT_EQ((*one)->active_session_id, "s1");
  EXPECT_TRUE(
      (*one)->snapshot_json.at("sessions").at(0).as_object().contains("activeRunReconnect"));
  // An id with neither a stored state nor a thread is an empty success, not an error.
  auto none = load_chat_v2_session(c_, "unknown");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SnapshotStoreTest, RemoveActiveClear) {
  ASSERT_TRUE(save(R"({"sessions":[{"session":{"id":"a"}},{"session":{"id":"b"}}]})"));
  // "a" and " a " are the same session after trimming and the blank is ignored, so one detail row
  // is counted, not three requests.
  auto removed = remove_chat_v2_snapshot_sessions(c_, {"a", " a ", "  "});
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  auto row = read_latest_chat_v2_snapshot_row(c_);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->snapshot_json.at("sessions").as_array().size(), 1u);
  // When only blanks are given, nothing is left to remove and the result is zero rather than an
  // error.
  auto none = remove_chat_v2_snapshot_sessions(c_, {" "});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // True means that a snapshot row was there to change. After the clear below, the same call gives
  // false without failing, and the load gives nothing.
  auto moved = set_chat_v2_active_session(c_, " b ");
  ASSERT_TRUE(moved && *moved);
  auto again = read_latest_chat_v2_snapshot_row(c_);
  EXPECT_EQ((*again)->snapshot_json.at("activeSessionId").as_string(), "b");
  ASSERT_TRUE(clear_chat_v2_snapshots(c_));
  auto after = set_chat_v2_active_session(c_, "b");
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto empty = load_chat_v2_snapshot(c_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
