// The head-less run read-out over runs the chat store wrote: canonical payloads with and without
// body files, ledger-backed pages, and each refusal.
#include "aux_bins/cli/headless_readout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cs = domain::chat_store;

// Checks the head-less read-out against a real app database. The fixture builds tenant, company,
// project, thread "s1" and run "r1" in that order, because each step needs ids from the one
// before. Tests then write event rows, either straight with SQL or through the ledger store, and
// read them back through read_headless_run_events. Refusals are compared as code text. Stored
// digests come from the production digest function, so one test pins that function to a text
// written out by hand.
bj::value readout_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

class HeadlessReadoutTest : public testing::TestEnvironment {
 protected:
  // Migrations are registered before the first call that resolves the tenant. ASSERT stops the
  // set-up at the first failure, so later steps can dereference tenant, company and project.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    auto company =
        domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company);
    auto project = domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                           tenant->owner_user_id);
    ASSERT_TRUE(project);
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    // The thread id and the source session key are both "s1", the session id that read() asks for
    // by default.
    cs::UpsertChatThreadInput thread;
    thread.thread_id = "s1";
    thread.source_session_key = "s1";
    thread.source = "nuvra_runtime";
    thread.title = "Headless";
    thread.status = "active";
    thread.project_id = project->id;
    ASSERT_TRUE(cs::upsert_chat_thread_row(*c, thread));
    // A readable run needs turnId and directDesktopRun as a JSON boolean. IdAndRunRefusals starts
    // runs that break one condition at a time.
    start_run(*c, "r1", R"({"nuvra":{"turnId":"t1","directDesktopRun":true}})");
  }

  // ASSERT in a void helper returns only from the helper, so after a failure here the calling test
  // goes on and fails later at its read.
  static void start_run(storage::Connection& c, std::string run_id, std::string meta,
                        std::string source = "nuvra_runtime") {
    cs::StartChatRunInput run;
    run.run_id = std::move(run_id);
    run.thread_id = "s1";
    // Built from run.run_id, since the parameter has already been moved from. Run "r1" gets
    // "a-r1", so each run has its own message id.
    run.assistant_message_id = "a-" + run.run_id;
    run.source = std::move(source);
    run.runtime_family = "nuvra";
    run.runtime_backend = "nuvra_runtime";
    run.state = "in_progress";
    run.transport_meta_json = readout_json(meta);
    auto started = cs::insert_chat_run_transaction(c, run);
    ASSERT_TRUE(started) << started.error().text();
  }

  // Writes the row with plain SQL and not through the chat store, so the payload may be malformed
  // and no ledger line is appended. The time is the same for all rows; the sequence is what
  // cursors count in.
  void insert_row(std::string_view id, std::int64_t sequence, std::string_view type,
                  std::string_view payload, std::string_view run_id = "r1") {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto s = c->prepare(
        "INSERT INTO chat_run_events (id, run_id, sequence, event_type, payload_json, "
        "occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, '2026-01-01T00:00:00Z')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_text(2, run_id));
    ASSERT_TRUE(s->bind_int64(3, sequence));
    ASSERT_TRUE(s->bind_text(4, type));
    ASSERT_TRUE(s->bind_text(5, payload));
    ASSERT_TRUE(s->run());
  }

  // Must agree with the run started in SetUp and with the defaults of read(), because digests made
  // from it are checked against that identity.
  const HeadlessRunIdentity identity_{"s1", "t1", "r1"};

  // A stored payload: the body with its envelope; the digest is over the body.
  std::string canonical(const bj::value& body, std::string_view run_id = "r1") const {
    // The envelope goes into a copy, so the body that is digested never contains its own digest.
    bj::value stored = body;
    bj::object envelope{{"schemaVersion", 1}};
    // The run id is part of the digested text. A payload stored under another run must be built
    // with that run's id, or its digest will not match.
    envelope["digest"] = headless_event_digest(body, {"s1", "t1", std::string(run_id)});
    stored.as_object()["headlessCanonical"] = std::move(envelope);
    return json::write(stored);
  }

  // The default limit of 64 is also the largest one accepted; IdAndRunRefusals shows 65 refused.
  Result<bj::object> read(std::uint64_t cursor = 0, std::uint64_t limit = 64,
                          std::string_view session = "s1", std::string_view turn = "t1",
                          std::string_view run = "r1") {
    return read_headless_run_events(session, turn, run, cursor, limit);
  }

  static std::string code_of(const Result<bj::object>& r) {
    return r ? std::string("ok") : r.error().text();
  }
};

