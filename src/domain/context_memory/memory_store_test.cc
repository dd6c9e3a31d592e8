// records.json as stored: its exact form, parsing with trailing garbage, an unparsable file
// left alone, the version migration with its backup, the prune, and the namespace bulk changes.
#include "domain/context_memory/memory_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_test_support.h"
#include "domain/context_memory/user_scope.h"

namespace nuvra::domain::context_memory::test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

using StoreTest = MemoryTest;

// A stored record in the file's own form, with the fields a test varies.
std::string record_text(std::string_view id, std::string_view ns, std::string_view kind,
                        std::string_view updated, std::string_view extra = "",
                        std::string_view max_records = "1000") {
  // One date serves as both createdAt and updatedAt, so a test sets a record's age and its sort
  // position together. The text in extra goes in before the closing brace and must start with its
  // own comma. Values are not escaped, so they must be plain JSON string content. Doubled braces
  // are how fmt writes a single one.
  return fmt::format(
      R"({{"id":"{}","primaryNamespace":"{}","recordKind":"{}","title":"t {}","summary":"s",)"
      R"("retentionPolicy":{{"maxAgeDays":null,"maxRecords":{},"clearable":true,)"
      R"("semanticRetrieval":true}},"searchable":true,"createdAt":"{}","updatedAt":"{}",)"
      R"("redactionReport":{{"textRedactions":0,"blockedSecretHits":0}}{}}})",
      id, ns, kind, id, max_records, updated, updated, extra);
}

