// The row readers of the chat tables: how stored values become record fields, which stored texts
// fail the row, and which column a row with several faults is refused for.
#include "domain/chat_store/chat_rows.h"

#include <functional>

#include <gtest/gtest.h>

#include "domain/chat_store/business_links.h"
#include "domain/chat_store/canonical_projection.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/context_records.h"
#include "domain/chat_store/session_listing.h"
#include "domain/chat_store/stream_events.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

// Plants rows in the fixture's database, reads them back and checks the record fields or the error
// text. Rows come from the store's own write functions or, for values those would not produce,
// from raw SQL. Reading goes through a column table, a by-name row reader or one of the list
// functions. The tests share the connection c_ and follow one order: seed the rows, step a
// statement to a row, then read it. Where a table of cases updates the same row, each pass
// overwrites the value of the pass before.
class ChatRowsTest : public ChatStoreTest {
 protected:
  // The one row that `sql` selects, read by `table`.
  template <class Row>
  Result<Row> read_one(const storage::RowTable<Row>& table, const std::string& sql) {
    NUVRA_TRY_LET(storage::Statement s, c_.prepare(sql));
    NUVRA_TRY_LET(storage::StepResult r, s.step());
    // An EXPECT is used because gtest's ASSERT macros work only in functions that return void.
    EXPECT_EQ(r, storage::StepResult::kRow) << sql;
    // Callers select with the table's select_list() or with kRunSelect, which keep the table's own
    // column order; queries in another order go through the by-name readers.
    return table.read(s);
  }

  // A failing ASSERT leaves only this helper: the test is marked as failed but carries on with its
  // next line.
  void exec(const std::string& sql) { ASSERT_TRUE(c_.exec(sql)) << sql; }
};

TEST_F(ChatRowsTest, ReadersFindTheirColumnsByName) {
  // The thread comes first because the run belongs to it and the reversed query below joins the
  // two.
  thread("t1");
  ASSERT_TRUE(start("r1", "t1"));
  // The return type is spelled out because the early error returns and the final record have to
  // meet in one Result type.
  const auto read_run = [&](const std::string& sql) -> Result<ChatRunRecord> {
    NUVRA_TRY_LET(storage::Statement s, c_.prepare(sql));
    NUVRA_TRY_LET(storage::StepResult r, s.step());
    EXPECT_EQ(r, storage::StepResult::kRow) << sql;
    return read_chat_run_row(s);
  };
  // The plain column list gives the reference record that the reversed query is compared with.
  auto listed = read_run("SELECT " + run_rows().select_list("r") +
                         " FROM chat_runs r WHERE r.run_id = 'r1'");
  ASSERT_TRUE(listed) << listed.error().text();
  // Reversed order with an extra joined column reads the same record.
  auto reversed = read_run(
      "SELECT t.title AS joined, r.transport_meta_json, r.metrics_json, r.error_message, "
      "r.error_code, r.abort_reason, r.finished_at, r.started_at, r.state, r.environment, "
      "r.origin, r.runtime_backend, r.runtime_family, r.source, r.assistant_message_id, "
      "r.thread_id, r.run_id FROM chat_runs r JOIN chat_threads t ON t.thread_id = r.thread_id "
      "WHERE r.run_id = 'r1'");
  ASSERT_TRUE(reversed) << reversed.error().text();
  // Comparing the written JSON covers the record's members in one check, without naming them here.
  EXPECT_EQ(to_json_text(*reversed), to_json_text(*listed));
  // run_id and thread_id are found, so the error names the third column of run_rows(), the first
  // one that the query lacks.
  auto missing = read_run("SELECT run_id, thread_id FROM chat_runs WHERE run_id = 'r1'");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Invalid column name: assistant_message_id");

  // project_id is not among the inserted columns, so it stays NULL for the checks below.
  ASSERT_TRUE(c_.exec("INSERT INTO chat_v2_session_ledgers (session_id, source_id, ledger_path, "
                      "status, event_count, last_sequence, artifact_refs_json, created_at, "
                      "updated_at) VALUES ('s1', 'src', '/l', 'active', 0, 0, '[]', 'c', 'u')"));
  const auto read_ledger = [&](const std::string& columns) -> Result<ChatV2SessionLedgerRecord> {
    NUVRA_TRY_LET(storage::Statement s,
                  c_.prepare("SELECT " + columns + " FROM chat_v2_session_ledgers"));
    NUVRA_TRY(s.step());
    return read_chat_v2_session_ledger_row(s);
  };
  // Selecting everything includes project_id, whose NULL reads as absent.
  auto whole = read_ledger("*");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_FALSE(whole->project_id);
  // The same row fails once project_id is not selected: a column that holds NULL and a column that
  // is not there are different cases.
  auto without_project = read_ledger(
      "schema_version, session_id, source_id, runtime_backend, ledger_path, status, "
      "event_count, last_sequence, title, preview, cwd, artifact_refs_json, created_at, "
      "updated_at");
  ASSERT_FALSE(without_project);
  EXPECT_EQ(without_project.error().text(), "Invalid column name: project_id");
}