TEST_F(HeadlessReadoutTest, DigestIsOverTheSortedCompactText) {
  // The keys arrive as type, ts, text and must be digested as text, ts, type. The number keeps its
  // ".0", the accented letter stays as two raw UTF-8 bytes, and the control character stays
  // escaped.
  const bj::value body = readout_json(R"({"type":"message.delta","ts":1.0,"text":"é\u0001"})");
  const std::string text =
      "{\"event\":{\"text\":\"\xc3\xa9\\u0001\",\"ts\":1.0,\"type\":\"message.delta\"},"
      "\"identity\":{\"runId\":\"r1\",\"sessionId\":\"s1\",\"turnId\":\"t1\"}}";
  EXPECT_EQ(headless_event_digest(body, identity_), sha256_hex_of_bytes(text));
}

TEST_F(HeadlessReadoutTest, CanonicalPagesAndCursor) {
  // A run without events is a full page and not a failure: the list is empty and nextCursor
  // repeats the given cursor, 0.
  auto empty = read();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(json::write(*empty),
            R"({"events":[],"identity":{"runId":"r1","sessionId":"s1","turnId":"t1"},)"
            R"("nextCursor":0,"schemaVersion":1})");
  // ts equals the sequence in every row, so the checks on ts below tell which row came back.
  for (int i = 1; i <= 3; ++i) {
    insert_row(
        "e" + std::to_string(i), i, "message.delta",
        canonical(readout_json(R"({"type":"message.delta","turnId":"t1","sessionId":"s1","ts":)" +
                               std::to_string(i) + "}")));
  }
  // This row has no envelope and is still readable. A usage.updated event with the same stage and
  // no envelope is refused in PayloadRefusals, so the exception hangs on the event type.
  insert_row(
      "e4", 4, "model.attempt.finished",
      R"({"type":"model.attempt.finished","stage":"provider_http","ts":4,"turnId":"t1","x":1})");
  // The cursor is exclusive: cursor 1 with limit 2 gives sequences 2 and 3, and nextCursor is 3,
  // the last sequence returned. Reading from 3 then starts at row 4.
  auto page = read(1, 2);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->at("events").as_array().size(), 2u);
  EXPECT_EQ(page->at("events").as_array()[0].at("ts"), 2);
  // The envelope serves the proof only and is taken out of the event handed to the reader.
  EXPECT_FALSE(page->at("events").as_array()[0].as_object().contains("headlessCanonical"));
  EXPECT_EQ(page->at("nextCursor"), 3);
  auto rest = read(3);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->at("events").as_array()[0].at("x"), 1);
  // Past the last row the cursor comes back as given, so a polling reader keeps its place.
  auto past = read(10);
  EXPECT_EQ(past->at("nextCursor"), 10);
  EXPECT_TRUE(past->at("events").as_array().empty());
}