// Joins the records as they are, without checking them, so a test can also build files of old
// versions. With version 2 and no records the result is {"version":2,"records":[]}.
std::string document(int version, const std::vector<std::string>& records) {
  std::string out = fmt::format(R"({{"version":{},"records":[)", version);
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

// Compares the raw text and not a parsed document, because the layout and the key order are what
// is being fixed here.
TEST_F(StoreTest, WritesTheDocumentPrettyInDeclaredOrder) {
  NuvraContextMemoryPutInput in = input("org:o1", "user_fact", "Coffee", "Likes coffee");
  in.id = "ctxmem-1";
  in.source_refs = NuvraContextMemorySourceRefs{};
  in.source_refs->project_id = "p1";
  put(unscoped(), in);
  const std::string text = file();
  EXPECT_TRUE(
      text.starts_with("{\n  \"version\": 3,\n  \"records\": [\n    {\n      "
                       "\"schemaVersion\": 1,\n      \"id\": \"ctxmem-1\",\n"))
      << text;
  // Each key is searched from the start of the text and must lie behind the one before it. The
  // quotes are part of the search, so a key is not found inside a longer name.
  std::size_t last = 0;
  for (std::string_view key :
       {"\"primaryNamespace\"", "\"namespaces\"", "\"recordKind\"", "\"title\"", "\"summary\"",
        "\"keywords\"", "\"sourceRefs\"", "\"metadata\"", "\"retentionPolicy\"", "\"maxAgeDays\"",
        "\"maxRecords\"", "\"clearable\"", "\"semanticRetrieval\"", "\"searchable\"",
        "\"createdAt\"", "\"updatedAt\"", "\"redactionReport\"", "\"textRedactions\"",
        "\"blockedSecretHits\""}) {
    const std::size_t pos = text.find(key);
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GT(pos, last) << key;
    last = pos;
  }
  // Absent values are written in two ways: maxAgeDays appears as null, while expiresAt and
  // lastUsedAt are left out altogether.
  EXPECT_NE(text.find("\"maxAgeDays\": null"), std::string::npos);
  EXPECT_NE(text.find("\"createdAt\": \"2026-03-01T10:00:00+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"projectId\": \"p1\""), std::string::npos);
  EXPECT_EQ(text.find("expiresAt"), std::string::npos);
  EXPECT_EQ(text.find("lastUsedAt"), std::string::npos);
  // This is the staging name the write uses; after the rename nothing may be left under it.
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
}

TEST_F(StoreTest, ParsesWithDefaultsAndRescuesTrailingGarbage) {
  struct Case {
    std::string text;
    std::optional<std::size_t> records;  // none: a parse error
    std::string error_start;
  };
  // The first four texts hold a complete first object and must load. In the second, version 9
  // stands in a later object and is dropped. The text that breaks off inside the records has no
  // complete object, so there is nothing to rescue. The last two are well-formed but lack a
  // required field, and the error has to name it.
  const Case cases[] = {
      {R"({"version":3,"records":[]}xyz)", 0, ""},
      {R"({"version":3} {"version":9})", 0, ""},
      {R"({"version":3})", 0, ""},
      {document(3, {record_text("a", "org:o", "user_fact", "2026-01-01T00:00:00+00:00")}) + "}}", 1,
       ""},
      {R"({"version":3,"records":[)", std::nullopt, "parse context memory store failed: "},
      {R"({"records":[]})", std::nullopt,
       "parse context memory store failed: missing field `version`"},
      {R"({"version":3,"records":[{"id":"a","primaryNamespace":"n","recordKind":"k","title":"t",)"
       R"("summary":"s","retentionPolicy":{"maxRecords":1,"clearable":true,)"
       R"("semanticRetrieval":true},"createdAt":"x","updatedAt":"x",)"
       R"("redactionReport":{"textRedactions":0,"blockedSecretHits":0}}]})",
       std::nullopt, "parse context memory store failed: missing field `searchable`"},
  };
  for (const Case& c : cases) {
    auto doc = parse_context_memory_store(c.text);
    // A case with a count must parse and give that many records; one without must fail with the
    // given start of the message.
    if (c.records) {
      ASSERT_TRUE(doc) << c.text << ": " << doc.error().text();
      EXPECT_EQ(doc->records.size(), *c.records) << c.text;
    } else {
      ASSERT_FALSE(doc) << c.text;
      EXPECT_TRUE(doc.error().text().starts_with(c.error_start)) << doc.error().text();
    }
  }
  // The helper leaves out schemaVersion, namespaces, keywords, sourceRefs and metadata, so this
  // record shows what the parser fills in for each.
  auto minimal = parse_context_memory_store(
      document(3, {record_text("a", "org:o", "user_fact", "2026-01-01T00:00:00+00:00")}));
  ASSERT_TRUE(minimal);
  const NuvraContextMemoryRecord& r = minimal->records.at(0);
  EXPECT_EQ(r.schema_version, 1u);
  EXPECT_TRUE(r.namespaces.empty());
  EXPECT_TRUE(r.keywords.empty());
  EXPECT_EQ(r.source_refs, NuvraContextMemorySourceRefs{});
  // Missing metadata reads as JSON null and not as an empty object.
  EXPECT_TRUE(r.metadata.is_null());
  EXPECT_FALSE(r.expires_at);
  EXPECT_FALSE(r.last_used_at);
}

TEST_F(StoreTest, AnUnparsableFileFailsEveryOperationAndIsNeverWrittenOver) {
  // Breaks off inside the first record, so no prefix of it is a complete object and the rescue
  // cannot help.
  const std::string broken = R"({"version":3,"records":[{"id":)";
  write(broken);
  const std::string expected = "parse context memory store failed: ";
  // Each call below has to fail while reading, before it gets to its write; the comparison with
  // the broken text afterwards proves that none of them wrote.
  EXPECT_TRUE(put_memory_record(unscoped(), input("org:o", "user_fact", "t", "s"))
                  .error()
                  .text()
                  .starts_with(expected));
  EXPECT_TRUE(delete_memory_record(unscoped(), "a").error().text().starts_with(expected));
  EXPECT_TRUE(mark_memory_records_used(unscoped(), {"a"}).error().text().starts_with(expected));
  EXPECT_TRUE(query_context_memory(unscoped(), {}).error().text().starts_with(expected));
  EXPECT_TRUE(forget_chat_session_memory(unscoped(), "s1").error().text().starts_with(expected));
  // The handle has a user scope here, because an unscoped one would take the plain read and not
  // the path that can write.
  EXPECT_TRUE(adopt_legacy_user_memory(account()).error().text().starts_with(expected));
  EXPECT_TRUE(cleanup_context_memory_store(unscoped()).error().text().starts_with(expected));
  EXPECT_EQ(file(), broken);
  // These bytes are not valid UTF-8, so the failure comes from the reading step and carries its
  // message, not the parser's.
  write("\xff\xfe");
  EXPECT_TRUE(read_context_memory_store(unscoped())
                  .error()
                  .text()
                  .starts_with("read context memory store failed: "));
}

TEST_F(StoreTest, KindsNormaliseToKnownKindsOnly) {
  // Case, hyphens, spaces and outer blanks are evened out when the result is a known kind.
  // Otherwise the text stays as given: Custom Kind keeps its capitals, and the three underscores
  // of user___fact are not folded into one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"UserFact", "user_fact"},      {"user-fact", "user_fact"},
      {"User Fact", "user_fact"},     {" Trigger Triage Decision ", "trigger_triage_decision"},
      {"run_Summary", "run_summary"}, {"Custom Kind", "Custom Kind"},
      {"user___fact", "user___fact"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(record_kind_snake_case(text).value(), kind);
  EXPECT_EQ(record_kind_snake_case("  ").error().text(),
            "context memory recordKind cannot be empty");
}

TEST(MemoryKindFilter, EntriesNormaliseAndAnEmptyListAllowsTheDurableKinds) {
  using Kinds = std::vector<std::string>;
  // The entries of the list are normalised but the record's kind is taken as it stands, so " User
  // Fact " allows user_fact, while the stored kind " user_fact" does not pass. A list holding just
  // a blank entry is not an empty list: it allows nothing here, where an empty one lets
  // active_goal and user_preference through.
  const struct {
    std::string kind;
    Kinds allowed;
    bool passes;
  } cases[] = {
      {"user_fact", {" User Fact "}, true},
      {"user_fact", {"UserFact"}, true},
      {"custom-kind", {"custom-kind"}, true},
      {"custom_kind", {"custom-kind"}, false},
      {"user_fact", {"  ", "user_fact"}, true},
      {"user_fact", {"  "}, false},
      {"project_fact", {"user_fact"}, false},
      {"user_reading", {}, false},
      {"User_Fact", {}, false},
      {"active_goal", {}, true},
      {"user_preference", {}, true},
      {" user_fact", {"user_fact"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_memory_kind(c.kind, c.allowed), c.passes) << c.kind;
  }
}

TEST_F(StoreTest, NamespacesResolveAndHideByUserScope) {
  const ContextMemoryStore a = account("A");
  // The input is trimmed, and the bare user:local stands for the handle's own user.
  EXPECT_EQ(resolve_record_namespace(a, " user:local ").value(), account_scope("A"));
  EXPECT_EQ(resolve_record_namespace(a, account_scope("B")).error().text(),
            "user memory scope mismatch");
  EXPECT_EQ(resolve_record_namespace(a, "org:x").value(), "org:x");
  // Without the colon, user is an ordinary namespace and is not checked against the scope.
  EXPECT_EQ(resolve_record_namespace(a, "user").value(), "user");
  EXPECT_EQ(resolve_record_namespace(unscoped(), account_scope("B")).value(), account_scope("B"));

  NuvraContextMemoryRecord r;
  r.primary_namespace = "project:p";
  // One namespace of another user is enough to hide a record, even when its primary namespace is a
  // project.
  r.namespaces = {"project:p", account_scope("B")};
  EXPECT_FALSE(record_visible_to_scope(a, r));
  r.namespaces = {"project:p", "user"};
  EXPECT_TRUE(record_visible_to_scope(a, r));
  EXPECT_TRUE(record_visible_to_scope(unscoped(), r));

  // Adoption is asked for here, but the scope is refused before any file is read.
  for (std::string_view bad : {"user:local", "project:x"}) {
    EXPECT_EQ(open_scoped_context_memory_store(path(), bad, true).error().text(),
              "invalid user memory scope");
  }
}

TEST_F(StoreTest, UserScopeComesFromTheVerifiedAccountElseTheLocalUser) {
  // Stands in for the lookup of the local user's id, so the test needs no database.
  auto local = [] { return Result<std::string>(std::string("u-local")); };
  struct Case {
    bool verified;
    std::string account_id, user_id, scope;
    bool is_local;
  };
  // The rows follow the order of choice: the trimmed account id, then the user id when the account
  // id is blank, then the local user. In the last row an account id is present but not verified,
  // so it must not be used.
  const Case cases[] = {
      {true, "  acct-9 ", "user-1", account_scope("acct-9"), false},
      {true, "  ", " user-1 ", account_scope("user-1"), false},
      {true, " ", "", "user:local:u-local", true},
      {false, "acct-9", "", "user:local:u-local", true},
  };
  for (const Case& c : cases) {
    auto scope = user_memory_scope_of(c.verified, c.account_id, c.user_id, local);
    ASSERT_TRUE(scope) << scope.error().text();
    EXPECT_EQ(scope->scope, c.scope);
    EXPECT_EQ(scope->local, c.is_local);
    // The raw account id must not show up in the scope text, since that text ends up in the stored
    // records.
    EXPECT_EQ(scope->scope.find("acct-9"), std::string::npos);
  }
  // When the local id cannot be found, its error comes through unchanged and no scope is made up.
  auto broken =
      user_memory_scope_of(false, "", "", [] { return Result<std::string>(fail("no db")); });
  EXPECT_EQ(broken.error().text(), "no db");
}

TEST_F(StoreTest, VersionOneFileIsBackedUpCleanedAndMigrated) {
  // Of the four records just keep survives. The first is dropped for its kind and the second for
  // its metadata source, although its kind is project_fact. The triage decision of 10 January gets
  // 30 days, which end on 9 February, before the test's present of 1 March.
  const std::string old = document(
      1, {record_text("tool", "org:o", "tool_reliability", "2026-02-01T00:00:00+00:00"),
          record_text("lesson", "org:o", "project_fact", "2026-02-02T00:00:00+00:00",
                      R"(,"metadata":{"source":"chat_runtime_lesson"})"),
          record_text("triage", "org:o", "trigger_triage_decision", "2026-01-10T00:00:00+00:00"),
          record_text("keep", "org:o", "project_fact", "2026-02-03T00:00:00+00:00")});
  write(old);
  auto report = cleanup_context_memory_store(unscoped());
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_TRUE(*report);
  // There were two project_fact records before and one after, so the report says 1. The kind is
  // listed although one record of it remains.
  const RemovalReport want{
      {"project_fact", 1}, {"tool_reliability", 1}, {"trigger_triage_decision", 1}};
  EXPECT_EQ(**report, want);
  const fs::path backup = path().parent_path() / "records.v1.backup.json";
  // The backup must equal the old text byte for byte, not a rewritten form of the same document.
  EXPECT_EQ(nuvra::testing::read_file(backup), old);
  auto doc = parse_context_memory_store(file());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, 3u);
  ASSERT_EQ(doc->records.size(), 1u);
  EXPECT_EQ(doc->records[0].id, "keep");

  const std::string migrated = file();
  // The second run sees version 3, reports none and leaves both files alone.
  EXPECT_FALSE(cleanup_context_memory_store(unscoped()).value());
  EXPECT_EQ(file(), migrated);
  EXPECT_EQ(nuvra::testing::read_file(backup), old);
  // Covers the staging files of the store and of the backup, which both end in .tmp.
  for (const auto& entry : fs::directory_iterator(path().parent_path()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST_F(StoreTest, VersionTwoDropsDigestCandidatesWithoutBackup) {
  // All three are candidates, and the metadata source alone decides which go.
  write(document(2, {record_text("c1", "org:o", "memory_candidate", "2026-02-01T00:00:00+00:00",
                                 R"(,"metadata":{"source":"memory_digest"})"),
                     record_text("c2", "org:o", "memory_candidate", "2026-02-02T00:00:00+00:00",
                                 R"(,"metadata":{"source":"memory_digest"})"),
                     record_text("c3", "org:o", "memory_candidate", "2026-02-03T00:00:00+00:00",
                                 R"(,"metadata":{"source":"other"})")}));
  auto report = cleanup_context_memory_store(unscoped());
  ASSERT_TRUE(report && *report);
  EXPECT_EQ(**report, (RemovalReport{{"memory_candidate", 2}}));
  // The backup belongs to version 1 files; going from version 2 to 3 must not create one.
  EXPECT_FALSE(fs::exists(path().parent_path() / "records.v1.backup.json"));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, "c3");
}

TEST_F(StoreTest, PruneKeepsTheNewestOfEachGroupAndDropsExpired) {
  // Three facts of one namespace with a limit of 2; a candidate of the same namespace counts
  // in the same group; a limit of 0 keeps one; an expiry equal to now removes.
  write(document(3, {record_text("f1", "user:u", "user_fact", "2026-02-01T00:00:00+00:00", "", "2"),
                     record_text("f2", "user:u", "user_fact", "2026-02-03T00:00:00+00:00", "", "2"),
                     record_text("f3", "user:u", "user_fact", "2026-02-02T00:00:00+00:00", "", "2"),
                     record_text("z1", "org:o", "suggestion", "2026-02-05T00:00:00+00:00", "", "0"),
                     record_text("z2", "org:o", "suggestion", "2026-02-04T00:00:00+00:00", "", "0"),
                     record_text("exp", "org:o", "project_fact", "2026-02-04T00:00:00+00:00",
                                 R"(,"expiresAt":"2026-03-01T10:00:00+00:00")")}));
  auto doc = read_context_memory_store(unscoped());
  ASSERT_TRUE(doc);
  // After the sort the order is z1, z2, exp, f2, f3, f1 by date, with exp already gone. The second
  // suggestion and the third fact exceed their limits, which leaves z1, f2, f3.
  prune_memory_records(*doc);
  std::vector<std::string> ids;
  for (const auto& r : doc->records) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z1", "f2", "f3"}));

  // The candidate is the newest and takes the first of the two places, f2 takes the second, and f1
  // comes third and goes. Were candidates counted apart, all three would stay.
  write(document(
      3, {record_text("f1", "user:u", "user_fact", "2026-02-01T00:00:00+00:00", "", "2"),
          record_text("c", "user:u", "memory_candidate", "2026-02-03T00:00:00+00:00", "", "2"),
          record_text("f2", "user:u", "user_fact", "2026-02-02T00:00:00+00:00", "", "2")}));
  doc = read_context_memory_store(unscoped());
  prune_memory_records(*doc);
  ASSERT_EQ(doc->records.size(), 2u);
  EXPECT_EQ(doc->records[1].id, "f2");
}

TEST_F(StoreTest, TriageDecisionsOfOldFilesGetThirtyDays) {
  write(document(
      1, {record_text("old", "org:o", "trigger_triage_decision", "2026-01-20T00:00:00+00:00"),
          record_text("young", "org:o", "trigger_triage_decision", "2026-02-20T00:00:00+00:00")}));
  // Reading alone must apply the migration, without a cleanup before it.
  auto doc = read_context_memory_store(unscoped());
  ASSERT_TRUE(doc);
  // For old, 20 January plus 30 days is 19 February, which is past on 1 March, so it is pruned at
  // once.
  ASSERT_EQ(doc->records.size(), 1u);
  EXPECT_EQ(doc->records[0].retention_policy.max_age_days, 30);
  // For young, 20 February plus 30 days is 22 March, as February 2026 has 28 days.
  EXPECT_EQ(doc->records[0].expires_at, "2026-03-22T00:00:00+00:00");
}

TEST_F(StoreTest, ForgettingASessionRemovesOnlyItsOwnRecords) {
  // The third record names the session just among its secondary namespaces, which must not be
  // enough to remove it.
  write(document(3, {record_text("a", "session:s1", "project_fact", "2026-02-01T00:00:00+00:00"),
                     record_text("b", "thread:s1", "project_fact", "2026-02-01T00:00:00+00:00"),
                     record_text("c", "org:o", "project_fact", "2026-02-01T00:00:00+00:00",
                                 R"(,"namespaces":["org:o","session:s1"])")}));
  // The blanks around the id are trimmed, and both the session and the thread record count.
  EXPECT_EQ(forget_chat_session_memory(unscoped(), " s1 ").value(), 2u);
  ASSERT_EQ(stored().size(), 1u);
  const std::string after = file();
  EXPECT_EQ(forget_chat_session_memory(unscoped(), "s1").value(), 0u);
  // A call that removes nothing must leave the file's bytes as they were.
  EXPECT_EQ(file(), after);
  EXPECT_EQ(forget_chat_session_memory(unscoped(), "  ").error().text(),
            "context memory sessionId cannot be empty");
}

TEST_F(StoreTest, LegacyUserMemoryIsAdoptedOnce) {
  // The records cover three paths: an unconfirmed fact, a preference the user manages, and a
  // project record that has user:local only as a secondary namespace.
  write(
      document(3, {record_text("ctxmem-chat:1", "user:local", "user_fact",
                               "2026-02-01T00:00:00+00:00", R"(,"metadata":{})"),
                   record_text("pref", "user:local", "user_preference", "2026-02-01T00:00:00+00:00",
                               R"(,"metadata":{"management":"explicit_user_managed"})"),
                   record_text("proj", "project:p", "project_fact", "2026-02-01T00:00:00+00:00",
                               R"(,"namespaces":["project:p","user:local"])")}));
  // Longer than the bare user:local, so it is accepted as a scope and is not itself taken for a
  // legacy namespace.
  const std::string scope = "user:local:u1";
  auto store = open_scoped_context_memory_store(path(), scope, true);
  ASSERT_TRUE(store) << store.error().text();
  // Adoption does not sort, so the records can be addressed by their place in the file.
  const auto records = stored();
  ASSERT_EQ(records.size(), 3u);
  const auto& fact = records[0];
  EXPECT_EQ(fact.id, scope + ":ctxmem-chat:1");
  EXPECT_EQ(fact.primary_namespace, scope);
  EXPECT_EQ(fact.record_kind, "memory_candidate");
  EXPECT_FALSE(fact.searchable);
  // The whole object is compared, so a member left over from the old metadata would fail the test
  // too.
  EXPECT_EQ(fact.metadata, bj::parse(R"({"candidateStatus":"pending_review","targetScope":"user",
      "targetRecordKind":"user_fact","source":"legacy_user_memory"})"));
  EXPECT_EQ(records[1].record_kind, "user_preference");
  EXPECT_EQ(records[1].primary_namespace, scope);
  EXPECT_EQ(records[2].primary_namespace, "project:p");
  EXPECT_EQ(records[2].namespaces, (std::vector<std::string>{scope, "project:p"}));
  // A project fact becomes a candidate as well, since the review rule looks at the confirmation
  // and not at the primary namespace.
  EXPECT_EQ(records[2].record_kind, "memory_candidate");

  const std::string after = file();
  // Opening again runs adoption a second time, and since no record carries user:local any more,
  // nothing is written.
  ASSERT_TRUE(open_scoped_context_memory_store(path(), scope, true));
  EXPECT_EQ(file(), after);
  ASSERT_TRUE(adopt_legacy_user_memory(unscoped()));
  EXPECT_EQ(file(), after);
}

TEST_F(StoreTest, ScopedReadHidesUnreviewedUserRecordsAndUngrantedConnections) {
  const std::string mine = account_scope("A");
  // Each record tests one rule of the scoped read. Two project records come from a connection
  // without a usable grant: one names no grant, the other names g1, which does not exist. The
  // managed one has no grant either but passes because its metadata says the user manages it.
  write(document(
      3, {record_text("unreviewed", mine, "user_fact", "2026-02-01T00:00:00+00:00"),
          record_text("reviewed", mine, "user_fact", "2026-02-01T00:00:00+00:00",
                      R"(,"metadata":{"reviewAction":"merge"})"),
          record_text("theirs", account_scope("B"), "user_fact", "2026-02-01T00:00:00+00:00"),
          record_text("no-grant", "org:o", "project_fact", "2026-02-01T00:00:00+00:00",
                      R"(,"sourceRefs":{"connectionInstanceId":"ci"})"),
          record_text("missing-grant", "org:o", "project_fact", "2026-02-01T00:00:00+00:00",
                      R"(,"sourceRefs":{"connectionInstanceId":"ci","grantId":"g1"})"),
          record_text("managed", "org:o", "project_fact", "2026-02-01T00:00:00+00:00",
                      R"(,"sourceRefs":{"connectionInstanceId":"ci"},)"
                      R"("metadata":{"management":"explicit_user_managed"})")}));
  auto visible = read_visible_context_memory(account("A"));
  ASSERT_TRUE(visible) << visible.error().text();
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& r : *visible) seen.emplace_back(r.id, r.searchable);
  // The unreviewed fact is still handed out but marked not searchable, while a merge counts as a
  // review.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"unreviewed", false}, {"reviewed", true}, {"managed", true}}));
  // The same file through an unscoped handle gives all six records, so the scope does the hiding.
  EXPECT_EQ(read_visible_context_memory(unscoped())->size(), 6u);
}

TEST_F(StoreTest, ConcurrentPutsInOneProcessAllLand) {
  std::vector<std::thread> threads;
  // Two threads put 50 records each under distinct titles. If two updates overlapped, the later
  // write would drop the other's record and the total would fall below 100.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        auto in = input("org:o", "project_fact", fmt::format("t{}-{}", t, i), "s");
        ASSERT_TRUE(put_memory_record(unscoped(), in));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored().size(), 100u);
}

TEST_F(StoreTest, TwoProcessesPuttingIntoOneStoreLoseNothing) {
  // Each process has its own store mutex; only the lock file beside the store keeps their
  // read-modify-write sequences apart.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The name goes into the titles, so the two processes never put the same one.
  const std::string who = child == 0 ? "child" : "parent";
  bool all = true;
  for (int i = 0; i < 100; ++i) {
    auto in = input("org:o", "project_fact", fmt::format("{}-{}", who, i), "s");
    // The put stands on the left of the && so that it still runs after an earlier one has failed.
    all = put_memory_record(unscoped(), in).has_value() && all;
  }
  // The child reports through its exit code, and _exit skips destructors and exit handlers, so it
  // neither cleans up the fixture the parent still uses nor goes on with the test run.
  if (child == 0) ::_exit(all ? 0 : 1);
  EXPECT_TRUE(all);
  int status = 0;
  // The count below is right only once the child has finished, so the parent waits for it first.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stored().size(), 200u);
}

}  // namespace
}  // namespace nuvra::domain::context_memory::test