TEST_F(ChatRowsTest, ThreadIsPinnedOnlyByTheValueOne) {
  thread("t1");
  // 2 and -1 are the telling cases: a plain non-zero test would call them pinned.
  const struct {
    const char* stored;
    bool pinned;
  } cases[] = {{"0", false}, {"1", true}, {"2", false}, {"-1", false}};
  for (const auto& c : cases) {
    // The value goes in without quotes, so SQLite receives an integer and not text.
    exec(fmt::format("UPDATE chat_threads SET pinned = {} WHERE thread_id = 't1'", c.stored));
    auto t = read_one(thread_rows(), fmt::format("SELECT {} FROM chat_threads WHERE thread_id = "
                                                 "'t1'",
                                                 thread_rows().select_list()));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->pinned, c.pinned) << c.stored;
  }
}

TEST_F(ChatRowsTest, RunJsonColumnsAreOptionalButMustParse) {
  thread("t1");
  ASSERT_TRUE(start("r1", "t1"));
  // The WHERE can follow directly because kRunSelect ends with a space.
  const std::string select = std::string(kRunSelect) + "WHERE r.run_id = 'r1'";
  // The stored values are SQL literals with their own quotes, since a quoted NULL would be the
  // text 'NULL'. The last one is an array cut off after its comma.
  const struct {
    const char* stored;
    std::optional<std::string> metrics;  // none: no metrics; "!": the row fails
  } cases[] = {{"NULL", std::nullopt}, {"'{\"tokens\":3}'", R"({"tokens":3})"}, {"'[1,'", "!"}};
  for (const auto& c : cases) {
    exec(fmt::format("UPDATE chat_runs SET metrics_json = {} WHERE run_id = 'r1'", c.stored));
    auto run = read_one(run_rows(), select);
    if (c.metrics == "!") {
      EXPECT_FALSE(run) << c.stored;
      // A failed row holds no record, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(run) << run.error().text();
    // Presence is compared with an ASSERT first, because the next check reads the value out of the
    // optional.
    ASSERT_EQ(run->metrics_json.has_value(), c.metrics.has_value()) << c.stored;
    if (c.metrics) {
      EXPECT_EQ(json::write(*run->metrics_json), *c.metrics);
    }
  }
}

TEST_F(ChatRowsTest, MessageColumnsFollowTheirOwnRules) {
  thread("t1");
  // Parts and attachments are passed as SQL literals so that a case can store NULL. The doubled
  // braces of metadata_json become the text {} after formatting. The versions 4 and 2 differ so
  // that swapped fields would be noticed.
  const auto insert = [&](std::string_view id, std::string_view parts,
                          std::string_view attachments) {
    exec(fmt::format("INSERT INTO chat_messages (message_id, thread_id, role, source, status, "
                     "schema_version, protocol_version, parts_json, attachments_json, "
                     "metadata_json, created_at, updated_at) VALUES ('{}', 't1', 'user', "
                     "'chat_v2', 'complete', 4, 2, {}, {}, '{{}}', 'c', 'u')",
                     id, parts, attachments));
  };
  insert("m1", "'[{\"type\":\"text\"}]'", "NULL");
  // Empty text is neither NULL nor valid JSON, so this row has to fail instead of reading as a
  // message without parts.
  insert("m2", "''", "NULL");
  insert("m3", "'[]'", "'[\"a\"]'");
  const auto read = [&](std::string_view id) {
    return read_one(message_rows(),
                    fmt::format("SELECT {} FROM chat_messages WHERE message_id = '{}'",
                                message_rows().select_list(), id));
  };
  auto m1 = read("m1");
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_FALSE(m1->attachments_json);
  EXPECT_EQ(m1->message_schema_version, 4);
  EXPECT_EQ(m1->protocol_version, 2);
  auto m2 = read("m2");
  ASSERT_FALSE(m2);
  // The error starts with the column's name, which tells a maintainer which of the JSON columns is
  // bad.
  EXPECT_TRUE(m2.error().text().starts_with("parts_json: ")) << m2.error().text();
  auto m3 = read("m3");
  ASSERT_TRUE(m3) << m3.error().text();
  EXPECT_EQ(json::write(*m3->attachments_json), R"(["a"])");
}

TEST_F(ChatRowsTest, MessageListsKeepEachVersionInItsOwnField) {
  thread("t1");
  // Plain SQL without formatting, so the braces of metadata_json are single here.
  exec(
      "INSERT INTO chat_messages (message_id, thread_id, role, source, status, schema_version, "
      "protocol_version, parts_json, attachments_json, metadata_json, created_at, updated_at) "
      "VALUES ('m1', 't1', 'user', 'chat_v2', 'complete', 4, 2, '[]', NULL, '{}', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // Two list functions read the same stored message, so a version mixed up in only one of them is
  // caught. The std::function type is needed because each lambda has a type of its own.
  const struct {
    const char* list;
    std::function<Result<std::vector<ChatMessageRecord>>()> read;
  } lists[] = {
      {"canonical", [&] { return list_canonical_chat_messages(c_, "t1"); }},
      {"by session key", [&] { return list_chat_messages_by_session_key(c_, "t1", 10); }},
  };
  for (const auto& l : lists) {
    // Adds the list's name to a failure, which would otherwise look the same for both.
    SCOPED_TRACE(l.list);
    auto messages = l.read();
    ASSERT_TRUE(messages) << messages.error().text();
    // Must stop the test on an empty list, because front() on an empty vector is undefined.
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->front().message_id, "m1");
    EXPECT_EQ(messages->front().message_schema_version, 4);
    EXPECT_EQ(messages->front().protocol_version, 2);
    EXPECT_EQ(messages->front().status, "complete");
  }
}

TEST_F(ChatRowsTest, NullReadsAsAbsentOnlyWhereAColumnIsOptional) {
  thread("t1");
  ASSERT_TRUE(start("r1", "t1"));
  // Completes the set of one thread, one run and one message: each case has to step to a row of
  // its table.
  exec(
      "INSERT INTO chat_messages (message_id, thread_id, role, source, status, schema_version, "
      "protocol_version, parts_json, attachments_json, metadata_json, created_at, updated_at) "
      "VALUES ('m1', 't1', 'user', 'chat_v2', 'complete', 1, 1, '[]', '[]', '{}', 'c', 'u')");
  // The NULL comes first, so it is the column of that name the reader takes.
  const struct {
    const char* sql;
    const char* error;  // empty: the row reads
  } cases[] = {
      {"SELECT NULL AS metadata_json, * FROM chat_threads",
       "Invalid column type Null at index: 0, name: metadata_json"},
      {"SELECT NULL AS title, * FROM chat_threads",
       "Invalid column type Null at index: 0, name: title"},
      {"SELECT NULL AS label, * FROM chat_threads", ""},
      {"SELECT NULL AS parts_json, * FROM chat_messages",
       "Invalid column type Null at index: 0, name: parts_json"},
      {"SELECT NULL AS attachments_json, * FROM chat_messages", ""},
      {"SELECT NULL AS metrics_json, * FROM chat_runs", ""},
      {"SELECT NULL AS state, * FROM chat_runs",
       "Invalid column type Null at index: 0, name: state"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    auto st = c_.prepare(k.sql);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(storage::step_to_row(*st));
    // The three readers return different Result types; this reduces them to a Status, so one
    // variable can hold the outcome.
    const auto status_of = [](const auto& row) -> Status {
      if (!row) return fail(row.error());
      return ok();
    };
    const std::string_view sql(k.sql);
    // The reader is chosen by the table name at the end of the SQL. A new case must therefore end
    // with its table name, and whatever does not end in the first two is read as a run.
    Status read = sql.ends_with("chat_threads")    ? status_of(read_chat_thread_row(*st))
                  : sql.ends_with("chat_messages") ? status_of(read_chat_message_row(*st))
                                                   : status_of(read_chat_run_row(*st));
    // The empty text is the mark for a row that must read; the other texts are compared in full,
    // including index 0, which shows that the planted column was used.
    if (*k.error == '\0') {
      EXPECT_TRUE(read) << read.error().text();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), k.error);
    }
  }
}

