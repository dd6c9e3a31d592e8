// The context memory through head-less nuvra_desktop and its outside test channel: records
// put, queried and deleted; remember and undo; candidates and their review; conflicts;
// readings; the projection and chat preparation with their use stamps; a version-1 file and
// its backup; the local user's scope against another user's records; kills and restarts.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/context_memory/tidy.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class ContextMemoryChannelTest : public testing::DesktopChannelTest {
 protected:
  ContextMemoryChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  fs::path records() const { return data_dir() / "state" / "context-memory" / "records.json"; }
  bj::value stored() const { return bj::parse(testing::read_file(records())); }
  bj::array stored_records() const { return stored().as_object().at("records").as_array(); }

  static bj::object put_input(std::string ns, std::string kind, std::string title,
                              std::string summary, bj::value metadata = nullptr) {
    return bj::object{{"primaryNamespace", ns},
                      {"recordKind", kind},
                      {"title", title},
                      {"summary", summary},
                      {"metadata", metadata}};
  }
  bj::value put(bj::object in) { return ok("context_memory_put", bj::object{{"input", in}}); }
  // A record as records.json holds it, written now and never expiring; `extra` sets or
  // replaces members.
  static bj::value stored_record(std::string id, std::string ns, std::string kind,
                                 bj::object extra = {}) {
    const std::string at = format_rfc3339(now());
    bj::object r{{"id", id},
                 {"primaryNamespace", ns},
                 {"namespaces", bj::array{bj::value(ns)}},
                 {"recordKind", kind},
                 {"title", "t " + id},
                 {"summary", "s " + id},
                 {"metadata", nullptr},
                 {"retentionPolicy", bj::object{{"maxAgeDays", nullptr},
                                                {"maxRecords", 1000},
                                                {"clearable", true},
                                                {"semanticRetrieval", true}}},
                 {"searchable", true},
                 {"createdAt", at},
                 {"updatedAt", at},
                 {"redactionReport", bj::object{{"textRedactions", 0}, {"blockedSecretHits", 0}}}};
    for (auto& kv : extra) r[kv.key()] = kv.value();
    return r;
  }
  void write_store(int version, bj::array records_in) const {
    testing::write_file(records(),
                        bj::serialize(bj::object{{"version", version}, {"records", records_in}}));
  }
  static bj::value reviewed() { return bj::object{{"management", "explicit_user_managed"}}; }

  // The local user's scope, as the store files the user's own records.
  std::string local_scope() {
    bj::value r = put(put_input("user:local", "user_fact", "probe", "x", reviewed()));
    std::string scope(r.at("primaryNamespace").as_string());
    ok("context_memory_delete", bj::object{{"id", r.at("id")}});
    return scope;
  }
};

TEST_F(ContextMemoryChannelTest, PutQueryDeleteSurviveAKillAndRestart) {
  start_desktop();
  bj::value a = put(put_input("project:p", "Project Fact", "Build", "Uses cmake and ninja"));
  EXPECT_EQ(a.at("recordKind"), "project_fact");
  EXPECT_TRUE(a.at("id").as_string().starts_with("ctxmem-"));
  put(put_input("project:p", "project_fact", "Tests", "GoogleTest"));
  EXPECT_EQ(refused("context_memory_put", bj::object{{"input", bj::object{{"recordKind", "k"}}}}),
            "invalid args `input` for command `context_memory_put`: missing field "
            "`primaryNamespace`");

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  bj::value page = ok("context_memory_query",
                      bj::object{{"query", bj::object{{"text", "cmake"}, {"limit", 0}}}});
  EXPECT_EQ(page.at("matchedCount"), 1);
  EXPECT_EQ(page.at("limit"), 1);
  EXPECT_EQ(page.at("records").at(0).at("id"), a.at("id"));
  EXPECT_EQ(ok("context_memory_delete", bj::object{{"id", a.at("id")}}), true);
  EXPECT_EQ(ok("context_memory_delete", bj::object{{"id", a.at("id")}}), false);
  EXPECT_EQ(stored_records().size(), 1u);
  const std::string text = testing::read_file(records());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 3,\n  \"records\": [\n")) << text;
}

TEST_F(ContextMemoryChannelTest, RememberUndoAndCandidates) {
  start_desktop();
  const std::string scope = local_scope();
  EXPECT_TRUE(scope.starts_with("user:local:")) << scope;
  bj::object fact{{"about", "user"}, {"title", "Tea"}, {"summary", "Green"}, {"userSaid", true}};
  bj::value saved = ok("context_memory_remember", bj::object{{"input", fact}});
  EXPECT_EQ(saved.at("status"), "saved");
  EXPECT_EQ(saved.at("record").at("primaryNamespace").as_string(), scope);
  fact["summary"] = "Black";
  bj::value updated = ok("context_memory_remember", bj::object{{"input", fact}});
  EXPECT_EQ(updated.at("status"), "updated");
  const bj::value undo{{"token", updated.at("undoToken")}};
  EXPECT_EQ(ok("context_memory_undo_remember", undo), true);
  EXPECT_EQ(ok("context_memory_undo_remember", undo), false);
  EXPECT_EQ(stored_records().at(0).at("summary"), "Green");

  // An unreviewed put into the user's namespace waits for review as a candidate.
  bj::value candidate = put(put_input("user:local", "user_fact", "Editor", "vim"));
  EXPECT_EQ(candidate.at("recordKind"), "memory_candidate");
  EXPECT_EQ(candidate.at("searchable"), false);
  bj::value confirmed = ok("nuvra_memory_candidate_review",
                           bj::object{{"input", bj::object{{"candidateId", candidate.at("id")},
                                                           {"action", "confirm"}}}});
  EXPECT_EQ(confirmed.at("message"), "Memory candidate confirmed");
  EXPECT_EQ(confirmed.at("memory").at("recordKind"), "user_fact");
  EXPECT_EQ(confirmed.at("memory").at("primaryNamespace").as_string(), scope);
  bj::value ignored = ok(
      "nuvra_memory_candidate_review",
      bj::object{{"input", bj::object{{"candidateId", candidate.at("id")}, {"action", "ignore"}}}});
  EXPECT_EQ(ignored.at("candidate").at("metadata").at("candidateStatus"), "ignored");
  EXPECT_EQ(refused("nuvra_memory_candidate_review",
                    bj::object{{"input", bj::object{{"candidateId", "nope"}, {"action", "x"}}}}),
            "memory candidate not found: nope");
}

TEST_F(ContextMemoryChannelTest, ConflictsAndReadings) {
  start_desktop();
  put(put_input("project:p", "project_fact", "Deploy day", "Friday"));
  put(put_input("project:p", "project_fact", "deploy  day", "Monday"));
  bj::value pairs = ok("context_memory_conflicts",
                       bj::object{{"query", bj::object{{"namespaces", bj::array{"project:p"}}}}});
  ASSERT_EQ(pairs.as_array().size(), 1u);
  const bj::value& pair = pairs.at(0);
  bj::value merged = ok("context_memory_resolve_conflict",
                        bj::object{{"input", bj::object{{"action", "merge"},
                                                        {"keepId", pair.at("newer").at("id")},
                                                        {"otherId", pair.at("older").at("id")}}}});
  EXPECT_EQ(merged.at("kept").at("summary"), "Friday\n\nMonday");
  EXPECT_EQ(merged.at("removedId"), pair.at("older").at("id"));
  // The namespaces default to none: an empty query is answered, a null list is refused.
  EXPECT_TRUE(ok("context_memory_conflicts", bj::object{{"query", bj::object{}}}).is_array());
  EXPECT_EQ(refused("context_memory_conflicts",
                    bj::object{{"query", bj::object{{"namespaces", nullptr}}}}),
            "invalid args `query` for command `context_memory_conflicts`: invalid type: null, "
            "expected a sequence");

  bj::value short_reading =
      ok("context_memory_note_reading", bj::object{{"input", bj::object{{"reading", "short"}}}});
  EXPECT_EQ(short_reading.at("status"), "refused");
  EXPECT_EQ(short_reading.at("reason"), "Say the reading in one full sentence.");
  bj::value unfounded = ok("context_memory_note_reading",
                           bj::object{{"input", bj::object{{"reading", "Likes long answers"},
                                                           {"quotes", bj::array{"never said"}}}}});
  EXPECT_TRUE(unfounded.at("reason").as_string().starts_with("A reading needs"));
  EXPECT_EQ(ok("context_memory_judge_reading", bj::object{{"id", "nope"}, {"verdict", "maybe"}}),
            false);
  EXPECT_EQ(refused("context_memory_put",
                    bj::object{{"input", put_input("org:o", "user_reading", "t", "s")}}),
            "a reading of the user is recorded through note_reading");
}

