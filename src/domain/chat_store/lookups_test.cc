// Chat store lookups and helpers for other subsystems, and the two single-row readers.
#include "domain/chat_store/lookups.h"

#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/helpers.h"
#include "domain/chat_store/run_events.h"
#include "domain/chat_store/snapshot_rows.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/company/local_tenant.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Runs the chat store's lookups, snapshot helpers and row readers on rows and JSON the tests
// build, and compares the answers with fixed expectations. Database tests write through the
// fixture's connection c_ and create a thread before the messages or runs that name it. The
// mention and run evidence lookups open the app database themselves, so their tests also need that
// database to be the one c_ writes to. Some helpers that need no database are tested without the
// fixture, from literal values.
class LookupsTest : public ChatStoreTest {
 protected:
  // Stores a complete message in thread "t1", which the calling test creates first. ASSERT_TRUE
  // returns only from this method, so a failed store marks the test as failed but the test body
  // goes on.
  void message(std::string id, std::string role, bj::array parts,
               std::optional<std::string> created = std::nullopt) {
    AppendChatMessageInput in;
    in.message_id = id;
    in.thread_id = "t1";
    in.role = role;
    in.source = "chat_v2";
    in.status = "complete";
    in.message_schema_version = 1;
    in.protocol_version = 1;
    in.parts_json = std::move(parts);
    in.metadata_json = bj::object{};
    in.created_at = created;
    ASSERT_TRUE(store_chat_message(c_, in));
  }
};

TEST_F(LookupsTest, MentionsAndLastUserTime) {
  thread("t1");
  // The outer result must be a success holding no time: an empty thread is not an error.
  EXPECT_EQ(*last_user_message_time(c_, "t1"), std::nullopt);
  message("u1", "user", bj::array{bj::object{{"type", "text"}, {"text", "open /a/b.txt please"}}},
          "2026-11-01T10:00:00+00:00");
  // The half second checks that fractions survive parsing and formatting, and the later hour makes
  // this the newest user message.
  message("u2", "user", bj::array{bj::object{{"type", "file"}, {"path", "/a/c.txt"}}},
          "2026-11-01T11:00:00.500+00:00");
  // The part has the same shape as the one in u2, so only the role filter can make its lookup
  // false.
  message("a1", "assistant", bj::array{bj::object{{"type", "file"}, {"path", "/a/d.txt"}}});
  // In u1 the path stands inside a longer sentence, so the quoted needle does not occur there. In
  // u2 the path is the whole string value and is found.
  EXPECT_FALSE(thread_user_message_mentions("t1", "/a/b.txt"));
  EXPECT_TRUE(thread_user_message_mentions("t1", "/a/c.txt"));
  EXPECT_FALSE(thread_user_message_mentions("t1", "/a/d.txt"));
  EXPECT_EQ(format_rfc3339(**last_user_message_time(c_, "t1")), "2026-11-01T11:00:00.500+00:00");
}

