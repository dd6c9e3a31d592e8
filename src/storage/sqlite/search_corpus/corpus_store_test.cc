// The search corpus against a real app.db: scope resolution, writes under both scopes, counters
// that add up across runs, bounded texts, and what a read gives back.
#include "storage/sqlite/search_corpus/corpus_store.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::storage::search_corpus {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

// Runs the store on a real database file. The store opens its own connection for each call, while
// the tests inspect the rows through db_, so they see only what was committed.
class SearchCorpusTest : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    // Comes before the open, so that the corpus tables are there when db_ is first used.
    ASSERT_TRUE(register_search_corpus_migrations());
    auto db = open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  // Builds one run whose parts each meet a rule of the store: more results than the limit, a blank
  // address, a title that is too long, a blank content type, a domain with outer spaces, one that
  // is blank, and a flag two clusters share. Tests change single fields of the result.
  static CorpusWriteInput run(CorpusScope scope, std::string topic = "solar prices") {
    CorpusWriteInput in;
    in.scope = std::move(scope);
    in.query = "  solar   prices ";
    in.topic = std::move(topic);
    for (int i = 0; i < 25; ++i) {
      ns::NormalizedSearchResult r;
      r.url = i == 3 ? "  " : "https://www.www.site" + std::to_string(i % 3) + ".com/" +
                                  std::to_string(i);
      r.evidence_ref = "search_result:p:" + std::to_string(i + 1);
      r.title = std::string(300, 't');
      r.snippet = "a  b";
      r.source_name = "site" + std::to_string(i % 3) + ".com";
      r.provider = "p";
      r.freshness = "dated";
      r.content_type = i == 0 ? " " : "web";
      in.results.push_back(r);
    }
    ns::DomainQualityRecord d;
    d.domain = " site0.com ";
    d.authority_score = 0.4;
    d.fetch_success_count = 2;
    // A blank time makes the store use the current one, which the test with the fixed clock can
    // then check exactly.
    d.last_seen_at = "  ";
    ns::DomainQualityRecord blank;
    blank.domain = "   ";
    in.domain_quality = {d, blank};
    ns::EvidenceCluster c1, c2;
    c1.quality_flags = {"date_missing"};
    c2.quality_flags = {"date_missing", "stale"};
    in.clusters = {c1, c2};
    in.content_digest.overview = "overview";
    in.grounding_gate = {"passed", std::nullopt, "ok", 1, 1, {"search_result:p:1"}};
    in.research_dossier_ref = "research_dossier:quick:solar-prices";
    return in;
  }
};