TEST_F(ContextMemoryChannelTest, ProjectionAndChatPreparationStampUse) {
  start_desktop();
  bj::value tea = put(put_input("project:p", "project_fact", "Drink", "tea"));
  bj::object retrieval{{"activeNamespace", "project:p"}, {"query", "drink"}, {"markUsed", false}};
  bj::value prepared = ok("context_memory_prepare_chat",
                          bj::object{{"input", bj::object{{"summaryQuery", bj::object{}},
                                                          {"retrievalInput", retrieval}}}});
  EXPECT_EQ(prepared.at("summary").at("matchedCount"), 1);
  EXPECT_EQ(prepared.at("retrieval").at("entries").at(0).at("selectionReason"),
            "active_project_scope");
  EXPECT_FALSE(stored_records().at(0).as_object().contains("lastUsedAt"));

  retrieval["markUsed"] = true;
  ok("context_memory_prepare_chat",
     bj::object{
         {"input", bj::object{{"summaryQuery", bj::object{}}, {"retrievalInput", retrieval}}}});
  EXPECT_TRUE(stored_records().at(0).as_object().contains("lastUsedAt"));

  bj::value second = put(put_input("project:p", "project_fact", "Snack", "nuts"));
  bj::value projection = ok("nuvra_memory_retrieve_projection", bj::object{{"input", retrieval}});
  ASSERT_EQ(projection.at("entries").as_array().size(), 2u);
  // The projection answers first; the use is written in one batch about 1.5 s later.
  EXPECT_FALSE(stored_records().at(0).as_object().contains("lastUsedAt") &&
               stored_records().at(1).as_object().contains("lastUsedAt"));
  ASSERT_TRUE(testing::eventually([&] {
    const bj::array all = stored_records();
    return std::all_of(all.begin(), all.end(),
                       [](const bj::value& r) { return r.as_object().contains("lastUsedAt"); });
  }));
  EXPECT_EQ(refused("context_memory_prepare_chat",
                    bj::object{{"input", bj::object{{"summaryQuery", bj::object{}}}}}),
            "invalid args `input` for command `context_memory_prepare_chat`: missing field "
            "`retrievalInput`");
}

TEST_F(ContextMemoryChannelTest, VersionOneFileIsBackedUpAndAnotherUsersRecordsRefused) {
  const std::string other = "user:account:" + sha256_hex_of_bytes("someone-else");
  const std::string old =
      R"({"version":1,"records":[{"id":"theirs","primaryNamespace":")" + other +
      R"(","recordKind":"user_fact","title":"t","summary":"s","retentionPolicy":{"maxAgeDays":null,)"
      R"("maxRecords":1000,"clearable":true,"semanticRetrieval":true},"searchable":true,)"
      R"("createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-01T00:00:00+00:00",)"
      R"("redactionReport":{"textRedactions":0,"blockedSecretHits":0}},)"
      R"({"id":"tool","primaryNamespace":"org:o","recordKind":"tool_reliability","title":"t",)"
      R"("summary":"s","retentionPolicy":{"maxAgeDays":null,"maxRecords":1000,"clearable":true,)"
      R"("semanticRetrieval":true},"searchable":true,"createdAt":"2026-01-01T00:00:00+00:00",)"
      R"("updatedAt":"2026-01-01T00:00:00+00:00",)"
      R"("redactionReport":{"textRedactions":0,"blockedSecretHits":0}}]})";
  testing::write_file(records(), old);
  start_desktop();
  bj::value page = ok("context_memory_query", bj::object{{"query", bj::object{}}});
  EXPECT_EQ(page.at("matchedCount"), 0);
  EXPECT_EQ(testing::read_file(records().parent_path() / "records.v1.backup.json"), old);
  EXPECT_EQ(refused("context_memory_delete", bj::object{{"id", "theirs"}}),
            "user memory scope mismatch");
  EXPECT_EQ(
      refused("context_memory_query",
              bj::object{{"query", bj::object{{"namespaces", bj::array{bj::string(other)}}}}}),
      "user memory scope mismatch");
  put(put_input("org:o", "project_fact", "x", "y"));
  const bj::array after = stored_records();
  EXPECT_EQ(stored().at("version"), 3);
  ASSERT_EQ(after.size(), 2u);
  for (const auto& r : after) EXPECT_NE(r.at("id"), "tool");
}

TEST_F(ContextMemoryChannelTest, KillDuringPutsKeepsEveryAcknowledgedRecord) {
  start_desktop();
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      auto answer = call(0, "context_memory_put",
                         bj::object{{"input", put_input("org:o", "project_fact",
                                                        "fact " + std::to_string(i), "s")}});
      if (!answer || !answer->at("ok").as_bool()) break;
      acknowledged.emplace_back(answer->at("value").at("id").as_string());
    }
  });
  ASSERT_TRUE(testing::eventually([&] {
    auto text = testing::read_file_if_present(records());
    if (!text) return false;
    auto parsed = bj::parse(*text);
    return parsed.at("records").as_array().size() >= 20;
  }));
  ::kill(pid_, SIGKILL);
  stop = true;
  writer.join();
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  const bj::array kept = stored_records();
  for (const std::string& id : acknowledged) {
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const bj::value& r) {
      return r.at("id").as_string() == id;
    })) << id;
  }
  EXPECT_GE(kept.size(), acknowledged.size());
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
}

TEST_F(ContextMemoryChannelTest, TidyProposalsAreListedAppliedAndDismissed) {
  start_desktop();
  const std::string scope = local_scope();
  bj::value keep = put(put_input("project:p", "project_fact", "a", "deploys on friday evening"));
  bj::value dup = put(put_input("project:p", "project_fact", "b", "Deploys on  Friday evening"));
  put(put_input("role:r1", "project_fact", "c", "writes tests first"));
  put(put_input("role:r1", "project_fact", "d", "Writes tests first"));
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  // The weekly check makes the proposals; here the test makes them, for the same user.
  namespace cm = domain::context_memory;
  const cm::ContextMemoryStore store{records(), scope};
  auto project = cm::refresh_tidy_proposal(store, "project:p");
  auto role = cm::refresh_tidy_proposal(store, "role:r1");
  ASSERT_TRUE(project && role);

  start_desktop();
  bj::value listed = ok("context_memory_tidy_proposals", bj::object{{"namespaces", bj::array{}}});
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(refused("context_memory_tidy_proposals", bj::object{}).find("namespaces") !=
                std::string::npos,
            true);
  bj::value applied =
      ok("context_memory_tidy_apply",
         bj::object{
             {"input", bj::object{{"namespace", "project:p"},
                                  {"proposalId", project->proposal_id},
                                  {"itemIds", bj::array{bj::string(project->items[0].item_id)}}}}});
  EXPECT_EQ(applied.at("applied"), 1);
  // Of equally long summaries the later one stays.
  EXPECT_EQ(project->items[0].keep_id, std::string(dup.at("id").as_string()));
  EXPECT_EQ(applied.at("removedIds"), bj::array{keep.at("id")});
  EXPECT_EQ(ok("context_memory_tidy_dismiss",
               bj::object{{"namespace", "role:r1"}, {"proposalId", role->proposal_id}}),
            nullptr);
  EXPECT_TRUE(ok("context_memory_tidy_proposals", bj::object{{"namespaces", bj::array{}}})
                  .as_array()
                  .empty());
  bool digest = false;
  for (const auto& r : stored_records()) {
    EXPECT_NE(r.at("id"), keep.at("id"));
    if (r.at("recordKind") == "memory_digest") digest = true;
  }
  EXPECT_TRUE(digest);
}