// Fills in a fact that the store accepts, with only the id left to the caller. The session s1 is
// the one that the listings below ask for.
UpsertChatV2ContextFactInput fact(std::string id) {
  UpsertChatV2ContextFactInput in;
  in.id = std::move(id);
  in.session_id = "s1";
  in.turn_id = "turn-1";
  in.kind = "note";
  in.title = "T";
  in.summary = "S";
  in.source_refs_json = boost::json::array();
  in.evidence_refs_json = boost::json::array();
  in.authority = "user";
  in.freshness = "current";
  in.visibility = "private";
  in.retention = "session";
  in.compaction_status = "raw";
  in.redaction_json = boost::json::object();
  return in;
}

TEST_F(ChatRowsTest, ContextFactEvidenceFlagIsAnyNonZeroAndReadFirst) {
  ASSERT_TRUE(upsert_chat_v2_context_fact(c_, fact("f1")));
  // Here 2 and -3 count as true, in contrast to the pinned flag of a thread, which accepts only 1.
  const struct {
    const char* stored;
    bool used;
  } cases[] = {{"0", false}, {"1", true}, {"2", true}, {"-3", true}};
  for (const auto& c : cases) {
    // No WHERE is needed, as the table holds just the one fact.
    exec(fmt::format("UPDATE chat_v2_context_facts SET used_as_evidence = {}", c.stored));
    auto facts = list_chat_v2_context_facts(c_, "s1", std::nullopt, 10);
    ASSERT_TRUE(facts) << facts.error().text();
    ASSERT_EQ(facts->size(), 1u);
    EXPECT_EQ(facts->front().used_as_evidence, c.used) << c.stored;
  }
  // With a bad flag and bad JSON the flag is the fault reported.
  exec("UPDATE chat_v2_context_facts SET used_as_evidence = 'yes', metadata_json = 'nope'");
  auto both = list_chat_v2_context_facts(c_, "s1", std::nullopt, 10);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().text().find("name: used_as_evidence"), std::string::npos)
      << both.error().text();
  // Repairs only the flag; the bad metadata from the update before is still stored and is now the
  // fault that gets reported.
  exec("UPDATE chat_v2_context_facts SET used_as_evidence = 0");
  auto json_only = list_chat_v2_context_facts(c_, "s1", std::nullopt, 10);
  ASSERT_FALSE(json_only);
  EXPECT_NE(json_only.error().text().find("metadata_json: "), std::string::npos)
      << json_only.error().text();
}