TEST_F(HeadlessReadoutTest, IdAndRunRefusals) {
  // Ids of 513 and 512 characters get the same code, the second for naming no known session, so
  // the code does not tell the two apart. " s1" is refused as well: ids are not trimmed into a
  // match.
  const std::string long_id(513, 'x');
  EXPECT_EQ(code_of(read(0, 64, long_id)), "headless_canonical_rejected");
  EXPECT_EQ(code_of(read(0, 64, "  ")), "headless_canonical_rejected");
  EXPECT_EQ(code_of(read(0, 64, " s1")), "headless_canonical_rejected");
  EXPECT_EQ(code_of(read(0, 64, std::string(512, 'x'))), "headless_canonical_rejected");
  EXPECT_EQ(code_of(read(0, 0)), "headless_invalid_cursor");
  EXPECT_EQ(code_of(read(0, 65)), "headless_invalid_cursor");
  // This is 2^63, one more than the largest signed 64-bit integer, which is the widest integer
  // SQLite stores.
  EXPECT_EQ(code_of(read(9223372036854775808ULL)), "headless_invalid_cursor");
  // An unknown run has a code of its own, while a known run asked for under the wrong turn is
  // rejected.
  EXPECT_EQ(code_of(read(0, 64, "s1", "t1", "nope")), "headless_run_missing");
  EXPECT_EQ(code_of(read(0, 64, "s1", "t2")), "headless_canonical_rejected");
  auto c = storage::open_app_database();
  // Each run differs from a good one in one point: the flag as the string "true", no flag, and a
  // source other than nuvra_runtime.
  start_run(*c, "r-string", R"({"nuvra":{"turnId":"t1","directDesktopRun":"true"}})");
  start_run(*c, "r-none", R"({"nuvra":{"turnId":"t1"}})");
  start_run(*c, "r-src", R"({"nuvra":{"turnId":"t1","directDesktopRun":true}})", "chat_v2");
  for (const char* run : {"r-string", "r-none", "r-src"}) {
    EXPECT_EQ(code_of(read(0, 64, "s1", "t1", run)), "headless_canonical_rejected") << run;
  }
}