TEST(SearchCorpusScope, ResolvedFromTheInputThenTheRequestScope) {
  // The cases go down the order of precedence: values in the input beat the request; a blank
  // project id in the input gives way to the request's; an organization request supplies its own
  // id; and a numeric organization id with a "user" request ends at "default".
  struct Case {
    const char* what;
    const char* kind;
    const char* id;
    bj::value input;
    CorpusScope want;
  } cases[] = {
      {"pointers", "organization", "req", bj::object{{"orgId", " org-1 "},
                                                     {"project", bj::object{{"id", "p-1"}}}},
       {"project", "p-1", "org-1"}},
      {"blank project id, project request", "project", "req-p", bj::object{{"projectId", "  "}},
       {"project", "req-p", "default"}},
      {"organization request", "organization", "org-9", bj::value(), {"organization", "org-9",
                                                                      "org-9"}},
      {"nothing", "user", "u", bj::object{{"runtime", bj::object{{"organizationId", 3}}}},
       {"organization", "default", "default"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_corpus_scope(c.kind, c.id, c.input), c.want) << c.what;
  }
}

TEST(SearchCorpusText, BoundedTextsAndRowIds) {
  EXPECT_EQ(bounded_text("  a \t\n b  ", 10), "a b");
  // 300 characters are over 240, so 237 remain and the dots fill up to exactly 240.
  EXPECT_EQ(bounded_text(std::string(300, 'x'), 240), std::string(237, 'x') + "...");
  // 349 + 1 + 350 is exactly 700: a text at the limit is returned whole, and only a longer one is
  // cut.
  const std::string exact = std::string(349, 'y') + " " + std::string(350, 'z');
  EXPECT_EQ(bounded_text(exact, 700), exact);
  // Eight characters but 24 bytes in UTF-8; a count in bytes would cut elsewhere, perhaps inside a
  // character.
  EXPECT_EQ(bounded_text("日本語のテキスト", 5), "日本...");
  EXPECT_EQ(parse_text_list_json(R"(["a","b"])"), (Texts{"a", "b"}));
  EXPECT_TRUE(parse_text_list_json(R"({"a":1})").empty());
  EXPECT_TRUE(parse_text_list_json(R"(["a",1])").empty());
  const std::string id = corpus_row_id("dossier", "project", "p1", "k");
  EXPECT_TRUE(id.starts_with("dossier:project:p1:")) << id;
  EXPECT_EQ(id.size(), std::string("dossier:project:p1:").size() + 16);
}

TEST_F(SearchCorpusTest, AProjectRunIsWrittenUnderTheProjectAndItsOrganization) {
  // A fixed clock makes the stored times predictable; the 5 milliseconds show that the fraction is
  // written with three digits.
  ManualClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 30) +
                    std::chrono::milliseconds(5));
  ScopedClockForTesting installed(clock);
  ASSERT_TRUE(write_search_corpus(run({"project", "p1", "org"})));
  // One usable domain under two scopes; the blank one leaves no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_domain_quality"), 2);
  // 20 results looked at per scope, one of them without an address.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_source_graph WHERE scope_kind = 'project'"),
            19);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_source_graph WHERE scope_kind = "
                  "'organization' AND scope_id = 'org'"),
            19);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_dossiers"), 2);
  EXPECT_EQ(first_column_text(db_, "SELECT last_seen_at FROM nuvra_search_domain_quality "
                                   "WHERE scope_kind = 'project'"),
            "2026-12-30T00:00:00.005+00:00");
  // Characters 235 to 237 of the title are its last kept ones, followed by the dots. The address
  // ending in /0 belongs to the result with the blank content type, hence "unknown". Both scopes
  // hold such a row with the same values, so no scope is named.
  EXPECT_EQ(first_column_text(db_, "SELECT length(title) || ' ' || substr(title, 235) || ' ' || "
                                   "bounded_preview || ' ' || source_type || ' ' || "
                                   "quality_flags_json FROM nuvra_search_source_graph WHERE url "
                                   "LIKE '%/0'"),
            "240 ttt... a b unknown [\"date_missing\",\"date_missing\",\"stale\"]");
  // The expected keys are in alphabetical order, not in the order the store lists them.
  EXPECT_EQ(first_column_text(db_, "SELECT metadata_json FROM nuvra_search_source_graph WHERE "
                                   "url LIKE '%/1' AND scope_kind = 'project'"),
            R"({"contentType":"web","evidenceRef":"search_result:p:2","freshness":"dated",)"
            R"("provider":"p","rawContentIncluded":false})");
  EXPECT_EQ(first_column_text(db_, "SELECT query || ' | ' || dossier_ref || ' | ' || "
                                   "answer_evidence_refs_json || ' | ' || verifier_json FROM "
                                   "nuvra_search_dossiers WHERE scope_kind = 'project'"),
            "solar prices | research_dossier:quick:solar-prices | [\"search_result:p:1\"] | "
            "{\"status\":\"passed\",\"reasonCode\":null,\"message\":\"ok\","
            "\"requiredClusterCount\":1,\"groundedClusterCount\":1,"
            "\"answerEvidenceRefs\":[\"search_result:p:1\"]}");

  // A second run adds its counts and keeps the higher authority.
  CorpusWriteInput second = run({"project", "p1", "org"});
  // The count goes up and the authority down, so the two merge rules can be told apart: 2 + 3
  // gives 5, while the larger of 0.4 and 0.3 stays.
  second.domain_quality[0].fetch_success_count = 3;
  second.domain_quality[0].authority_score = 0.3;
  ASSERT_TRUE(write_search_corpus(second));
  EXPECT_EQ(first_column_text(db_, "SELECT fetch_success_count || ' ' || authority_score FROM "
                                   "nuvra_search_domain_quality WHERE scope_kind = 'project'"),
            "5 0.4");
  // Still two, because the second run has the same dossier reference and so the same row ids.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_dossiers"), 2);

  // The organization's newer dossier does not hide the project's own.
  clock.set(clock.now() + std::chrono::hours(1));
  CorpusWriteInput org_only = run({"organization", "org", "org"});
  // A different reference gives the organization a second dossier on the topic. The clock was
  // moved an hour on, so it is clearly the newest; with equal times the choice between the two
  // would be open.
  org_only.research_dossier_ref = "research_dossier:other";
  ASSERT_TRUE(write_search_corpus(org_only));
  auto context = read_search_corpus_context("org", "solar prices", {}, "p1");
  ASSERT_TRUE(context) << context.error().text();
  ASSERT_TRUE(context->reusable_dossier);
  EXPECT_EQ(context->reusable_dossier->dossier_ref, "research_dossier:quick:solar-prices");
  EXPECT_EQ(context->reusable_dossier->answer_evidence_refs, Texts{"search_result:p:1"});
  // Both leading "www." go; one reference per host across both scopes.
  Texts refs = context->source_graph_refs;
  // All pages of a run share one last_seen_at, so the order among them is not fixed; sorting keeps
  // the check from depending on it.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs,
            (Texts{"source_graph:site0.com", "source_graph:site1.com", "source_graph:site2.com"}));
  EXPECT_EQ(context->domain_quality.size(), 2u);
  // The project is read before the organization, and the rows keep that order.
  EXPECT_EQ(context->domain_quality[0].scope_kind, "project");

  // Without a project only the organization is read, so its newer dossier is found now. The name
  // "none" has no row and is left out without an error.
  auto organization = read_search_corpus_context("org", "solar prices", {"site0.com", "none"},
                                                 std::nullopt);
  ASSERT_TRUE(organization);
  EXPECT_EQ(organization->reusable_dossier->dossier_ref, "research_dossier:other");
  ASSERT_EQ(organization->domain_quality.size(), 1u);
  // The organization collected all three runs: 2 + 3 from the project's and 2 from its own.
  EXPECT_EQ(organization->domain_quality[0].fetch_success_count, 7u);
}