// The put's derived fields and refusals, the delete, and the query's filters and paging, each
// a row through the command the page calls.
TEST_F(ContextMemoryChannelTest, PutsDeriveTheirFieldsAndQueriesFilterAndPage) {
  start_desktop();
  const std::string scope = local_scope();
  const std::string other = "user:account:" + sha256_hex_of_bytes("someone-else");
  struct Put {
    bj::object in;
    // "member=JSON" checks of the stored record, or the refusal.
    std::vector<std::string> expected;
  };
  auto with = [](bj::object in, std::string key, bj::value v) {
    in[key] = std::move(v);
    return in;
  };
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----";
  const Put puts[] = {
      {with(put_input("project:p", "project_fact", "Build", "cmake"), "namespaces",
            bj::array{" ", "project:q", "project:q"}),
       {"namespaces=[\"project:p\",\"project:q\"]",
        "retentionPolicy={\"maxAgeDays\":365,\"maxRecords\":2000,\"clearable\":true,"
        "\"semanticRetrieval\":true}",
        "searchable=true"}},
      {put_input("connection:c", "Widget Note", "w", "s"),
       {"recordKind=\"Widget Note\"",
        "retentionPolicy={\"maxAgeDays\":90,\"maxRecords\":500,\"clearable\":true,"
        "\"semanticRetrieval\":false}"}},
      {put_input("org:o", "Trigger Triage Decision", "t", "s"),
       {"recordKind=\"trigger_triage_decision\""}},
      {put_input("user:local", "user_fact", "Reviewed", "confirmed fact",
                 bj::object{{"reviewAction", "confirm"}}),
       {"recordKind=\"user_fact\"", "primaryNamespace=\"" + scope + "\"",
        "namespaces=[\"" + scope + "\"]",
        "retentionPolicy={\"maxAgeDays\":null,"
        "\"maxRecords\":1000,\"clearable\":true,\"semanticRetrieval\":true}"}},
      {put_input("org:o", "project_fact", "Key", "here: " + key),
       {"summary=\"here: [REDACTED_PRIVATE_KEY]\"",
        "redactionReport={\"textRedactions\":1,\"blockedSecretHits\":1}"}},
      {put_input("org:o", "user_reading", "t", "s"),
       {"a reading of the user is recorded through note_reading"}},
      {put_input("  ", "project_fact", "t", "s"),
       {"context memory primaryNamespace cannot be empty"}},
      {put_input("org:o", " ", "t", "s"), {"context memory recordKind cannot be empty"}},
      {put_input("org:o", "project_fact", " ", "s"), {"context memory title cannot be empty"}},
      {put_input("org:o", "project_fact", "t", "\n"), {"context memory summary cannot be empty"}},
      {put_input(other, "user_fact", "t", "s", reviewed()), {"user memory scope mismatch"}},
      {with(put_input("org:o", "project_fact", "t", "s"), "namespaces", bj::array{other}),
       {"user memory scope mismatch"}},
  };
  for (const Put& c : puts) {
    const std::string label = bj::serialize(c.in);
    std::string error;
    const std::optional<bj::value> a =
        answered("context_memory_put", bj::object{{"input", c.in}}, error);
    if (!a) {
      EXPECT_EQ(std::vector<std::string>{error}, c.expected) << label;
      continue;
    }
    const bj::value& r = *a;
    for (const std::string& check : c.expected) {
      const std::size_t eq = check.find('=');
      EXPECT_EQ(bj::serialize(r.at(check.substr(0, eq))), check.substr(eq + 1)) << label;
    }
    // Expiry follows the policy: the creation time plus its days, or none at all.
    const bj::value& days = r.at("retentionPolicy").at("maxAgeDays");
    if (days.is_null()) {
      EXPECT_FALSE(r.as_object().contains("expiresAt")) << label;
    } else {
      const auto created = parse_rfc3339(std::string(r.at("createdAt").as_string()));
      const auto expires = parse_rfc3339(std::string(r.at("expiresAt").as_string()));
      ASSERT_TRUE(created && expires) << label;
      EXPECT_EQ(*expires - *created, std::chrono::days(days.to_number<int>())) << label;
    }
  }
  // A replacement keeps the stored creation time.
  bj::value first = put(put_input("org:o", "project_fact", "Same", "one"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bj::object again = put_input("org:o", "project_fact", "Same", "two");
  again["id"] = first.at("id");
  put(again);
  for (const bj::value& r : stored_records()) {
    if (r.at("id") == first.at("id")) {
      EXPECT_EQ(r.at("createdAt"), first.at("createdAt"));
      EXPECT_EQ(r.at("summary"), "two");
    }
  }
  // An unknown id is no error and leaves the file as it was.
  const std::string before = testing::read_file(records());
  EXPECT_EQ(ok("context_memory_delete", bj::object{{"id", "ctxmem-none"}}), false);
  EXPECT_EQ(testing::read_file(records()), before);
  EXPECT_EQ(refused("context_memory_delete", bj::object{{"id", "  "}}),
            "context memory id cannot be empty");

  // The query: 30 facts of one project, a few others to filter by.
  for (int i = 0; i < 30; ++i) {
    bj::object in = put_input("project:many", "project_fact", "Fact " + std::to_string(i), "s");
    in["sourceRefs"] = bj::object{{"projectId", i % 2 ? "p1" : "p2"}};
    put(in);
  }
  bj::object beans = put_input("project:cafe", "project_fact", "Beans", "roasted");
  beans["keywords"] = bj::array{"coffee beans"};
  put(beans);
  put(put_input("project:cafe", "project_fact", "Taste", "likes COFFEE"));
  put(put_input("project:cafe", "project_fact", "Tea", "likes tea"));
  bj::object pref = put_input("user:local", "User Preference", "Tone", "short answers", reviewed());
  pref["namespaces"] = bj::array{"project:x"};
  put(pref);
  struct Query {
    bj::object query;
    std::size_t page;
    std::int64_t matched, limit;
  };
  const Query queries[] = {
      {{}, 20, 40, 20},
      {{{"limit", 0}}, 1, 40, 1},
      {{{"limit", 500}}, 40, 40, 100},
      {{{"namespaces", bj::array{"project:many"}}, {"offset", 25}}, 5, 30, 20},
      {{{"namespaces", bj::array{"project:many"}}, {"offset", 30}}, 0, 30, 20},
      {{{"text", "Coffee"}}, 2, 2, 20},
      {{{"text", "  "}, {"namespaces", bj::array{"project:cafe"}}}, 3, 3, 20},
      {{{"sourceRefs", bj::object{{"projectId", "p1"}}}}, 15, 15, 20},
      {{{"sourceRefs", bj::object{{"projectId", " "}}}, {"namespaces", bj::array{"project:cafe"}}},
       3,
       3,
       20},
      {{{"recordKinds", bj::array{"User Preference"}}}, 1, 1, 20},
      {{{"namespaces", bj::array{"project:x"}}}, 1, 1, 20},
      {{{"namespaces", bj::array{"user:local"}}, {"recordKinds", bj::array{"UserFact"}}}, 1, 1, 20},
  };
  for (const Query& q : queries) {
    const bj::value page = ok("context_memory_query", bj::object{{"query", q.query}});
    const std::string label = bj::serialize(q.query);
    EXPECT_EQ(page.at("records").as_array().size(), q.page) << label;
    EXPECT_EQ(page.at("matchedCount"), q.matched) << label;
    EXPECT_EQ(page.at("limit"), q.limit) << label;
    std::string last = "~";
    for (const bj::value& r : page.at("records").as_array()) {
      const std::string updated(r.at("updatedAt").as_string());
      EXPECT_LE(updated, last) << label;
      last = updated;
    }
  }
  EXPECT_EQ(refused("context_memory_query",
                    bj::object{{"query", bj::object{{"namespaces", bj::array{other}}}}}),
            "user memory scope mismatch");
}

// A finished workflow run leaves one summary record of its own id; running it again replaces it.
TEST_F(ContextMemoryChannelTest, AFinishedWorkflowRunIsSummarisedOnce) {
  start_desktop();
  const fs::path csv = temp_path() / "table.csv";
  testing::write_file(csv, "city,n\nOslo,3\n");
  const bj::value payload = bj::parse(
      R"({"name":"Inspect","nodes":[{"id":"n","type":"capability","name":"N",)"
      R"("capabilityId":"spreadsheet.inspect","inputMap":{"sourcePath":"$.run.input.sourcePath"}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object());
  const std::string wf(created.at("id").as_string());
  auto run = [&] {
    const bj::value started =
        ok("workflow_run_start",
           bj::object{{"workflowId", wf}, {"input", bj::object{{"sourcePath", csv.string()}}}});
    const std::string id(started.at("runId").as_string());
    EXPECT_TRUE(testing::eventually([&] {
      for (const bj::value& r : stored_records())
        if (r.at("id") == bj::value("ctxmem-run-" + id)) return true;
      return false;
    })) << id;
    return id;
  };
  const std::string first = run();
  bj::value summary;
  for (const bj::value& r : stored_records())
    if (r.at("id") == bj::value("ctxmem-run-" + first)) summary = r;
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary.at("recordKind"), "run_summary");
  EXPECT_EQ(summary.at("title"), "Workflow run Inspect success");
  const std::string text(summary.at("summary").as_string());
  EXPECT_TRUE(text.starts_with("Workflow `Inspect` run `" + first +
                               "` finished with status `success`.\nWorkflow id: " + wf +
                               ", version: "))
      << text;
  EXPECT_NE(text.find("\nNode count: 1. Artifact count: "), std::string::npos) << text;
  const bj::array& namespaces = summary.at("namespaces").as_array();
  ASSERT_GE(namespaces.size(), 2u);
  EXPECT_EQ(namespaces.at(namespaces.size() - 2), bj::value("workflow:" + wf));
  EXPECT_EQ(namespaces.back(), bj::value("run:" + first));
  EXPECT_EQ(summary.at("primaryNamespace"), namespaces.front());
  EXPECT_EQ(summary.at("metadata").at("failedNodes"), bj::array());
  EXPECT_EQ(summary.at("sourceRefs").at("runId"), bj::value(first));
  EXPECT_EQ(summary.at("retentionPolicy").at("maxAgeDays"), 180);
  const std::string second = run();
  EXPECT_NE(first, second);
  std::size_t count = 0;
  for (const bj::value& r : stored_records())
    if (r.at("id") == bj::value("ctxmem-run-" + first)) ++count;
  EXPECT_EQ(count, 1u);
}

// Unreviewed puts into the user's namespace become candidates that name the record they would
// change; the review then confirms, merges, retargets, ignores or forgets them.
TEST_F(ContextMemoryChannelTest, CandidatesNameTheirTargetAndReviewsApplyEachAction) {
  start_desktop();
  const std::string scope = local_scope();
  bj::object fact_in = put_input("user:local", "user_fact", "Editor", "Vim", reviewed());
  fact_in["keywords"] = bj::array{"Tools"};
  const bj::value fact = put(fact_in);
  const std::string fact_id(fact.at("id").as_string());
  struct Proposal {
    std::string title, summary;
    bj::array keywords;
    std::string action, reason;
    bool targets_fact;
  };
  const Proposal proposals[] = {
      {" editor ", "Emacs", {}, "conflict", "conflicting_summary", true},
      {"EDITOR", "vim", {}, "replace", "exact_title", true},
      {"Shell", "zsh", {"tools "}, "merge", "keyword_overlap", true},
      {"Other", "plain", {}, "create", "no_match", false},
  };
  std::vector<std::string> ids;
  for (const Proposal& p : proposals) {
    bj::object in = put_input("user:local", "user_fact", p.title, p.summary);
    in["keywords"] = p.keywords;
    const bj::value c = put(in);
    ids.emplace_back(c.at("id").as_string());
    const bj::value& meta = c.at("metadata");
    EXPECT_EQ(c.at("recordKind"), "memory_candidate") << p.title;
    EXPECT_EQ(c.at("searchable"), false) << p.title;
    EXPECT_EQ(c.at("namespaces").at(0), "memory:review") << p.title;
    EXPECT_EQ(c.at("primaryNamespace"), bj::value(scope)) << p.title;
    EXPECT_EQ(meta.at("candidateStatus"), "pending_review") << p.title;
    EXPECT_EQ(meta.at("proposalOrigin"), "model_inferred") << p.title;
    EXPECT_EQ(meta.at("suggestedAction"), bj::value(p.action)) << p.title;
    EXPECT_EQ(meta.at("mergeReason"), bj::value(p.reason)) << p.title;
    EXPECT_EQ(meta.as_object().contains("targetRecordId"), p.targets_fact) << p.title;
    if (p.targets_fact) {
      EXPECT_EQ(meta.at("targetRecordId"), bj::value(fact_id)) << p.title;
    }
  }
  const bj::value long_target =
      put(put_input("project:p", "project_fact", "Long", std::string(500, 'a')));
  bj::object long_in = put_input("user:local", "user_fact", "Long one", std::string(500, 'b'));
  const std::string long_candidate(put(long_in).at("id").as_string());

  auto review = [&](bj::object in) {
    return call(0, "nuvra_memory_candidate_review", bj::object{{"input", std::move(in)}});
  };
  struct Review {
    bj::object in;
    // "action|message|has memory|has candidate", or the refusal.
    std::string expected;
  };
  const Review reviews[] = {
      {{{"candidateId", ids[3]},
        {"action", "confirm"},
        {"targetScope", "role"},
        {"targetRoleId", std::string(129, 'r')}},
       "invalid targetRoleId"},
      {{{"candidateId", ids[3]},
        {"action", "confirm"},
        {"targetScope", "project"},
        {"targetRoleId", "r1"}},
       "targetRoleId needs targetScope role"},
      {{{"candidateId", ids[2]}, {"action", "merge"}}, "merge requires targetRecordId"},
      {{{"candidateId", ids[2]}, {"action", "merge"}, {"targetRecordId", "nope"}},
       "target memory not found: nope"},
      {{{"candidateId", fact_id}, {"action", "confirm"}},
       "review target must be a memory_candidate"},
      {{{"candidateId", ids[0]}, {"action", "zap"}}, "unsupported memory candidate review action"},
      {{{"candidateId", "  "}, {"action", "ignore"}}, "context memory id cannot be empty"},
      {{{"candidateId", ids[3]},
        {"action", " Confirm "},
        {"targetScope", "user"},
        {"targetRecordKind", "project_fact"}},
       "confirm|Memory candidate confirmed|1|1"},
      {{{"candidateId", ids[2]}, {"action", "MERGE"}, {"targetRecordId", fact_id}},
       "merge|Memory candidate merged|1|1"},
      {{{"candidateId", ids[0]}, {"action", "promote"}, {"targetScope", "role"}},
       "promote|Memory candidate target updated|0|1"},
      {{{"candidateId", ids[0]}, {"action", "ignore"}}, "ignore|Memory candidate ignored|0|1"},
      {{{"candidateId", ids[1]}, {"action", "forget"}}, "forget|Memory removed|0|0"},
      {{{"candidateId", long_candidate},
        {"action", "merge"},
        {"targetRecordId", long_target.at("id")}},
       "merge|Memory candidate merged|1|1"},
  };
  std::vector<bj::value> answers;
  for (const Review& r : reviews) {
    const std::optional<bj::value> a = review(r.in);
    ASSERT_TRUE(a);
    std::string got;
    if (a->at("ok").as_bool()) {
      const bj::object& v = a->at("value").as_object();
      got = std::string(v.at("action").as_string()) + "|" +
            std::string(v.at("message").as_string()) + "|" + (v.contains("memory") ? "1" : "0") +
            "|" + (v.contains("candidate") ? "1" : "0");
      answers.push_back(a->at("value"));
    } else {
      got = std::string(a->at("error").as_string());
    }
    EXPECT_EQ(got, r.expected) << bj::serialize(r.in);
  }
  ASSERT_EQ(answers.size(), 6u);
  const bj::value& confirmed = answers[0].at("memory");
  EXPECT_EQ(confirmed.at("recordKind"), "user_fact");
  EXPECT_TRUE(confirmed.at("id").as_string().starts_with("ctxmem-approved-"));
  EXPECT_EQ(confirmed.at("namespaces"), (bj::array{bj::value(scope), "memory:user_fact"}));
  EXPECT_EQ(confirmed.at("metadata").at("reviewAction"), "confirm");
  EXPECT_EQ(confirmed.at("metadata").at("reviewedCandidateId"), bj::value(ids[3]));
  EXPECT_TRUE(confirmed.at("metadata").at("reviewedAt").is_string());
  EXPECT_EQ(confirmed.at("searchable"), true);
  EXPECT_EQ(answers[0].at("candidate").at("metadata").at("candidateStatus"), "confirmed");
  const bj::value& merged = answers[1].at("memory");
  EXPECT_EQ(merged.at("id"), bj::value(fact_id));
  EXPECT_EQ(merged.at("summary"), "Vim\n\nzsh");
  EXPECT_EQ(merged.at("keywords"), (bj::array{"Tools", "tools"}));
  EXPECT_EQ(merged.at("metadata").at("reviewAction"), "merge");
  EXPECT_EQ(answers[2].at("candidate").at("metadata").at("targetScope"), "role");
  EXPECT_EQ(answers[2].at("candidate").at("metadata").at("candidateStatus"), "pending_review");
  EXPECT_EQ(answers[3].at("candidate").at("metadata").at("candidateStatus"), "ignored");
  for (const bj::value& r : stored_records()) EXPECT_NE(r.at("id"), bj::value(ids[1]));
  const std::string truncated(answers[5].at("memory").at("summary").as_string());
  EXPECT_TRUE(truncated.starts_with("…"));
  EXPECT_EQ(char_count(truncated), 600u);
  EXPECT_EQ(answers[5].at("memory").at("metadata").at("summaryTruncated"), true);
}

// Conflicting pairs by namespace, kind family and title, and each way of resolving one.
TEST_F(ContextMemoryChannelTest, ConflictPairsAndTheirResolutions) {
  start_desktop();
  auto id_of = [](const bj::value& r) { return std::string(r.at("id").as_string()); };
  // Three summaries of one title: three pairs. The others never pair.
  const bj::value a = put(put_input("project:c", "project_fact", "Release day", "Friday"));
  const bj::value b = put(put_input("project:c", "project_fact", "release  DAY", "Monday"));
  const bj::value c = put(put_input("project:c", "project_fact", "Release day", "Sunday"));
  put(put_input("project:c", "active_goal", "Release day", "Tuesday"));
  put(put_input("project:c", "project_fact", "Port", "8080"));
  put(put_input("project:c", "project_fact", "port", "8080 "));
  put(put_input("project:c", "suggestion", "Release day", "Never"));
  bj::object hidden = put_input("project:c", "project_fact", "Release day", "Hidden");
  hidden["searchable"] = false;
  put(hidden);
  bj::object elsewhere = put_input("project:d", "project_fact", "Release day", "Elsewhere");
  elsewhere["namespaces"] = bj::array{"project:c"};
  put(elsewhere);
  const bj::value goal = put(put_input("project:g", "active_goal", "Ship", "v1"));
  const bj::value goal2 = put(put_input("project:g", "active_goal", "Ship", "v2"));
  auto pairs = [&](bj::array namespaces) {
    std::vector<std::string> out;
    const bj::value listed = ok("context_memory_conflicts",
                                bj::object{{"query", bj::object{{"namespaces", namespaces}}}});
    for (const bj::value& p : listed.as_array()) {
      out.push_back(std::string(p.at("older").at("summary").as_string()) + "<" +
                    std::string(p.at("newer").at("summary").as_string()));
    }
    return out;
  };
  EXPECT_EQ(pairs({"project:c"}),
            (std::vector<std::string>{"Monday<Sunday", "Friday<Sunday", "Friday<Monday"}));
  EXPECT_EQ(pairs({}).size(), 4u);

  auto resolve = [&](bj::object in) {
    return call(0, "context_memory_resolve_conflict", bj::object{{"input", std::move(in)}});
  };
  struct Case {
    bj::object in;
    std::string expected;  // "kept summary|removed id or -", or the refusal
  };
  const std::string long_summary(700, 'm');
  const Case cases[] = {
      {{{"action", "keep"}, {"keepId", " "}, {"otherId", id_of(b)}},
       "context memory keepId cannot be empty"},
      {{{"action", "keep"}, {"keepId", id_of(a)}, {"otherId", ""}},
       "context memory otherId cannot be empty"},
      {{{"action", "keep"}, {"keepId", id_of(a)}, {"otherId", "nope"}}, "memory not found"},
      {{{"action", "keep"}, {"keepId", id_of(a)}, {"otherId", id_of(a)}},
       "these memories do not conflict"},
      {{{"action", "Merge"}, {"keepId", id_of(a)}, {"otherId", id_of(b)}},
       "unknown conflict action: Merge"},
      {{{"action", "both"}, {"keepId", id_of(a)}, {"otherId", id_of(b)}}, "Friday|-"},
      {{{"action", "both"}, {"keepId", id_of(b)}, {"otherId", id_of(a)}},
       "these memories do not conflict"},
      {{{"action", "keep"}, {"keepId", id_of(c)}, {"otherId", id_of(b)}}, "Sunday|" + id_of(b)},
      {{{"action", "merge"},
        {"keepId", id_of(c)},
        {"otherId", id_of(a)},
        {"summary", long_summary}},
       std::string(600, 'm') + "|" + id_of(a)},
      {{{"action", "merge"}, {"keepId", id_of(goal2)}, {"otherId", id_of(goal)}},
       "v1\n\nv2|" + id_of(goal)},
  };
  bj::value merged_goal;
  for (const Case& k : cases) {
    const std::optional<bj::value> r = resolve(k.in);
    ASSERT_TRUE(r);
    std::string got;
    if (r->at("ok").as_bool()) {
      const bj::object& v = r->at("value").as_object();
      got = std::string(v.at("kept").at("summary").as_string()) + "|" +
            (v.contains("removedId") ? std::string(v.at("removedId").as_string()) : "-");
      if (v.at("kept").at("id") == goal2.at("id")) merged_goal = v.at("kept");
      if (k.in.at("action") == "both") {
        for (const bj::value& rec : stored_records()) {
          if (rec.at("id") == a.at("id")) {
            EXPECT_EQ(rec.at("metadata").at("distinctFrom"), bj::array{b.at("id")});
          }
          if (rec.at("id") == b.at("id")) {
            EXPECT_EQ(rec.at("metadata").at("distinctFrom"), bj::array{a.at("id")});
          }
        }
      }
    } else {
      got = std::string(r->at("error").as_string());
    }
    EXPECT_EQ(got, k.expected) << bj::serialize(k.in);
  }
  ASSERT_TRUE(merged_goal.is_object());
  EXPECT_EQ(merged_goal.at("metadata").at("conflictResolution"), "merge");
  const auto updated = parse_rfc3339(std::string(merged_goal.at("updatedAt").as_string()));
  const auto expires = parse_rfc3339(std::string(merged_goal.at("expiresAt").as_string()));
  ASSERT_TRUE(updated && expires);
  EXPECT_EQ(*expires - *updated, std::chrono::days(30));
  // b went by "keep", a by "merge": the one title has no pair left.
  EXPECT_TRUE(pairs({"project:c"}).empty());
}

// 203 characters, quoted below with its blanks changed.
constexpr const char* kLongTravelMessage =
    "when I travel I like a detailed plan for every day when I travel I like a detailed plan for "
    "every day when I travel I like a detailed plan for every day when I travel I like a detailed "
    "plan for every day";

// Readings rest on the user's own words from two days: refused, noted, strengthened and judged,
// with the chat messages they quote in app.db.
TEST_F(ContextMemoryChannelTest, ReadingsNeedTheUsersWordsAndAreJudgedRightOrWrong) {
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, status, "
        "created_at, updated_at) VALUES ('t1', 't1', 'chat_v2', 'T', 'active', 'x', 'x')"));
    const std::pair<const char*, const char*> said[] = {
        {"2026-03-01T09:00:00.000Z", "please keep your answers short"},
        {"2026-03-01T10:00:00.000Z", "short answers are easier to read"},
        {"2026-03-02T09:00:00.000Z", "again, I want short answers please"},
        {"2026-03-03T09:00:00.000Z", "brief replies suit me best"},
        {"2026-03-04T09:00:00.000Z", kLongTravelMessage},
        {"2026-03-05T09:00:00.000Z", "a day by day travel plan helps me"},
    };
    int n = 0;
    for (const auto& [at, text] : said) {
      ASSERT_TRUE(db->exec(fmt::format(
          "INSERT INTO chat_messages (message_id, thread_id, role, source, status, "
          "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
          "VALUES ('m{0}', 't1', 'user', 'chat_v2', 'complete', 1, 1, "
          "json_array(json_object('type', 'text', 'text', '{1}')), '{{}}', '{2}', '{2}')",
          ++n, text, at)));
    }
  }
  auto note = [&](std::string reading, bj::array quotes, std::string supports = "") {
    bj::object in{{"reading", reading}, {"quotes", quotes}};
    if (!supports.empty()) in["supportsId"] = supports;
    return ok("context_memory_note_reading", bj::object{{"input", in}});
  };
  const std::string two_days =
      "A reading needs the user's own words from at least two different days. Quote them "
      "exactly, or leave it until they say more.";
  const std::string sensitive =
      "Do not form a view about the user's health, mental state, sexuality, religion, politics, "
      "ethnicity or money. If they stated a fact about it, remember that fact instead.";
  struct Case {
    std::string reading;
    bj::array quotes;
    std::string status, reason;
  };
  const Case cases[] = {
      {"Short", {}, "refused", "Say the reading in one full sentence."},
      {"The user worries about income", {}, "refused", sensitive},
      {"The user cares about race", {}, "refused", sensitive},
      {"The user prefers short answers",
       {"please keep your answers short", "short answers are easier to read"},
       "refused",
       two_days},
      {"The user prefers short answers",
       {"please keep your answers short", "again, I want short answers please", "never said"},
       "noted",
       ""},
  };
  std::string reading_id;
  for (const Case& c : cases) {
    const bj::value r = note(c.reading, c.quotes);
    EXPECT_EQ(r.at("status"), bj::value(c.status)) << c.reading;
    if (c.status == "refused") {
      EXPECT_EQ(r.at("reason"), bj::value(c.reason)) << c.reading;
      EXPECT_FALSE(r.as_object().contains("record")) << c.reading;
    } else {
      const bj::value& rec = r.at("record");
      reading_id = std::string(rec.at("id").as_string());
      EXPECT_EQ(rec.at("recordKind"), "user_reading");
      EXPECT_EQ(rec.at("metadata").at("status"), "active");
      EXPECT_EQ(rec.at("metadata").at("strength"), 2);
      EXPECT_EQ(rec.at("metadata").at("grounds").as_array().size(), 2u);
      EXPECT_EQ(rec.at("metadata").at("grounds").at(0).at("day"), "2026-03-01");
    }
  }
  // A similar proposal strengthens the noted reading and keeps its words.
  const bj::value stronger = note("Prefers short answers, the user does",
                                  {"brief replies suit me best", "please keep your answers short"});
  EXPECT_EQ(stronger.at("status"), "strengthened");
  EXPECT_EQ(stronger.at("record").at("id"), bj::value(reading_id));
  EXPECT_EQ(stronger.at("record").at("summary"), "The user prefers short answers");
  EXPECT_EQ(stronger.at("record").at("metadata").at("strength"), 3);
  EXPECT_EQ(stronger.at("record").at("metadata").at("grounds").as_array().size(), 3u);
  EXPECT_EQ(note("Prefers short answers, the user does", {"not in any message"}).at("reason"),
            "None of those passages were found in what the user said. Quote their words exactly.");

  EXPECT_EQ(ok("context_memory_judge_reading", bj::object{{"id", "nope"}, {"verdict", "maybe"}}),
            false);
  EXPECT_EQ(
      refused("context_memory_judge_reading", bj::object{{"id", reading_id}, {"verdict", "maybe"}}),
      "a reading is judged right or wrong");
  EXPECT_EQ(
      ok("context_memory_judge_reading", bj::object{{"id", reading_id}, {"verdict", "wrong"}}),
      true);
  const bj::value again = note("The user prefers short answers",
                               {"please keep your answers short", "brief replies suit me best"});
  EXPECT_EQ(again.at("reason"),
            "The user, or what they said later, already set this reading aside. Do not propose "
            "it again.");
  EXPECT_EQ(
      ok("context_memory_judge_reading", bj::object{{"id", reading_id}, {"verdict", "right"}}),
      true);
  for (const bj::value& r : stored_records()) {
    if (r.at("id") != bj::value(reading_id)) continue;
    EXPECT_EQ(r.at("metadata").at("status"), "confirmed");
    EXPECT_TRUE(r.at("metadata").at("confirmedAt").is_string());
    // Each judgment writes the reading's metadata anew: the earlier retirement is gone.
    EXPECT_FALSE(r.at("metadata").as_object().contains("retiredAt"));
  }

  // A quote keeps the user's words as one line of at most 160 characters.
  std::string messy(kLongTravelMessage);
  for (std::size_t at = messy.find(' '); at != std::string::npos; at = messy.find(' ', at + 4)) {
    messy.replace(at, 1, " \t\n ");
  }
  const bj::value travel =
      note("The user likes a detailed travel plan",
           {bj::value(messy), bj::value("a \t day  by day\ntravel plan helps me")});
  ASSERT_EQ(travel.at("status"), "noted") << bj::serialize(travel);
  const bj::array& grounds = travel.at("record").at("metadata").at("grounds").as_array();
  ASSERT_EQ(grounds.size(), 2u);
  EXPECT_EQ(grounds.at(0).at("quote"), bj::value(std::string(kLongTravelMessage).substr(0, 160)));
  EXPECT_EQ(grounds.at(0).at("day"), "2026-03-04");
  EXPECT_EQ(grounds.at(1).at("quote"), "a day by day travel plan helps me");
  EXPECT_EQ(grounds.at(1).at("day"), "2026-03-05");
}