TEST_F(HeadlessReadoutTest, PayloadRefusals) {
  struct Case {
    std::string payload;
    std::string code;
  };
  const bj::value body = readout_json(R"({"type":"message.delta","turnId":"t1","ts":1})");
  std::string upper = canonical(body, "run-p3");
  // The 10 skips the characters of "digest":" including its quotes, which lands on the first of
  // the 64 hex digits. Upper-casing them leaves the same hash value in a spelling that is refused.
  const auto at = upper.find("\"digest\":\"") + 10;
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The position of a case is its run name: the first runs as run-p0, the fourth as run-p3.
  // Digests cover that name, so a case added in the middle shifts the later ones and breaks their
  // digests; add at the end. In the schemaVersion case the offset comes from a payload for another
  // run, which works because digests have equal length, and 17 is the length of the replaced text.
  const std::vector<Case> cases = {
      {"not json", "headless_invalid_event"},
      {R"({"type":"usage.updated","stage":"provider_http","ts":1,"turnId":"t1"})",
       "headless_canonical_payload_unavailable"},
      {canonical(body, "run-p2")
           .replace(canonical(body).find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1.0"),
       "headless_canonical_payload_unavailable"},
      {upper, "headless_canonical_payload_unavailable"},
      {canonical(
           readout_json(R"({"type":"message.delta","turnId":"t1","ts":1,"note":"password=x"})"),
           "run-p4"),
       "headless_canonical_payload_unavailable"},
      {canonical(
           readout_json(R"({"type":"budget.nudge","turnId":"t1","ts":1,"remainingTokens":5})"),
           "run-p5"),
       "headless_canonical_payload_unavailable"},
      {canonical(readout_json(R"({"type":"message.delta","turnId":"t9","ts":1})"), "run-p6"),
       "headless_canonical_rejected"},
      {canonical(readout_json(R"({"type":"message.delta","ts":1})"), "run-p7"),
       "headless_invalid_request"},
      {canonical(readout_json(R"({"type":"message.delta","turnId":"t1","ts":"1"})"), "run-p8"),
       "headless_canonical_rejected"},
      {canonical(readout_json(R"({"type":"message.delta","turnId":"t1","ts":1,"sessionId":null})"),
                 "run-p9"),
       "headless_canonical_rejected"},
      {canonical(readout_json(R"({"type":"message.delta","turnId":"t1","ts":1,"runId":"r2"})"),
                 "run-p10"),
       "headless_canonical_rejected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run = "run-p" + std::to_string(n++);
    // Each case has a run of its own, so its row can be sequence 1 and a refused row cannot spoil
    // the next case.
    auto conn = storage::open_app_database();
    start_run(*conn, run, R"({"nuvra":{"turnId":"t1","directDesktopRun":true}})");
    insert_row("id-" + run, 1, "x", c.payload, run);
    EXPECT_EQ(code_of(read(0, 64, "s1", "t1", run)), c.code) << c.payload;
  }
}

TEST(HeadlessPayloadSafety, TokenCountsAndSecrets) {
  struct Case {
    std::string body;
    bool safe;
  };
  // Token counts depend on where they stand: usage takes null, budget.nudge does not, and its
  // upper bound of 10000000 is inclusive. A secret-like name is refused even with an empty value,
  // yet passwordIncluded with false passes. Text values are searched inside nested lists and
  // without regard to case.
  const std::vector<Case> cases = {
      {R"({"type":"usage.updated","usage":{"inputTokens":12}})", true},
      {R"({"type":"usage.updated","usage":{"inputTokens":null}})", true},
      {R"({"type":"usage.updated","usage":{"inputTokens":"12"}})", false},
      {R"({"type":"usage.updated","usage":{"inputTokens":-1}})", false},
      {R"({"type":"budget.nudge","remainingTokens":null})", false},
      {R"({"type":"budget.nudge","remainingTokens":10000000})", true},
      {R"({"type":"budget.nudge","remainingTokens":10000001})", false},
      {R"({"type":"loop.context.prepared","context":{"thinkingPolicy":{"budgetTokens":3}}})", true},
      {R"({"type":"x","passwordIncluded":false})", true},
      {R"({"type":"x","myApiKey":""})", false},
      {R"({"type":"x","list":[{"a":"PASSWORD=1"}]})", false},
  };
  for (const auto& c : cases) {
    // The path is a mutable argument that must start empty, so each case gets a new one.
    std::vector<std::string> path;
    const bj::value body = readout_json(c.body);
    const bj::value* type = body.as_object().if_contains("type");
    EXPECT_EQ(is_canonical_payload_safe(body, type->as_string(), path), c.safe) << c.body;
  }
}

TEST(HeadlessBodyRef, Forms) {
  // The form is exact: the events folder, then native-, any middle part, even an empty one, and
  // the fixed ending. Another way of writing the same place, such as a leading "./", is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"events/native-1.stream-event-payload.json", true},
      {"events/native-.stream-event-payload.json", true},
      {"events\\native-1.stream-event-payload.json", false},
      {"events/native-1.json", false},
      {"events/x/native-1.stream-event-payload.json", false},
      {"./events/native-1.stream-event-payload.json", false},
      {"/events/native-1.stream-event-payload.json", false},
  };
  for (const auto& [ref, ok] : cases) EXPECT_EQ(is_valid_body_ref(ref), ok) << ref;
}

TEST_F(HeadlessReadoutTest, BodyFilesHoldTheUnshortenedEvent) {
  auto c = storage::open_app_database();
  auto folder = cs::session_folder_for_thread(*c, "s1");
  ASSERT_TRUE(folder && *folder);
  const fs::path events = **folder / "events";
  fs::create_directories(events);
  const std::string long_text(5000, 'a');
  const bj::value body =
      readout_json(R"({"type":"message.delta","turnId":"t1","ts":1,"text":")" + long_text + "\"}");
  // The reference is relative to the session folder, not to the events folder inside it.
  const std::string ref = "events/native-1.stream-event-payload.json";
  // The unnamed stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(events / "native-1.stream-event-payload.json") << json::write(body);
  bj::value stored = readout_json(R"({"type":"message.delta","turnId":"t1","ts":1,"text":")" +
                                  std::string(4000, 'a') + "[truncated]\"}");
  // The digest covers the full 5000-character body in the file and not the shortened text in the
  // row.
  stored.as_object()["headlessCanonical"] = bj::object{
      {"schemaVersion", 1}, {"bodyRef", ref}, {"digest", headless_event_digest(body, identity_)}};
  insert_row("b1", 1, "message.delta", json::write(stored));
  auto page = read();
  ASSERT_TRUE(page) << page.error().text();
  // The row holds 4000 characters and a marker, so a size of 5000 shows that the text came from
  // the file.
  EXPECT_EQ(page->at("events").as_array()[0].at("text").as_string().size(), 5000u);

  // A body stored without the file is refused, and so is a file that grew past the bound or is
  // reached through a link.
  std::ofstream(events / "native-1.stream-event-payload.json")
      << std::string(kHeadlessBodyLimit + 1, ' ');
  EXPECT_EQ(code_of(read()), "headless_canonical_payload_unavailable");
  // The regular file must go first, since a link cannot be created over an existing name.
  fs::remove(events / "native-1.stream-event-payload.json");
  // The link target holds the correct body, whose digest would match, so the refusal can come only
  // from the link.
  std::ofstream(temp_path() / "elsewhere.json") << json::write(body);
  fs::create_symlink(temp_path() / "elsewhere.json", events / "native-1.stream-event-payload.json");
  EXPECT_EQ(code_of(read()), "headless_canonical_payload_unavailable");
}