// The last finished state of each run source; a row whose source does not read as text is
// passed over and the other sources still answer.
TEST_F(LookupsTest, LatestTerminalStateBySourceSkipsAnUnreadableRow) {
  thread("t1");
  // The source goes into the SQL as a raw expression, so callers bring their own quotes, which
  // also lets r6 pass a blob. The id serves both rows: "r1" gets the ledger run "er-r1".
  auto run = [&](std::string_view id, std::string_view source, std::string_view state) {
    // A chat run names its own ledger run, made first.
    ASSERT_TRUE(c_.exec(fmt::format(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ('er-{0}', 'chat', 'chat_run', '{0}', 'er-{0}', "
        "'running', 't', 't');"
        "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, "
        "origin, environment, state, started_at, execution_run_id) VALUES ('{0}', 't1', {1}, "
        "'nuvra', 'local', 'desktop', 'local', '{2}', '2026-01-01T00:00:00+00:00', 'er-{0}')",
        id, source, state)));
  };
  // All runs share one start time, so insertion order alone makes r2 newer than r1 and "error" the
  // answer for codex.
  run("r1", "'codex'", "complete");
  run("r2", "'codex'", "error");
  run("r3", "'claude'", "complete");
  // This later unfinished run must leave r3 as the answer for claude. With r5 alone, gemini has no
  // finished run and gets no entry.
  run("r4", "'claude'", "in_progress");
  run("r5", "'gemini'", "in_progress");
  // A blob source passes the state filter in the SQL and is dropped by the column type check while
  // the rows are read.
  run("r6", "X'00ff'", "complete");
  const std::map<std::string, std::string> expected{{"claude", "complete"}, {"codex", "error"}};
  EXPECT_EQ(read_local_run_evidence(), expected);
}

TEST(HeadlessEventIds, SemanticCompactionMatches) {
  EXPECT_TRUE(match_headless_event_id("tool.completed", "x", "x"));
  // The first id has the compacted form of "a", but this event type accepts equal ids only.
  EXPECT_FALSE(match_headless_event_id("tool.completed", "semantic-compact:a:s:1", "a"));
  const std::string type = "model.input.recorded";
  EXPECT_TRUE(match_headless_event_id(type, "semantic-compact:two-words:seg:1", "two words"));
  // 99 is the highest number allowed, and the outer spaces of the second id become dashes that are
  // trimmed away.
  EXPECT_TRUE(match_headless_event_id(type, "semantic-compact:two-words:seg:99", " two words "));
  // 0 fails on its first digit, and the 100 below fails on its length.
  EXPECT_FALSE(match_headless_event_id(type, "semantic-compact:two-words:seg:0", "two words"));
  EXPECT_FALSE(match_headless_event_id(type, "semantic-compact:two-words:seg:100", "two words"));
  // The three question marks collapse into one dash, the trim leaves nothing, and the fallback
  // "unknown" is what the prefix must hold.
  EXPECT_TRUE(match_headless_event_id(type, "semantic-compact:unknown:seg:3", "???"));
}

TEST_F(LookupsTest, SnapshotItemsIdsAndErrorTexts) {
  thread("t1");
  message("u1", "user", bj::array{});
  auto m = query_chat_messages_snapshot(c_, "u1");
  const bj::object item = snapshot_message_item(c_, "s", "src", **m);
  // The message was stored without a turn. Boost's at() throws for a missing key, so this also
  // checks that the key is present with a null value.
  EXPECT_EQ(item.at("turnId"), nullptr);
  EXPECT_EQ(item.at("status"), "complete");
  // The repeated "a" is kept once, while the numeric id and the element that is not an object are
  // passed over.
  EXPECT_EQ(collect_json_object_ids(bj::array{bj::object{{"id", "a"}}, bj::object{{"id", 1}}, "x",
                                              bj::object{{"id", "a"}}}),
            (std::set<std::string>{"a"}));
  EXPECT_EQ(collect_json_session_ids(bj::array{bj::object{{"session", bj::object{{"id", "s"}}}}}),
            (std::set<std::string>{"s"}));
  // A null errorMessage gives no text here, even though lastError holds some.
  EXPECT_EQ(json_error_text(bj::object{{"errorMessage", nullptr}, {"lastError", "x"}}),
            std::nullopt);
  // The surrounding spaces are expected to be trimmed from the answer.
  EXPECT_EQ(json_error_text(bj::object{{"error", "  boom "}}), "boom");
  EXPECT_EQ(json_error_text(bj::array{}), std::nullopt);
  EXPECT_TRUE(receipt_text_field_matches(bj::object{{"grantId", " g "}}, "grantId", "g"));
  // A blank field counts as absent and so matches an expected nullopt, while the filled field
  // below does not.
  EXPECT_TRUE(receipt_text_field_matches(bj::object{{"grantId", "  "}}, "grantId", std::nullopt));
  EXPECT_FALSE(receipt_text_field_matches(bj::object{{"grantId", "g"}}, "grantId", std::nullopt));
  // A bare file name has no directory part, which is refused with this exact message.
  EXPECT_EQ(require_work_pack_path_parent("pack.zip").error().text(), "Work Pack 包路径无效");
  auto tenant = company::read_local_default_tenant(c_);
  ASSERT_TRUE(tenant && *tenant);
}

TEST(ChatStoreHelpers, KnowledgeStatusAndPrevisEntries) {
  // This source has neither chunks nor an error, so it covers the empty case. The second source
  // has two chunks and a recorded error, to show which of the two decides its status.
  KnowledgeIndexSourceRow a{.id = "s1", .updated_at = "2026-01-01"};
  KnowledgeIndexSourceRow b{.id = "s2", .updated_at = "2026-01-02"};
  b.provenance_json = bj::object{{"lastError", "fetch failed"}};
  const std::vector<KnowledgeIndexChunkRow> chunks = {
      {"c1", "s2", std::nullopt, "u1", "2026-02-01"}, {"c2", "s2", "r2", std::nullopt, "2026-03"}};
  const auto status = knowledge_source_index_status({a, b}, chunks);
  EXPECT_EQ(status[0].status, "empty");
  // Without chunks the time falls back to the source's own updated_at.
  EXPECT_EQ(status[0].last_indexed_at, "2026-01-01");
  // The recorded error outweighs the two chunks, which are still counted below.
  EXPECT_EQ(status[1].status, "failed");
  EXPECT_EQ(status[1].chunk_count, 2u);
  // The later chunk time wins: "2026-03" sorts after "2026-02-01" as text, because the two first
  // differ at "3" against "2".
  EXPECT_EQ(status[1].last_indexed_at, "2026-03");
  // Only c1 carries the reference "u1". The other chunk has a different one and is left out.
  EXPECT_EQ(select_chunks_by_source_refs(chunks, {"u1"}).size(), 1u);
  const std::string json = to_json_text(status[1]);
  // The 22 characters end right after the letters id, enough to fix schemaVersion as the first
  // member and the start of the second key.
  EXPECT_EQ(json.substr(0, 22), R"({"schemaVersion":1,"id)");
  EXPECT_NE(json.find(R"("updatedAt":"2026-01-02","status":"failed","chunkCount":2,)"),
            std::string::npos)
      << json;

  auto node = [](bj::value version, bj::array actors, bj::array props) {
    return bj::object{
        {"id", "n1"},
        {"data",
         bj::object{{"request", bj::object{{"shotPrevis", bj::object{{"version", version},
                                                                     {"actors", actors},
                                                                     {"props", props}}}}}}}};
  };
  // The version must be a JSON integer. The double 3.0 here and the string "3" below are both
  // refused, although they carry the same number.
  EXPECT_FALSE(shot_previs_node_entry("b", "t", "u", node(3.0, {1}, {})));
  EXPECT_FALSE(shot_previs_node_entry("b", "t", "u", node("3", {1}, {})));
  // No actors but one prop is enough for an entry.
  auto entry = shot_previs_node_entry("b", "t", "u", node(3, {}, {1}));
  ASSERT_TRUE(entry);
  // The node has no label, which gives an empty string and not a failure.
  EXPECT_EQ(entry->label, "");
  // The two calls differ only in the package state, so that alone turns the answer from true to
  // false.
  EXPECT_TRUE(is_live_registry_package({"pkg", "installed"}, {"i", "pkg", "1", "d", "s", "t"}));
  EXPECT_FALSE(is_live_registry_package({"pkg", "uninstalled"}, {"i", "pkg", "1", "d", "s", "t"}));
}

TEST(ChatStoreHelpers, TheFirstVideoGenerationNodeWithAShotPrevis) {
  // The node's id is also its only actor, so the actor in the answer tells which node was chosen.
  auto node = [](const char* id, const char* type, const char* capability, bj::value version) {
    return bj::value(bj::object{
        {"id", id},
        {"type", type},
        {"data", bj::object{{"request",
                             bj::object{{"capabilityId", capability},
                                        {"shotPrevis", bj::object{{"version", version},
                                                                  {"actors", bj::array{id}}}}}}}}});
  };
  // In order, the cases are no nodes, a capability other than video, version 2 passed over for a
  // later version 3, and a pair refused for its node type and for the double 3.0. In the last, an
  // element that is not an object is skipped and the first of two matching nodes wins.
  const struct {
    bj::array nodes;
    const char* found;  // the first actor of the answer, "" for none
  } cases[] = {
      {{}, ""},
      {{node("a", "generation", "image.generate", 3)}, ""},
      {{node("a", "generation", "video.generate", 2), node("b", "generation", "video.generate", 3)},
       "b"},
      {{node("a", "note", "video.generate", 3), node("b", "generation", "video.generate", 3.0)},
       ""},
      {{bj::value("generation"), node("c", "generation", "video.generate", 3),
        node("d", "generation", "video.generate", 3)},
       "c"},
  };
  for (const auto& c : cases) {
    auto found = find_video_generation_shot_previs(c.nodes);
    // An empty string stands for no answer, so the actor is read only when something was found.
    EXPECT_EQ(found ? std::string(found->actors.at(0).as_string()) : std::string(), c.found)
        << bj::serialize(c.nodes);
    if (found) {
      // The nodes have no props key at all, and the answer must hold an empty array for it.
      EXPECT_TRUE(found->props.empty());
    }
  }
}

TEST_F(LookupsTest, SingleRowReaders) {
  thread("t1");
  // The run has to exist before events can be appended to it.
  ASSERT_TRUE(start("r1", "t1"));
  ASSERT_TRUE(append_canonical_chat_events(c_, "r1", {bj::object{{"type", "x"}}}, {}));
  auto s = c_.prepare("SELECT * FROM chat_run_events WHERE run_id = ?1");
  auto row = read_chat_run_event_row(*s, {"r1"});
  // The first check is for the read itself, the second for a row being there.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->event_type, "x");
  auto wrong = c_.prepare("SELECT * FROM chat_run_events WHERE run_id = ?1");
  // The query needs one parameter and gets none. That must be an error and not an empty answer.
  EXPECT_EQ(read_chat_run_event_row(*wrong, {}).error().text(),
            "Wrong number of parameters passed to query. Got 0, needed 1");
  // The query leaves out most columns the reader needs, and the error names sequence as the
  // missing one.
  auto missing = c_.prepare("SELECT id, run_id FROM chat_run_events");
  EXPECT_EQ(read_chat_run_event_row(*missing, {}).error().text(), "Invalid column name: sequence");
  auto none = c_.prepare("SELECT * FROM chat_run_events WHERE run_id = 'none'");
  // A query that matches nothing succeeds with an empty optional, so callers can tell it from the
  // errors above.
  EXPECT_FALSE(*read_chat_run_event_row(*none, {}));
  auto header = c_.prepare("SELECT * FROM chat_v2_snapshots ORDER BY updated_at DESC LIMIT 1");
  // No snapshot has been written in this test, so the header reader must also answer with an empty
  // optional.
  EXPECT_FALSE(*read_chat_v2_snapshot_header_row(*header));
}

// A message goes to the thread whose session key its metadata names, deleted or not; any
// other metadata leaves it on the thread it was sent to.
TEST_F(LookupsTest, MetadataThreadKeyChoosesTheStoringThread) {
  thread("t1");
  UpsertChatThreadInput other;
  other.thread_id = "t2";
  other.source_session_key = "session-two";
  other.source = "chat_v2";
  other.title = "Two";
  other.status = "active";
  ASSERT_TRUE(upsert_chat_thread_row(c_, other));
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET deleted_at = '2026-01-01T00:00:00+00:00' "
                         "WHERE thread_id = 't2'"));
  // Only a string at nuvra.threadId counts. A number, a blank, an unknown key and a threadId at
  // the top level all leave the message on t1, and the last case shows that spaces around the key
  // are ignored.
  const struct {
    const char* metadata;
    const char* thread;
  } cases[] = {
      {R"({})", "t1"},
      {R"({"nuvra":{}})", "t1"},
      {R"({"nuvra":{"threadId":7}})", "t1"},
      {R"({"nuvra":{"threadId":"  "}})", "t1"},
      {R"({"nuvra":{"threadId":"no-such-key"}})", "t1"},
      {R"({"threadId":"session-two"})", "t1"},
      {R"({"nuvra":{"threadId":" session-two "}})", "t2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    AppendChatMessageInput in;
    // A new id for each case, from "m1" on, keeps the rows apart, as the stored thread is looked
    // up by message id.
    in.message_id = "m" + std::to_string(++n);
    in.thread_id = "t1";
    in.role = "user";
    in.source = "chat_v2";
    in.status = "complete";
    in.message_schema_version = 1;
    in.protocol_version = 1;
    in.parts_json = bj::array{};
    in.metadata_json = bj::parse(c.metadata);
    auto stored = store_chat_message(c_, in);
    ASSERT_TRUE(stored) << c.metadata << ": " << stored.error().text();
    EXPECT_EQ(scalar("SELECT thread_id FROM chat_messages WHERE message_id = '" +
                     in.message_id + "'"),
              c.thread)
        << c.metadata;
  }
}