// The projection over a store written beforehand with chosen ages: eligibility, order, the
// layered selection and what each entry says about its record.
TEST_F(ContextMemoryChannelTest, TheProjectionRanksSelectsAndDescribesItsEntries) {
  const Timestamp t = now();
  auto ago = [&](int days) { return format_rfc3339(t - std::chrono::days(days)); };
  auto record = [&](std::string id, std::string ns, std::string kind, std::string title,
                    std::string summary, int updated_days_ago, bj::object extra = {}) {
    const bj::value days = kind == "project_fact"  ? bj::value(365)
                           : kind == "active_goal" ? bj::value(30)
                                                   : bj::value(nullptr);
    bj::object fields{{"title", title},
                      {"summary", summary},
                      {"metadata", bj::object{{"management", "explicit_user_managed"}}},
                      {"retentionPolicy", bj::object{{"maxAgeDays", days},
                                                     {"maxRecords", 2000},
                                                     {"clearable", true},
                                                     {"semanticRetrieval", true}}},
                      {"createdAt", ago(updated_days_ago)},
                      {"updatedAt", ago(updated_days_ago)}};
    for (auto& kv : extra) fields[kv.key()] = kv.value();
    return stored_record(id, ns, kind, std::move(fields));
  };
  bj::array all{
      record("p-stale", "project:p", "project_fact", "Tea stock", "old", 40),
      record("p-fresh", "project:p", "project_fact", "Coffee stock", "new", 1),
      record("p-tea", "project:p", "project_fact", "Drinks", "what we serve", 2,
             {{"keywords", bj::array{"tea"}}}),
      record("p-two", "project:p", "project_fact", "Languages", "codes", 2,
             {{"keywords", bj::array{"go", "x"}}}),
      record("g-aging", "project:g", "active_goal", "Aging goal", "never used", 16),
      record("g-young", "project:g", "active_goal", "Young goal", "never used", 14),
      record("g-used", "project:g", "active_goal", "Used goal", "used once", 16,
             {{"lastUsedAt", ago(1)}}),
      record("p-secret", "project:s", "project_fact",
             "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345", "summary", 1),
      record(
          "p-said", "project:s", "project_fact", "Said", "said things", 1,
          {{"metadata", bj::object{{"saidOn", "2024-06-01"},
                                   {"earlier", bj::array{bj::object{{"summary", "Coffee"}},
                                                         bj::object{{"summary", "Tea"},
                                                                    {"said", "2024-05-01"}}}}}}}),
      record("u-pref1", "user:local", "user_preference", "Colour", "blue", 3),
      record("u-pref2", "user:local", "user_preference", "Food", "noodles", 3),
      record("u-fact", "user:local", "user_fact", "Job", "writes compilers", 300),
  };
  for (int i = 0; i < 7; ++i) {
    all.push_back(record("c-" + std::to_string(i), "project:many", "project_fact", "Same title",
                         "summary " + std::to_string(i), 1 + i));
  }
  write_store(3, all);
  start_desktop();

  auto project = [&](bj::object in) {
    const bj::value r = ok("nuvra_memory_retrieve_projection", bj::object{{"input", in}});
    std::vector<std::string> out;
    for (const bj::value& e : r.at("entries").as_array()) {
      out.push_back(std::string(e.at("id").as_string()) + ":" +
                    std::string(e.at("selectionReason").as_string()));
    }
    out.push_back("omitted=" + std::to_string(r.at("omittedCount").to_number<int>()));
    return out;
  };
  struct Case {
    bj::object in;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{{"query", "tea"}}, {"omitted=0"}},
      // Fresh before stale whatever the title says; the exact keyword first among the fresh.
      {{{"activeNamespace", "project:p"}, {"query", "tea"}},
       {"p-tea:active_project_scope", "p-fresh:active_project_scope", "p-two:active_project_scope",
        "p-stale:active_project_scope", "omitted=0"}},
      {{{"fallbackNamespaces", bj::array{"project:p"}}, {"query", "tea"}},
       {"p-tea:exact_keyword", "p-fresh:fallback_scope", "p-two:fallback_scope",
        "p-stale:title_match", "omitted=0"}},
      {{{"fallbackNamespaces", bj::array{"project:p"}}, {"query", "learn go"}},
       {"p-two:query_contains_keyword", "p-fresh:fallback_scope", "p-tea:fallback_scope",
        "p-stale:fallback_scope", "omitted=0"}},
      // Half of a 30-day goal's life without a use leaves it out.
      {{{"activeNamespace", "project:g"}},
       {"g-used:active_project_scope", "g-young:active_project_scope", "omitted=0"}},
      {{{"activeNamespace", "project:many"}},
       {"c-0:active_project_scope", "c-1:active_project_scope", "c-2:active_project_scope",
        "c-3:active_project_scope", "c-4:active_project_scope", "c-5:active_project_scope",
        "omitted=1"}},
      {{{"fallbackNamespaces", bj::array{"user:local", "project:p"}},
        {"query", "what is my favourite colour?"}},
       {"u-pref1:personal_preference_recall", "u-pref2:personal_preference_recall",
        "p-fresh:fallback_scope", "p-tea:fallback_scope", "p-two:fallback_scope",
        "u-fact:fallback_scope", "omitted=1"}},
      {{{"fallbackNamespaces", bj::array{"user:local"}}, {"query", "我喜欢什么颜色"}},
       {"u-pref1:personal_preference_recall", "u-pref2:personal_preference_recall",
        "u-fact:fallback_scope", "omitted=0"}},
      {{{"fallbackNamespaces", bj::array{"user:local"}}, {"query", "喜欢什么颜色"}},
       {"u-pref1:fallback_scope", "u-pref2:fallback_scope", "u-fact:fallback_scope", "omitted=0"}},
      {{{"activeNamespace", "user:local"}, {"layered", true}, {"query", "compilers"}},
       {"u-pref1:standing_preference", "u-pref2:standing_preference", "u-fact:mentioned_in_message",
        "omitted=0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(project(c.in), c.expected) << bj::serialize(c.in);

  const bj::value described =
      ok("nuvra_memory_retrieve_projection",
         bj::object{{"input", bj::object{{"activeNamespace", "project:s"}}}});
  for (const bj::value& e : described.at("entries").as_array()) {
    if (e.at("id") == "p-said") {
      EXPECT_EQ(e.at("saidOn"), "2024-06-01");
      EXPECT_EQ(e.at("earlier"), "Tea (2024-05-01)");
      EXPECT_FALSE(e.as_object().contains("happenedOn"));
    } else {
      EXPECT_EQ(e.at("title").as_string().find("sk-ant-api03"), std::string::npos);
      EXPECT_GT(e.at("redactionReport").at("textRedactions").to_number<int>(), 0);
    }
  }
  // Every one of the seven conflicts with the others, also with the one left out.
  const bj::value many = ok("nuvra_memory_retrieve_projection",
                            bj::object{{"input", bj::object{{"activeNamespace", "project:many"}}}});
  for (const bj::value& e : many.at("entries").as_array()) EXPECT_EQ(e.at("conflict"), true);
  EXPECT_EQ(refused("nuvra_memory_retrieve_projection",
                    bj::object{{"input", bj::object{{"activeNamespace", "  "}}}}),
            "context memory activeNamespace cannot be empty");
}

// Legacy "user:local" records move into the user's scope (unconfirmed facts as candidates) the
// first time the store is opened; purging a chat session forgets the records filed under it.
TEST_F(ContextMemoryChannelTest, LegacyRecordsAreAdoptedAndAPurgedSessionForgotten) {
  auto record = [](std::string id, std::string ns, bj::array namespaces, std::string kind,
                   bj::value metadata) {
    return stored_record(
        id, ns, kind, {{"namespaces", std::move(namespaces)}, {"metadata", std::move(metadata)}});
  };
  const bj::array all{
      record("ctxmem-chat:1", "user:local", {"user:local"}, "user_fact", bj::object{}),
      record("kept", "user:local", {}, "user_preference",
             bj::object{{"management", "explicit_user_managed"}}),
      record("proj", "project:p", {"project:p", "user:local"}, "project_fact", nullptr),
      record("s-a", "session:s1", {}, "project_fact", bj::object{}),
      record("s-b", "thread:s1", {}, "project_fact", bj::object{}),
      record("s-c", "project:q", {"project:q", "session:s1"}, "project_fact", bj::object{}),
  };
  write_store(3, all);
  start_desktop();
  ok("context_memory_query", bj::object{{"query", bj::object{}}});
  std::string scope;
  std::map<std::string, bj::value> by_id;
  for (const bj::value& r : stored_records()) by_id[std::string(r.at("id").as_string())] = r;
  ASSERT_EQ(by_id.count("kept"), 1u);
  scope = std::string(by_id["kept"].at("primaryNamespace").as_string());
  EXPECT_TRUE(scope.starts_with("user:local:")) << scope;
  EXPECT_EQ(by_id["kept"].at("recordKind"), "user_preference");
  EXPECT_EQ(by_id["kept"].at("namespaces"), bj::array{bj::value(scope)});
  const std::string chat_id = scope + ":ctxmem-chat:1";
  ASSERT_EQ(by_id.count(chat_id), 1u);
  const bj::value& candidate = by_id[chat_id];
  EXPECT_EQ(candidate.at("recordKind"), "memory_candidate");
  EXPECT_EQ(candidate.at("searchable"), false);
  EXPECT_EQ(bj::serialize(candidate.at("metadata")),
            R"({"candidateStatus":"pending_review","source":"legacy_user_memory",)"
            R"("targetRecordKind":"user_fact","targetScope":"user"})");
  EXPECT_EQ(by_id["proj"].at("primaryNamespace"), "project:p");
  EXPECT_EQ(by_id["proj"].at("namespaces"), (bj::array{bj::value(scope), "project:p"}));
  EXPECT_EQ(by_id["proj"].at("recordKind"), "memory_candidate");
  // A second opening finds nothing left to adopt and leaves the file alone.
  const std::string adopted = testing::read_file(records());
  ok("context_memory_query", bj::object{{"query", bj::object{}}});
  EXPECT_EQ(testing::read_file(records()), adopted);

  ASSERT_TRUE(wiring::register_all_app_migrations());
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, status, "
        "created_at, updated_at) VALUES ('s1', 's1', 'chat_v2', 'T', 'active', 'x', 'x')"));
  }
  const bj::value purged = ok("purge_chat_session_now", bj::object{{"sessionId", "s1"}});
  EXPECT_EQ(purged.at("deletedSessionMemoryCount"), 2);
  std::set<std::string> left;
  for (const bj::value& r : stored_records()) left.emplace(r.at("id").as_string());
  EXPECT_EQ(left.count("s-a") + left.count("s-b"), 0u);
  EXPECT_EQ(left.count("s-c"), 1u);
}