TEST_F(HeadlessReadoutTest, LedgerBackedPagesMatchTheirLines) {
  auto c = storage::open_app_database();
  for (int i = 1; i <= 3; ++i) {
    cs::AppendChatV2LedgerEventInput in;
    in.session_id = "s1";
    in.turn_id = "t1";
    in.run_id = "r1";
    in.source_id = "nuvra_runtime";
    in.event_type = "message.delta";
    // These payloads have no envelope, so the session ledger lines written by the append are what
    // proves them.
    in.payload_json =
        readout_json(R"({"type":"message.delta","turnId":"t1","sessionId":"s1","ts":)" +
                     std::to_string(i) + "}");
    in.occurred_at = "2026-01-01T00:00:0" + std::to_string(i) + "Z";
    auto appended = cs::append_chat_v2_ledger_event(*c, in);
    ASSERT_TRUE(appended) << appended.error().text();
  }
  auto page = read(1, 64);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->at("events").as_array().size(), 2u);
  EXPECT_EQ(page->at("events").as_array()[1].at("ts"), 3);
  EXPECT_EQ(page->at("nextCursor"), 3);

  // A line that is not JSON anywhere in the file refuses every page.
  const fs::path ledger = cs::chat_ledger_path("s1");
  { std::ofstream(ledger, std::ios::app) << "not json\n"; }
  EXPECT_EQ(code_of(read(0)), "headless_canonical_payload_unavailable");
  // No row lies past cursor 99, and still the read fails: the ledger is checked even when the page
  // would be empty.
  EXPECT_EQ(code_of(read(99)), "headless_canonical_payload_unavailable");
}

TEST_F(HeadlessReadoutTest, LedgerLineMustMatchItsRow) {
  auto c = storage::open_app_database();
  cs::AppendChatV2LedgerEventInput in;
  in.session_id = "s1";
  in.turn_id = "t1";
  in.run_id = "r1";
  in.source_id = "nuvra_runtime";
  in.event_type = "message.delta";
  // b stands before a on purpose: keys out of alphabetical order must still match between row and
  // ledger line.
  in.payload_json = readout_json(R"({"type":"message.delta","turnId":"t1","ts":1,"b":1,"a":2})");
  ASSERT_TRUE(cs::append_chat_v2_ledger_event(*c, in));
  ASSERT_TRUE(read()) << read().error().text();
  // The row's payload changed behind the ledger's back.
  ASSERT_TRUE(
      c->exec("UPDATE chat_run_events SET payload_json = "
              "'{\"type\":\"message.delta\",\"turnId\":\"t1\",\"ts\":1,\"b\":9,\"a\":2}'"));
  // Only b changed, from 1 to 9. Type, turn and ts are still valid, so the refusal comes from
  // comparing the row with its ledger line.
  EXPECT_EQ(code_of(read()), "headless_canonical_payload_unavailable");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