TEST_F(SearchCorpusTest, AnOrganizationRunIsWrittenOnceAndBadRowsReadSafely) {
  ASSERT_TRUE(write_search_corpus(run({"organization", "o", "o"})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_dossiers"), 1);
  // Valid JSON but an object and not an array, so the list reads as empty while the dossier itself
  // is still returned.
  exec("UPDATE nuvra_search_dossiers SET source_graph_refs_json = '{\"a\":1}'");
  // The times '9' and '8' sort as text after any that starts with '2', so these two rows come
  // first, in this order, before those of the run. The first address has no host and gives "web".
  exec("INSERT INTO nuvra_search_source_graph (id, url, canonical_url, topic, evidence_ref, "
       "first_seen_at, last_seen_at, scope_kind, scope_id) VALUES ('x', 'u', 'not a url', "
       "'solar prices', 'e', '9', '9', 'organization', 'o'), ('y', 'u', "
       "'https://news.example.com/a', 'solar prices', 'e', '8', '8', 'organization', 'o')");
  auto context = read_search_corpus_context("o", "solar prices", {}, std::nullopt);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_TRUE(context->reusable_dossier->source_graph_refs.empty());
  ASSERT_GE(context->source_graph_refs.size(), 2u);
  EXPECT_EQ(context->source_graph_refs[0], "source_graph:web");
  EXPECT_EQ(context->source_graph_refs[1], "source_graph:news.example.com");

  // One more than a 32-bit counter can hold. The read has to fail, since a plain cast would report
  // 0 successes.
  exec("UPDATE nuvra_search_domain_quality SET fetch_success_count = 4294967296");
  auto broken = read_search_corpus_context("o", "solar prices", {}, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("读取 Nuvra Search domain quality 失败: "))
      << broken.error().text();
}

TEST_F(SearchCorpusTest, ABlankTopicIsRefusedAndAFailedWriteLeavesNothing) {
  auto blank = write_search_corpus(run({"organization", "o", "o"}, "  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Nuvra Search corpus write requires normalized_topic");
  // The dossier insert fails after the domain and source-graph rows of the scope were written.
  exec("CREATE TRIGGER refuse_dossier BEFORE INSERT ON nuvra_search_dossiers "
       "BEGIN SELECT RAISE(ABORT, 'no dossiers'); END");
  auto failed = write_search_corpus(run({"organization", "o", "o"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("写入 Nuvra Search dossier 失败: "))
      << failed.error().text();
  // Zero rows here show the rollback: the inserts into this table and the next had succeeded
  // before the trigger stopped the dossier.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_domain_quality"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_source_graph"), 0);
}

// Writers on their own connections at once, as the desktop and a second process are: each
// waits for the other's transaction instead of failing with "database is locked".
TEST_F(SearchCorpusTest, ConcurrentWritersAllSucceed) {
  // 48 writes in all, spread over two projects with one common organization and three topics, so
  // the threads keep meeting on the same rows and not just on the same file.
  constexpr int kWriters = 6, kRuns = 8;
  std::vector<std::string> failures[kWriters];
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Each thread adds only to its own list, so the lists need no lock. They are read after the
    // join.
    writers.emplace_back([&failures, w] {
      for (int i = 0; i < kRuns; ++i) {
        Status written = write_search_corpus(run({"project", "p" + std::to_string(w % 2), "o"},
                                                 "topic " + std::to_string(i % 3)));
        if (!written) failures[w].push_back(written.error().text());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures[w].empty()) << failures[w].front();
  }
  // The runs' one dossier reference under two projects and their organization.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_dossiers"), 3);
  // The scopes are p0, p1 and o, with one row each: the shared reference makes all topics of a
  // scope update the same dossier.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT scope_id) FROM nuvra_search_dossiers"), 3);
}

}  // namespace
}  // namespace nuvra::storage::search_corpus