// The start-up upgrade drops the records that are no memory, says how many, and leaves one
// audit event naming them by kind.
TEST_F(ContextMemoryChannelTest, TheStartUpUpgradeRemovesSystemRecordsAndAuditsIt) {
  auto record = [](std::string id, std::string kind, bj::value metadata) {
    return stored_record(id, "org:o", kind, {{"metadata", std::move(metadata)}});
  };
  const bj::value lesson{{"source", "chat_runtime_lesson"}};
  const bj::array all{
      record("t1", "tool_reliability", nullptr), record("t2", "ToolReliability", nullptr),
      record("t3", "tool_reliability", nullptr), record("l1", "project_fact", lesson),
      record("l2", "project_fact", lesson),      record("keep", "project_fact", nullptr)};
  write_store(1, all);
  start_desktop();
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(log_).find(
               "[Memory] memory store cleaned: 5 system record(s) removed") != std::string::npos;
  })) << testing::read_file(log_);
  EXPECT_EQ(stored().at("version"), 3);
  ASSERT_EQ(stored_records().size(), 1u);
  EXPECT_EQ(stored_records().at(0).at("id"), "keep");
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  // The log line is written just before the audit event.
  ASSERT_TRUE(testing::eventually([&] {
    auto count = db->prepare(
        "SELECT COUNT(*) FROM audit_events WHERE event_type = 'context_memory.store.cleaned'");
    if (!count) return false;
    auto stepped = count->step();
    return stepped && *stepped == storage::StepResult::kRow && count->column_int64(0) > 0;
  }));
  auto row = db->prepare(
      "SELECT actor_type, actor_id, scope_kind, scope_id, severity, message, details_json FROM "
      "audit_events WHERE event_type = 'context_memory.store.cleaned'");
  ASSERT_TRUE(row) << row.error().text();
  ASSERT_EQ(*row->step(), storage::StepResult::kRow);
  EXPECT_EQ(row->column_text(0), "system");
  EXPECT_EQ(row->column_text(1), "context_memory");
  EXPECT_EQ(row->column_text(2), "context_memory");
  EXPECT_EQ(row->column_text(3), "records");
  EXPECT_EQ(row->column_text(4), "info");
  EXPECT_EQ(row->column_text(5), "Removed 5 record(s) that were stored as memory.");
  EXPECT_EQ(bj::parse(row->column_text(6)),
            bj::parse(R"({"removedByKind":{"project_fact":2,"tool_reliability":3}})"));
  EXPECT_EQ(*row->step(), storage::StepResult::kDone);
}

