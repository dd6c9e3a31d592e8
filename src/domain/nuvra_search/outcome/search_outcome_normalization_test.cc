// The web.search capability between two corpus visits: output and metadata members, the corpus
// record of each run (written, reused, degraded), the summary, the status and the outcome.
#include "domain/nuvra_search/outcome/search_outcome_normalization.h"

#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/nuvra_search/provider_route.h"
#include "platform/override.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite/search_corpus/corpus_store.h"
#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;
using connectors::records::ResolvedConnectionRoute;

// The built-in provider answers `hits` hits, or fails when `hits` is negative.
class OneProvider : public WebSearchProviderRegistry {
 public:
  int hits = 2;
  std::vector<WebSearchProviderEntry> providers() const override {
    WebSearchProviderEntry e;
    e.id = "nuvra-search";
    e.label = "Nuvra Search";
    e.search = [this](const bj::value&, const SearchRequest& r) -> Result<SearchProviderResponse> {
      if (hits < 0) return fail("builtin down");
      SearchProviderResponse out;
      for (int i = 0; i < hits; ++i) {
        out.hits.push_back({r.query + " page " + std::to_string(i),
                            "https://site" + std::to_string(i) + ".example.com/a",
                            "A long snippet about " + r.query + " that has enough words in it.",
                            {},
                            {},
                            {},
                            bj::value()});
      }
      // The same page twice: one hit more than results.
      if (hits > 0) out.hits.push_back(out.hits.front());
      out.summary = "provider summary";
      out.detail = bj::object{{"engine", "scripted"}};
      return out;
    };
    return {e};
  }
};

std::set<std::string> keys_of(const bj::value& v) {
  std::set<std::string> out;
  for (const auto& m : v.as_object()) out.emplace(m.key());
  return out;
}

class SearchOutcomeTest : public storage::AppDbTest {
 protected:
  OneProvider provider_;
  platform::ScopedOverride<WebSearchProviderRegistry> installed_{provider_};

  void SetUp() override {
    storage::AppDbTest::SetUp();
    ASSERT_TRUE(storage::search_corpus::register_search_corpus_migrations());
  }
  static ResolvedConnectionRoute route(std::string connector = "nuvra-search") {
    ResolvedConnectionRoute r;
    r.capability_id = "web.search";
    r.connector_id = std::move(connector);
    r.grant.scope_kind = "project";
    r.grant.scope_id = "proj-1";
    return r;
  }
};

TEST_F(SearchOutcomeTest, OutputAndMetadataMembers) {
  auto out =
      normalize_search_outcome(route(), bj::object{{"query", "Solar   Prices"}}, bj::object());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->schema_version, 1u);
  EXPECT_EQ(out->capability_id, "web.search");
  EXPECT_EQ(out->route, route());
  EXPECT_EQ(out->status, "ready");
  EXPECT_EQ(out->message, "Nuvra Search returned 3 hits for Solar   Prices.");
  EXPECT_EQ(keys_of(out->output_json), (std::set<std::string>{"query",
                                                              "limit",
                                                              "hitCount",
                                                              "providerHitCount",
                                                              "hits",
                                                              "providerHits",
                                                              "results",
                                                              "summary",
                                                              "provider",
                                                              "requestedProvider",
                                                              "routeProvider",
                                                              "searchPlan",
                                                              "taskProfile",
                                                              "research",
                                                              "sourceQuality",
                                                              "sourceQualityDb",
                                                              "evidenceClusters",
                                                              "contentDigest",
                                                              "researchDossier",
                                                              "conflicts",
                                                              "verifier",
                                                              "groundingGate",
                                                              "ownedSources",
                                                              "sourceGraphRefs",
                                                              "researchDossierRef",
                                                              "externalProviderDiagnostics",
                                                              "ownedCoreStatus",
                                                              "searchCorpus",
                                                              "degradedReasons",
                                                              "quality",
                                                              "providerFallback",
                                                              "executionOutcome",
                                                              "timings"}));
  EXPECT_EQ(keys_of(out->detail_json), (std::set<std::string>{"adapterId",
                                                              "providerId",
                                                              "routeProviderId",
                                                              "capability",
                                                              "queryNormalization",
                                                              "searchPlan",
                                                              "taskProfile",
                                                              "research",
                                                              "sourceQuality",
                                                              "sourceQualityDb",
                                                              "evidenceClusters",
                                                              "contentDigest",
                                                              "researchDossier",
                                                              "conflicts",
                                                              "verifier",
                                                              "groundingGate",
                                                              "ownedSources",
                                                              "sourceGraphRefs",
                                                              "researchDossierRef",
                                                              "externalProviderDiagnostics",
                                                              "ownedCoreStatus",
                                                              "searchCorpus",
                                                              "normalizedResultCount",
                                                              "providerDetail",
                                                              "providerFallback",
                                                              "executionOutcome",
                                                              "timings"}));
  const bj::value& o = out->output_json;
  EXPECT_EQ(o.at("hitCount"), 3);
  EXPECT_EQ(o.at("providerHitCount"), 3);
  EXPECT_EQ(o.at("summary"), "provider summary");
  EXPECT_EQ(o.at("requestedProvider"), nullptr);
  EXPECT_EQ(o.at("routeProvider"), "nuvra-search");
  EXPECT_EQ(o.at("degradedReasons"), bj::array());
  const std::size_t results = o.at("results").as_array().size();
  EXPECT_EQ(o.at("quality"), (bj::object{{"normalizedResultCount", results},
                                         {"extractedCount", 0},
                                         {"dedupedCount", 3 - results},
                                         {"freshnessRequired", false},
                                         {"searchMode", "quick"}}));
  EXPECT_EQ(o.at("executionOutcome"), bj::parse(R"({"routeProvider":"nuvra-search",)"
                                                R"("selectedProvider":"nuvra-search",)"
                                                R"("status":"succeeded"})"));
  EXPECT_EQ(o.at("providerFallback").at("selectedProvider"), "nuvra-search");
  EXPECT_FALSE(o.at("providerFallback").as_object().contains("requestedProvider"));
  const bj::value& m = out->detail_json;
  EXPECT_EQ(m.at("adapterId"), "web_search");
  EXPECT_EQ(m.at("capability"), "web.search");
  EXPECT_EQ(m.at("providerDetail"), (bj::object{{"engine", "scripted"}}));
  EXPECT_EQ(m.at("providerFallback").at("requestedProvider"), nullptr);
  EXPECT_EQ(m.at("queryNormalization"),
            bj::parse(R"({"excludeDomains":[],"includeDomains":[],"limit":8,"locale":null,)"
                      R"("safeSearch":null,"timeRange":null})"));
  for (const char* key : {"searchPlan", "verifier", "groundingGate", "searchCorpus"}) {
    EXPECT_EQ(m.at(key), o.at(key)) << key;
  }
  // Written as text, every object lists its keys in byte order.
  const std::string text = json::write(o.at("executionOutcome"));
  EXPECT_EQ(text, R"({"routeProvider":"nuvra-search","selectedProvider":"nuvra-search",)"
                  R"("status":"succeeded"})");
}