TEST_F(LookupsTest, ThreadRoleAndProject) {
  thread("bare");
  thread("bound", project_id_);
  // The role is written straight to the table after the thread is made, so "bound" has both values
  // and "bare" has neither.
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET role_id = 'writer' WHERE thread_id = 'bound'"));
  auto bare = read_chat_thread_role_and_project(c_, "bare");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->role_id);
  EXPECT_FALSE(bare->project_id);
  auto bound = read_chat_thread_role_and_project(c_, "bound");
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->role_id, "writer");
  EXPECT_EQ(bound->project_id, project_id_);
  // An unknown thread is an error, whereas "bare" succeeded with two empty values.
  EXPECT_EQ(read_chat_thread_role_and_project(c_, "none").error().text(),
            "Query returned no rows");
}

TEST_F(LookupsTest, HistoryAwaitsReply) {
  // Only role and status are set, since history_awaits_reply reads nothing else of a message.
  auto msg = [](std::string role, std::string status) {
    ChatMessageRecord m;
    m.role = std::move(role);
    m.status = std::move(status);
    return m;
  };
  // Only the last message counts. The final case ends in a pending tool message, which does not
  // wait for a reply although it is not complete.
  struct Case {
    std::vector<ChatMessageRecord> history;
    bool awaits;
  } cases[] = {
      {{}, false},
      {{msg("assistant", "complete"), msg("user", "complete")}, true},
      {{msg("user", "complete"), msg("assistant", "interrupted")}, true},
      {{msg("user", "complete"), msg("assistant", "complete")}, false},
      {{msg("user", "complete"), msg("tool", "pending")}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(history_awaits_reply(c.history), c.awaits);
}

TEST_F(LookupsTest, WholeRecordJsonFormsKeepOrderAndNulls) {
  const ChatThreadRecord stored = thread("t9");
  std::vector<std::string> keys;
  const bj::value thread_json = chat_thread_record_to_json(stored);
  // A Boost JSON object is walked in insertion order, so comparing the key list checks the order
  // as well as the names.
  for (const auto& member : thread_json.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "threadId", "sourceSessionKey", "source", "title", "label",
                      "pinned", "roleId", "projectId", "runtimeFamily", "runtimeBackend", "status",
                      "lastMessageAt", "createdAt", "updatedAt", "metadataJson"}));
  // The key must be there with null. Were it left out, at() would throw.
  EXPECT_EQ(thread_json.at("label"), nullptr);
  EXPECT_EQ(thread_json.at("schemaVersion"), 1);
  EXPECT_TRUE(thread_json.at("metadataJson").is_object());  // a value, not its text

  // This record is built in memory and never stored, so the optional members left unset must show
  // up as null.
  ChatMessageRecord message;
  message.message_id = "m1";
  message.parts_json = bj::array{bj::object{{"type", "text"}}};
  message.metadata_json = bj::object{};
  const bj::value message_json = chat_message_record_to_json(message);
  keys.clear();
  for (const auto& member : message_json.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "messageId", "threadId", "runId", "role", "source",
                      "sourceMessageId", "status", "protocolVersion", "messageSchemaVersion",
                      "partsJson", "attachmentsJson", "metadataJson", "createdAt", "updatedAt"}));
  EXPECT_EQ(message_json.at("attachmentsJson"), nullptr);
  EXPECT_EQ(message_json.at("runId"), nullptr);
  // The parts must come out as a nested array, not as a string holding JSON.
  EXPECT_TRUE(message_json.at("partsJson").is_array());
}

}  // namespace
}  // namespace nuvra::domain::chat_store