// A signed-in account files the user's memory under the digest of its identifier; a burst of
// projections is written as one batch with each record's latest use.
TEST_F(ContextMemoryChannelTest, AnAccountScopeAndBatchedUseStamps) {
  const fs::path account = data_dir() / "state" / "cloud-account.json";
  testing::write_file(account, R"({"verified":true,"accountId":"  acct-1 ","userId":"u-1"})");
  // Without the ownership marker start-up clears the sign-in as an earlier release's.
  testing::write_file(data_dir() / "state" / ".cloud-account-owned-v1", "owned");
  start_desktop();
  const std::string acct = "user:account:" + sha256_hex_of_bytes("acct-1");
  EXPECT_EQ(
      put(put_input("user:local", "user_fact", "A", "first", reviewed())).at("primaryNamespace"),
      bj::value(acct));
  testing::write_file(account, R"({"verified":true,"accountId":" ","userId":"u-9"})");
  const std::string by_user = "user:account:" + sha256_hex_of_bytes("u-9");
  EXPECT_EQ(
      put(put_input("user:local", "user_fact", "B", "second", reviewed())).at("primaryNamespace"),
      bj::value(by_user));
  // The first account's record is not this user's.
  EXPECT_EQ(ok("context_memory_query", bj::object{{"query", bj::object{}}}).at("matchedCount"), 1);
  EXPECT_EQ(refused("context_memory_prepare_chat",
                    bj::object{{"input", bj::object{{"summaryQuery", bj::object{}},
                                                    {"retrievalInput",
                                                     bj::object{{"activeNamespace", acct}}}}}}),
            "user memory scope mismatch");

  put(put_input("project:p", "project_fact", "Tea", "green"));
  const bj::object in{{"activeNamespace", "project:p"}, {"markUsed", true}};
  // Nothing selected: nothing to write.
  const std::string before = testing::read_file(records());
  ok("nuvra_memory_retrieve_projection",
     bj::object{{"input", bj::object{{"activeNamespace", "project:none"}, {"markUsed", true}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(testing::read_file(records()), before);
  std::string last_call;
  for (int i = 0; i < 3; ++i) {
    last_call = format_rfc3339(now());
    ok("nuvra_memory_retrieve_projection", bj::object{{"input", in}});
  }
  // A flush may land between the calls; the stamp must end at or after the last call.
  const auto third = parse_rfc3339(last_call);
  ASSERT_TRUE(third);
  std::string stamp;
  EXPECT_TRUE(testing::eventually([&] {
    for (const bj::value& r : stored_records()) {
      if (r.at("title") == "Tea" && r.as_object().contains("lastUsedAt")) {
        stamp = std::string(r.at("lastUsedAt").as_string());
        const auto used = parse_rfc3339(stamp);
        return used && *used >= *third;
      }
    }
    return false;
  })) << "last stamp " << stamp << ", last call " << last_call;
}

// A tidy proposal applied with nothing chosen, with a record edited since, and the refusals of
// apply and dismiss.
TEST_F(ContextMemoryChannelTest, TidyApplyCountsSkipsAndRefusesWhatIsNoLongerPending) {
  start_desktop();
  const std::string scope = local_scope();
  put(put_input("project:t", "project_fact", "a", "Ships on Friday evening"));
  put(put_input("project:t", "project_fact", "b", "ships on friday   EVENING"));
  bj::value c1 = put(put_input("project:u", "project_fact", "c", "writes tests first"));
  put(put_input("project:u", "project_fact", "d", "Writes tests first"));
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  namespace cm = domain::context_memory;
  const cm::ContextMemoryStore store{records(), scope};
  auto t = cm::refresh_tidy_proposal(store, "project:t");
  auto u = cm::refresh_tidy_proposal(store, "project:u");
  ASSERT_TRUE(t && u);
  ASSERT_EQ(t->items.size(), 1u);
  ASSERT_EQ(u->items.size(), 1u);
  start_desktop();
  // An edit after the proposal makes its item stale.
  bj::object edited = put_input("project:u", "project_fact", "c", "writes tests first, always");
  edited["id"] = c1.at("id");
  put(edited);

  auto apply = [&](std::string ns, std::string id, bj::array items) {
    return call(
        0, "context_memory_tidy_apply",
        bj::object{
            {"input", bj::object{{"namespace", ns}, {"proposalId", id}, {"itemIds", items}}}});
  };
  auto text = [](const std::optional<bj::value>& a) {
    if (!a) return std::string("no answer");
    if (!a->at("ok").as_bool()) return std::string(a->at("error").as_string());
    const bj::value& v = a->at("value");
    return fmt::format("applied={} skipped={}", v.at("applied").to_number<int>(),
                       v.at("skipped").to_number<int>());
  };
  const std::string u_item = u->items[0].item_id;
  struct Case {
    std::string ns, id;
    bj::array items;
    std::string expected;
  };
  const Case cases[] = {
      {"project:t", " ", {}, "context memory proposalId cannot be empty"},
      {"project:t", "tidy-somebody-else-1", {}, "user memory scope mismatch"},
      {"project:t", u->proposal_id, {}, "memory tidy proposal not found"},
      {"project:t", t->proposal_id, {}, "applied=0 skipped=0"},
      {"project:t", t->proposal_id, {}, "memory tidy proposal is no longer pending"},
      {"project:u", u->proposal_id, {bj::value(u_item)}, "applied=0 skipped=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(apply(c.ns, c.id, c.items)), c.expected) << c.ns << " " << c.id;
  }
  std::vector<std::string> digests;
  for (const bj::value& r : stored_records()) {
    if (r.at("recordKind") == "memory_digest") digests.emplace_back(r.at("summary").as_string());
  }
  std::ranges::sort(digests);
  EXPECT_EQ(digests, (std::vector<std::string>{"Applied 0 of 1 proposed changes.",
                                               "Applied 0 of 1 proposed changes."}));
  EXPECT_EQ(stored_records().size(), 6u);  // four facts and two digests: nothing removed
  // Dismissing an id that is not the proposal's changes nothing.
  EXPECT_EQ(ok("context_memory_tidy_dismiss",
               bj::object{{"namespace", "project:u"}, {"proposalId", "tidy-nope"}}),
            nullptr);
}

// The argument records as the commands read them: defaults, nulls, bounds and unknown keys.
TEST_F(ContextMemoryChannelTest, ArgumentRecordsTakeTheirDefaultsAndRefuseBadValues) {
  start_desktop();
  const bj::value prepared =
      ok("context_memory_prepare_chat",
         bj::object{{"input", bj::object{{"summaryQuery", bj::object{}},
                                         {"retrievalInput", bj::object{{"unknown", 1}}}}}});
  EXPECT_EQ(prepared.at("summary").at("limit"), 20);
  EXPECT_EQ(
      ok("context_memory_query", bj::object{{"query", bj::object{{"limit", nullptr}}}}).at("limit"),
      20);
  bj::object refs_in = put_input("org:o", "project_fact", "Refs", "s");
  refs_in["sourceRefs"] = bj::object{{"projectId", "p"}, {"unknownRef", "x"}};
  refs_in["unknown"] = bj::object{{"deep", 1}};
  EXPECT_EQ(bj::serialize(put(refs_in).at("sourceRefs")), R"({"projectId":"p"})");
  bj::object top = put_input("org:o", "project_fact", "Version", "s");
  top["sourceRefs"] = bj::object{{"workflowVersion", 4294967295u}};
  EXPECT_EQ(put(top).at("sourceRefs").at("workflowVersion"), 4294967295u);
  bj::object hidden = put_input("org:o", "project_fact", "Hidden", "s");
  hidden["searchable"] = false;
  EXPECT_EQ(put(hidden).at("searchable"), false);

  struct Case {
    std::string command, key;
    bj::value args;
    std::string needle;          // a piece of the refusal
    std::string args_text = {};  // set: the arguments as this text instead (a key named twice)
  };
  bj::object too_big = put_input("org:o", "project_fact", "Version", "s");
  too_big["sourceRefs"] = bj::object{{"workflowVersion", 4294967296u}};
  const Case cases[] = {
      {"context_memory_query", "query", bj::object{{"offset", -1}}, "-1"},
      {"context_memory_query", "query", bj::object{{"limit", 1.5}}, "1.5"},
      {"context_memory_put", "input", too_big, "4294967296"},
      {"context_memory_remember", "input", bj::object{{"about", "user"}, {"title", "t"}},
       "missing field `summary`"},
      {"nuvra_memory_candidate_review", "input", bj::object{{"candidateId", "c"}},
       "missing field `action`"},
      {"context_memory_resolve_conflict", "input", bj::object{{"action", "keep"}, {"keepId", "a"}},
       "missing field `otherId`"},
      {"context_memory_note_reading", "input", bj::object{{"quotes", bj::array{}}},
       "missing field `reading`"},
      {"context_memory_put", "input", nullptr, ": duplicate field `title`",
       R"({"input":{"primaryNamespace":"org:o","recordKind":"project_fact","title":"a",)"
       R"("title":"b","summary":"s"}})"},
      {"context_memory_query", "query", nullptr, ": duplicate field `limit`",
       R"({"query":{"limit":1,"limit":2}})"},
  };
  for (const Case& c : cases) {
    const std::string error = c.args_text.empty() ? refused(c.command, bj::object{{c.key, c.args}})
                                                  : refused_text(c.command, c.args_text);
    EXPECT_TRUE(error.starts_with("invalid args `" + c.key + "` for command `" + c.command + "`: "))
        << error;
    EXPECT_NE(error.find(c.needle), std::string::npos) << error;
  }
  for (const bj::value& r : stored_records()) EXPECT_NE(r.at("title"), "b") << r;
  // An entry without "saidOn", "happenedOn" and "earlier" has nine keys.
  const bj::value projected = ok("nuvra_memory_retrieve_projection",
                                 bj::object{{"input", bj::object{{"activeNamespace", "org:o"}}}});
  ASSERT_FALSE(projected.at("entries").as_array().empty());
  EXPECT_EQ(projected.at("entries").at(0).as_object().size(), 9u);
}

// The user's scope follows a verified cloud account by a digest of its id (the user id when the
// account id is blank), and the local user otherwise; the raw id is never the scope.
TEST_F(ContextMemoryChannelTest, TheUserScopeFollowsTheVerifiedCloudAccount) {
  const fs::path settings = data_dir() / "state" / "cloud-account.json";
  struct Case {
    std::string settings;
    std::string scope;  // empty: the local user's scope
  };
  const std::vector<Case> cases = {
      {R"({"verified":true,"accountId":"  acc-1 ","userId":"u-7"})",
       "user:account:" + sha256_hex_of_bytes("acc-1")},
      {R"({"verified":true,"accountId":"  ","userId":" u-7"})",
       "user:account:" + sha256_hex_of_bytes("u-7")},
      {R"({"verified":true,"accountId":"","userId":"  "})", ""},
      {R"({"verified":false,"accountId":"acc-1","userId":"u-7"})", ""},
  };
  start_desktop();
  for (const Case& c : cases) {
    testing::write_file(settings, c.settings);
    const std::string scope = local_scope();
    if (c.scope.empty()) {
      EXPECT_TRUE(scope.starts_with("user:local:")) << c.settings << " -> " << scope;
    } else {
      EXPECT_EQ(scope, c.scope) << c.settings;
    }
    EXPECT_EQ(scope.find("acc-1"), std::string::npos) << scope;
    EXPECT_EQ(scope.find("u-7"), std::string::npos) << scope;
  }
}

}  // namespace
}  // namespace nuvra