TEST_F(SearchOutcomeTest, TheNextRunOnTheTopicReusesTheDossier) {
  auto first = normalize_search_outcome(route(), bj::object{{"query", "solar prices"}}, {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->output_json.at("searchCorpus"),
            bj::parse(R"({"domainQualitySignalCount":0,"reusedDossierRef":null,)"
                      R"("sourceGraphSignalCount":0,"status":"written"})"));
  // The topic key folds ASCII case and white space.
  auto second = normalize_search_outcome(route(), bj::object{{"query", " SOLAR \t prices"}}, {});
  ASSERT_TRUE(second) << second.error().text();
  const bj::value& corpus = second->output_json.at("searchCorpus");
  EXPECT_EQ(corpus.at("status"), "written");
  ASSERT_TRUE(corpus.at("reusedDossierRef").is_string()) << json::write(corpus);
  EXPECT_EQ(corpus.at("reusedDossierRef"), first->output_json.at("researchDossierRef"));
  EXPECT_GT(corpus.at("domainQualitySignalCount").to_number<std::uint64_t>(), 0u);
  EXPECT_GT(corpus.at("sourceGraphSignalCount").to_number<std::uint64_t>(), 0u);
  EXPECT_GT(count("SELECT COUNT(*) FROM nuvra_search_dossiers"), 0);
}

TEST_F(SearchOutcomeTest, AFailedCorpusWriteDegradesButTheSearchStands) {
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec("DROP TABLE nuvra_search_dossiers"));
  }
  auto out = normalize_search_outcome(route(), bj::object{{"query", "solar prices"}}, {});
  ASSERT_TRUE(out) << out.error().text();
  const bj::value& corpus = out->output_json.at("searchCorpus");
  EXPECT_EQ(keys_of(corpus),
            (std::set<std::string>{"status", "reasonCode", "message", "domainQualitySignalCount",
                                   "reusedDossierRef", "sourceGraphSignalCount"}));
  EXPECT_EQ(corpus.at("status"), "degraded");
  EXPECT_EQ(corpus.at("reasonCode"), "search_corpus_write_failed");
  EXPECT_FALSE(corpus.at("message").as_string().empty());
  EXPECT_EQ(out->detail_json.at("searchCorpus"), corpus);
  // Nothing of the run was kept: the write is one transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_source_graph"), 0);
}

TEST_F(SearchOutcomeTest, FailedRunsWriteNothing) {
  provider_.hits = -1;
  auto out = normalize_search_outcome(route(), bj::object{{"query", "solar prices"}}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "web.search providers failed: Nuvra Search: builtin down");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_source_graph"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_search_dossiers"), 0);
  EXPECT_EQ(normalize_search_outcome(route(), bj::object{{"query", " "}}, {}).error().text(),
            "web.search 需要非空的 query 字段");
}

TEST_F(SearchOutcomeTest, FreshSearchWithoutProviderIsNotStartedAndBlocked) {
  auto out = normalize_search_outcome(
      route("brave"),
      bj::object{
          {"query", "solar prices"}, {"timeRange", "day"}, {"disableProviderFallback", true}},
      {});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->status, "blocked");
  const bj::value expected =
      bj::parse(R"({"reasonCode":"fresh_source_unavailable","routeProvider":"brave",)"
                R"("selectedProvider":null,"status":"not_started"})");
  EXPECT_EQ(out->output_json.at("executionOutcome"), expected);
  EXPECT_EQ(out->detail_json.at("executionOutcome"), expected);
  EXPECT_EQ(out->output_json.at("degradedReasons"), bj::array{"fresh_source_unavailable"});
  EXPECT_EQ(out->message, "Nuvra Search returned 0 hits for solar prices.");
}

TEST(SearchSummaryText, CountsProviderHits) {
  struct Case {
    std::size_t hits;
    std::string text;
  } cases[] = {{0, "Brave returned 0 hits for q."},
               {1, "Brave returned 1 hit for q."},
               {2, "Brave returned 2 hits for q."}};
  for (const Case& c : cases) EXPECT_EQ(search_summary_text("Brave", c.hits, "q"), c.text);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