TEST_F(ChatRowsTest, StreamEventWithoutOffsetWritesNulls) {
  // The offset and the chunk index are left unset on purpose.
  AppendChatV2StreamEventInput in;
  in.session_id = "s1";
  in.turn_id = "t1";
  in.message_id = "m1";
  in.event_type = "message_delta";
  in.payload_json = boost::json::object{{"delta", "x"}};
  ASSERT_TRUE(append_chat_v2_stream_event(c_, in));
  auto e = read_one(stream_event_rows(),
                    fmt::format("SELECT {} FROM chat_v2_stream_events WHERE session_id = 's1'",
                                stream_event_rows().select_list()));
  ASSERT_TRUE(e) << e.error().text();
  const std::string text = to_json_text(*e);
  // One search covers three neighbouring members, so it also fixes their order. Missing numbers
  // appear as null, and the payload is a nested object, not a quoted string.
  EXPECT_NE(text.find(R"("offset":null,"chunkIndex":null,"payloadJson":{"delta":"x"})"),
            std::string::npos)
      << text;
  // The check stops at the opening quote of the id, because the test supplied none and cannot know
  // its value.
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"id":")")) << text;
}

TEST_F(ChatRowsTest, BusinessLinkWithBadMetadataFailsTheList) {
  SaveChatV2BusinessLinkInput in;
  in.session_id = "s1";
  in.message_id = "m1";
  in.source_kind = "work_pack";
  in.source_id = "wp-1";
  in.title = "T";
  in.summary = "S";
  in.status = "active";
  ASSERT_TRUE(save_chat_business_link(c_, in));
  // Changing only source_id makes the second save a separate link; the count of two below confirms
  // that it did not replace the first.
  in.source_id = "wp-2";
  ASSERT_TRUE(save_chat_business_link(c_, in));
  auto both = list_chat_business_links(c_, std::nullopt, 10);
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->size(), 2u);
  // Cuts off the JSON object of one link and leaves the other intact.
  exec("UPDATE chat_v2_business_links SET metadata_json = '{\"a\":' WHERE source_id = 'wp-2'");
  // The bad row is not skipped: although wp-1 is still readable, the whole list fails, with the
  // column's name in the error.
  auto listed = list_chat_business_links(c_, std::nullopt, 10);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().text().find("metadata_json: "), std::string::npos)
      << listed.error().text();
}

}  // namespace
}  // namespace nuvra::domain::chat_store
