// web.search through head-less nuvra_desktop: the built-in search against loopback Bing and
// DuckDuckGo, the whole capability output, the run kept in app.db's search corpus and reused by
// the next search on the topic (also after a kill and restart), a fresh search that no provider
// can serve answered as not started, a search naming no provider served by the planned connected
// one, a Brave key kept in the configuration and its "enabled" switch, result addresses in their
// serialised form, a deep search's page reads and whole evidence records, the source kinds a deep
// research search asks for, and a web search connection's test as one live search.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Starts the desktop program as a child with its search endpoints pointed at one loopback server,
// sends it channel commands and compares the JSON answers with fixed expectations. The fixture
// sets the environment and the default replies before a test calls start_desktop; search() shapes
// the input, ok() sends it, and the server's request log shows what the program really sent out. A
// test may change replies while the program runs, but environment variables must be set before the
// start. rows() looks into app.db from the test process, past the program's own answers.
constexpr const char* kBingFeed =
    R"(<rss><channel>)"
    R"(<item><title>Solar panel prices fall</title><link>https://solar.example/prices</link>)"
    R"(<description>Solar panel prices fell again this year across the market.</description></item>)"
    R"(<item><title>Solar prices explained</title><link>https://energy.example.org/solar</link>)"
    R"(<description>What drives solar prices, and where they go next.</description></item>)"
    R"(</channel></rss>)";

// Holds what the search tests share: a fake server standing in for the outside services, the input
// builder and a row counter for app.db. It starts no program itself, so a test can still change
// environment and replies before its own start_desktop call.
class SearchDesktopTest : public testing::DesktopChannelTest {
 protected:
  SearchDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // All seven endpoints get the same origin, so the fake tells the services apart by path alone.
    // The variables are set here, ahead of start_desktop, because a child process takes its
    // environment when it is started.
    for (const char* name :
         {"NUVRA_ENDPOINT_BING_SEARCH", "NUVRA_ENDPOINT_DUCKDUCKGO_HTML",
          "NUVRA_ENDPOINT_DUCKDUCKGO_API", "NUVRA_ENDPOINT_GOOGLE_NEWS",
          "NUVRA_ENDPOINT_BRAVE_SEARCH", "NUVRA_ENDPOINT_NUVRA_CLOUD", "NUVRA_ENDPOINT_TAVILY"}) {
      env_.set(name, fake_.origin());
    }
    // Of these defaults just the feed holds results; the HTML page and the JSON object are empty.
    // Expected hit counts and result positions in tests that keep the defaults therefore come from
    // the two items of kBingFeed.
    fake_.route("/search", {200, "application/xml", kBingFeed});
    fake_.route("/html/", {200, "text/html", "<html></html>"});
    fake_.route("/", {200, "application/json", "{}"});
  }
  // Wraps a search input in the envelope that connection_execute_capability takes. The key must
  // differ between calls within a test, as with s1 and s2 below, so that a second search counts as
  // a new invocation and not as a repeat of the first. Both arguments are taken by value and moved
  // into the result.
  static bj::value search(bj::object input, std::string key) {
    return bj::object{{"input", bj::object{{"capabilityId", "web.search"},
                                           {"inputJson", std::move(input)},
                                           {"invocationContext",
                                            bj::object{{"caller", "workflow"},
                                                       {"idempotencyKey", std::move(key)}}}}}};
  }
  // Gives -1 when the database cannot be opened or the query fails, for example because the table
  // does not exist yet, which keeps that case apart from an empty table's 0. The table name is
  // pasted into the statement, since SQL cannot bind an identifier; callers pass literals.
  std::int64_t rows(std::string_view table) {
    auto c = storage::open_app_database();
    if (!c) return -1;
    auto s = c->prepare("SELECT COUNT(*) FROM " + std::string(table));
    if (!s || !s->step()) return -1;
    return s->column_int64(0);
  }
  // GoogleTest builds a new fixture object for each test, so routes, scripted replies and the
  // request log start afresh, and the server stays up until after TearDown.
  testing::FakeOAuthServer fake_;
};

// The member at a JSON pointer, or null where there is none.
bj::value member_at(const bj::value& v, std::string_view pointer) {
  // With an error code find_pointer reports a missing path by returning null instead of throwing,
  // so a comparison on the result fails as an ordinary expectation. A member that holds JSON null
  // and a member that is absent give the same answer here. The value is copied, so it does not
  // depend on v afterwards.
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  return found != nullptr ? *found : bj::value();
}

// Needs an object. Comparing the returned set for equality catches an extra member as well as a
// missing one, and the order in which the program wrote the members plays no part.
std::set<std::string> keys_of(const bj::value& v) {
  std::set<std::string> out;
  for (const auto& m : v.as_object()) out.emplace(m.key());
  return out;
}

TEST_F(SearchDesktopTest, SearchIsKeptInTheCorpusAndReusedAfterARestart) {
  start_desktop();
  const bj::value first =
      ok("connection_execute_capability", search(bj::object{{"query", "solar prices"}}, "s1"));
  ASSERT_TRUE(first.is_object()) << bj::serialize(first);
  EXPECT_EQ(first.at("capabilityId"), "web.search") << bj::serialize(first);
  EXPECT_EQ(first.at("status"), "ready") << bj::serialize(first);
  // The number is the two items of kBingFeed, and the text repeats the query as it was given.
  EXPECT_EQ(first.at("message"), "Nuvra Search returned 2 hits for solar prices.");
  const bj::value& out = first.at("outputJson");
  // The comparison covers the complete member list, so adding, renaming or dropping an output
  // member in the program fails here until this set is changed with it.
  EXPECT_EQ(keys_of(out), (std::set<std::string>{"query",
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
  EXPECT_EQ(out.at("provider"), "nuvra-search");
  EXPECT_EQ(out.at("routeProvider"), "nuvra-search");
  EXPECT_EQ(out.at("results").at(0).at("url"), "https://solar.example/prices");
  // Nothing is stored before the first search, hence no reused dossier and zero signals, while
  // "written" says that this search was kept. The whole object is compared; Boost.JSON ignores
  // member order when it compares objects.
  EXPECT_EQ(out.at("searchCorpus"),
            bj::parse(R"({"domainQualitySignalCount":0,"reusedDossierRef":null,)"
                      R"("sourceGraphSignalCount":0,"status":"written"})"));
  EXPECT_EQ(out.at("executionOutcome"),
            bj::parse(R"({"routeProvider":"nuvra-search","selectedProvider":"nuvra-search",)"
                      R"("status":"succeeded"})"));
  EXPECT_EQ(first.at("detailJson").at("adapterId"), "web_search");
  EXPECT_EQ(first.at("detailJson").at("providerFallback").at("attempts").at(0).at("status"),
            "succeeded");
  // Read straight from app.db while the program is still running. A failed read gives -1 and so
  // fails the check just as an empty table does.
  EXPECT_GT(rows("nuvra_search_dossiers"), 0);
  EXPECT_GT(rows("nuvra_search_source_graph"), 0);

  // Killed and started again: the next search on the topic finds the dossier.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // SIGKILL gives the child no chance to save anything on its way out, so what the second process
  // finds had to be on disk already. The old pid is waited for and cleared before start_desktop
  // runs again.
  pid_ = -1;
  start_desktop();
  // The wording differs from the first query in capitals and in a doubled space, and is still
  // expected to match it: "Solar  Prices" and "solar prices" count as one topic.
  const bj::value second =
      ok("connection_execute_capability", search(bj::object{{"query", "Solar  Prices"}}, "s2"));
  const bj::value& corpus = second.at("outputJson").at("searchCorpus");
  EXPECT_EQ(corpus.at("status"), "written");
  // Ties the second search to the very dossier that the first one wrote, not just to some stored
  // one. out still points into first, which stays alive to the end of the test.
  EXPECT_EQ(corpus.at("reusedDossierRef"), out.at("researchDossierRef")) << bj::serialize(corpus);
  // The same count was 0 in the first search; the rows which that search left in the source graph
  // now serve as signals.
  EXPECT_GT(corpus.at("sourceGraphSignalCount").to_number<std::uint64_t>(), 0u);
}

TEST_F(SearchDesktopTest, FreshSearchWithoutAProviderIsNotStarted) {
  start_desktop();
  // The input closes each way to a result: Brave is asked for but no key was saved in this test,
  // fallback to another provider is disabled, and the time range demands fresh sources. The
  // command itself still succeeds, with the refusal written in its answer.
  const bj::value blocked =
      ok("connection_execute_capability", search(bj::object{{"query", "solar prices"},
                                                            {"timeRange", "day"},
                                                            {"providerId", "brave"},
                                                            {"disableProviderFallback", true}},
                                                 "f1"));
  EXPECT_EQ(blocked.at("status"), "blocked") << bj::serialize(blocked);
  // selectedProvider is null because no provider was chosen, while routeProvider still names the
  // route that the request came in on. "not_started" keeps this apart from a search that ran and
  // failed.
  EXPECT_EQ(blocked.at("outputJson").at("executionOutcome"),
            bj::parse(R"({"reasonCode":"fresh_source_unavailable","routeProvider":"nuvra-search",)"
                      R"("selectedProvider":null,"status":"not_started"})"));
  EXPECT_EQ(blocked.at("outputJson").at("groundingGate").at("message"),
            "Fresh/news search requires a configured provider with time-range support.");
  // Nothing was searched.
  EXPECT_TRUE(fake_.requests_to("/search").empty());
}

// Asking for the managed search, in any of its spellings, first obtains the managed cloud
// credential; with no cloud account signed in there is none, and the action fails there, before
// any search engine is asked, also with a managed key configured.
TEST_F(SearchDesktopTest, AManagedSearchWithoutACloudSignInSendsNothing) {
  start_desktop();
  // The configured base URL is the fake's own, so if the key alone were enough to start a managed
  // search, its request would appear in the log that the last line checks.
  ok("save_config",
     bj::object{
         {"config", bj::object{{"appConnections",
                                bj::object{{"nuvra-managed",
                                            bj::object{{"apiKey", "managed-key-1"},
                                                       {"baseUrl", fake_.origin() + "/"}}}}}}}});
  // The spellings vary in three ways: the member used (provider, providerId or searchProvider),
  // the capital in "Managed", and the "app:" prefix with spaces around it. All four are expected
  // to mean the managed search.
  const bj::object asks[] = {
      {{"query", "solar prices"}, {"provider", "Managed"}},
      {{"query", "solar prices"}, {"provider", "nuvra-managed"}},
      {{"query", "solar prices"}, {"providerId", "managed"}},
      {{"query", "solar prices"}, {"searchProvider", " app:nuvra-managed "}},
  };
  int n = 0;
  for (const bj::object& ask : asks) {
    // The command is answered normally and carries the failure inside, so ok() is right here as
    // well. The counter gives each ask its own key, managed-1 to managed-4.
    const bj::value failed =
        ok("connection_execute_capability", search(ask, "managed-" + std::to_string(++n)));
    ASSERT_TRUE(failed.is_object()) << bj::serialize(ask) << " " << bj::serialize(failed);
    EXPECT_EQ(failed.at("status"), "failed") << bj::serialize(failed);
    EXPECT_EQ(failed.at("message"),
              "tool_execution_failed: web.search failed during provider execution");
    EXPECT_EQ(failed.at("detailJson").at("stage"), "provider_execution");
  }
  // The check takes in the complete log, not one path, so it also rules out a quiet fallback to
  // the default feed for any of the four asks.
  EXPECT_TRUE(fake_.requests().empty()) << fake_.requests().size() << " requests";
}

// A result's address is written as a web address is serialised: scheme and host in lower
// case, the scheme's default port dropped, an empty path as "/", tracking pairs and the
// fragment gone.
TEST_F(SearchDesktopTest, ResultAddressesAreSerialisedAsWebAddresses) {
  // Each link pairs with the address expected for it. The first loses port 443, which is the
  // default for https, the utm_source pair and the fragment, but keeps its path; the second has
  // its scheme and host lowered and gains "/" for the empty path.
  const struct {
    const char* link;
    const char* url;
  } links[] = {
      {"https://solar.example:443/prices?utm_source=feed#top", "https://solar.example/prices"},
      {"HTTPS://Energy.Example.org", "https://energy.example.org/"},
  };
  // The titles carry the expected address, so the two items differ in title although they share
  // one description.
  std::string feed = "<rss><channel>";
  for (const auto& l : links) {
    feed += std::string("<item><title>Solar panel prices at ") + l.url + "</title><link>" + l.link +
            "</link><description>Solar panel prices fell again this year across the "
            "market.</description></item>";
  }
  // Replaces the feed that SetUp put on the same path, before the program is started and can ask
  // for it.
  fake_.route("/search", {200, "application/xml", feed + "</channel></rss>"});
  start_desktop();
  const bj::value done =
      ok("connection_execute_capability", search(bj::object{{"query", "solar prices"}}, "u1"));
  // Results are gathered into a set because their ranking is not the subject here; just the
  // presence of both addresses counts.
  std::set<std::string> urls;
  for (const bj::value& r : done.at("outputJson").at("results").as_array()) {
    urls.emplace(r.at("url").as_string());
  }
  for (const auto& l : links) EXPECT_TRUE(urls.contains(l.url)) << l.link << " " << done;
}

// A research search runs its further query variants on the selected provider; their hits
// follow the provider's own.
TEST_F(SearchDesktopTest, ResearchSearchRunsItsVariants) {
  start_desktop();
  const bj::value done = ok("connection_execute_capability",
                            search(bj::object{{"query", "compare solar prices"}}, "r1"));
  const bj::value& out = done.at("outputJson");
  EXPECT_EQ(out.at("quality").at("searchMode"), "research");
  const bj::value& research = out.at("research");
  EXPECT_EQ(research.at("status"), "ready") << bj::serialize(research);
  const bj::array& attempts = research.at("variantAttempts").as_array();
  // The planned variants include the main query, which is not run a second time, and at most three
  // of the others are run. Two variants thus mean min(1, 3) = 1 attempt, and five mean min(4, 3) =
  // 3.
  const std::size_t variants = out.at("searchPlan").at("queryVariants").as_array().size();
  // Has to hold before the subtraction below: with no variants the unsigned variants - 1 would
  // wrap to a huge number, and with one there would be no attempt to look at.
  ASSERT_GE(variants, 2u);
  EXPECT_EQ(attempts.size(), std::min<std::size_t>(variants - 1, 3));
  for (const bj::value& a : attempts) {
    EXPECT_EQ(a.at("status"), "succeeded") << bj::serialize(a);
    EXPECT_EQ(a.at("providerId"), "nuvra-search");
  }
  // providerHitCount covers the main query's hits, and hitCount adds those of the variants. Equal
  // numbers would mean that the variants brought nothing into the output.
  EXPECT_GT(out.at("hitCount").to_number<std::uint64_t>(),
            out.at("providerHitCount").to_number<std::uint64_t>());
  // One Bing request for the main query and one per variant.
  EXPECT_EQ(fake_.requests_to("/search").size(), 1 + attempts.size());
}

// A deep research search without its own source kinds asks for the default kinds its words
// call for: documentation words first, then market and news words, else official sources.
TEST_F(SearchDesktopTest, DeepResearchAsksForTheSourceKindsItsWordsCallFor) {
  start_desktop();
  // The first query holds both "api" and "market" and still expects "docs", which fixes the order
  // of the choice; the second has the market word alone and expects "media"; the third has neither
  // and is left with "official". The two Chinese queries, with the words for documents and for
  // market, must be chosen for in the same way.
  const struct {
    const char* query;
    std::vector<std::string> kinds;
  } cases[] = {
      {"deep study of the pricing api market", {"official", "docs"}},
      {"deep solar market study", {"official", "media"}},
      {"deep solar study", {"official"}},
      {"深度研究 光伏 文档", {"official", "docs"}},
      {"深度研究 光伏 市场", {"official", "media"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Adds the query to each failure message within this pass, since the expectations below do not
    // name the case themselves.
    SCOPED_TRACE(c.query);
    const bj::value done = ok("connection_execute_capability",
                              search(bj::object{{"query", c.query}}, "d" + std::to_string(++n)));
    const bj::value& deep = done.at("outputJson").at("searchPlan").at("deepResearch");
    // deepResearch must be an object before its members are read. Being an ASSERT, it ends the
    // whole test and not just this case.
    ASSERT_TRUE(deep.is_object()) << bj::serialize(done.at("outputJson").at("searchPlan"));
    // Kept as a vector and not a set, so the order counts too: "official" is expected ahead of the
    // second kind.
    std::vector<std::string> kinds;
    for (const bj::value& k : deep.at("requiredSourceTypes").as_array()) {
      kinds.emplace_back(k.as_string());
    }
    EXPECT_EQ(kinds, c.kinds);
  }
}

// A deep research search reads its best pages: a page is read or carries why not, matched back
// to its result, and every evidence record of the output holds each of its members (absent
// texts as null, empty lists as []).
TEST_F(SearchDesktopTest, ADeepSearchReadsItsPagesAndWritesEveryRecordWhole) {
  // Has to be set before start_desktop so that the child sees it. Names under .test are reserved
  // and have no public address, yet with this setting the program is expected to read the pages
  // under that host from the fake server, as the request counts further down show.
  env_.set("NUVRA_SEARCH_PAGE_TEST_PUBLIC_HOSTS", "pages.test");
  const std::string site = "http://pages.test:" + std::to_string(fake_.port());
  // The title is repeated inside the description, so each of the three items contains the words of
  // the query and all can be found as results.
  auto item = [](const std::string& title, const std::string& link) {
    return "<item><title>" + title + "</title><link>" + link + "</link><description>" + title +
           " and what moved solar panel prices across the market this year.</description></item>";
  };
  // Three results for three outcomes of a page read: a page with text, a type that is not read as
  // text, and an address that answers with an error.
  fake_.route("/search", {200, "application/xml",
                          "<rss><channel>" + item("Solar study read", site + "/read.html") +
                              item("Solar study as PDF", site + "/study.pdf") +
                              item("Solar study gone", site + "/gone.html") +
                              "</channel></rss>"});
  fake_.route("/read.html",
              {200, "text/html; charset=utf-8",
               "<html><head><title>Solar study</title><meta name=\"description\" "
               "content=\"What solar costs\"></head><body><p>Solar panel prices fell by a "
               "tenth this year, and installers expect the fall to go on.</p></body></html>"});
  fake_.route("/study.pdf", {200, "application/pdf", "%PDF-1.4"});
  fake_.route("/gone.html", {404, "text/html", "<html>gone</html>"});
  start_desktop();
  // "deep solar study" is also one of the queries in the previous test; its wording is what turns
  // on the deep research plan that leads to page reads.
  const bj::value done =
      ok("connection_execute_capability", search(bj::object{{"query", "deep solar study"}}, "p1"));
  const bj::value& out = done.at("outputJson");
  ASSERT_TRUE(out.at("searchPlan").at("deepResearch").is_object()) << bj::serialize(out);

  // error is a JSON value and not a string so that the page that was read can expect null, while
  // the other two expect their exact reason.
  const struct {
    const char* path;
    const char* status;
    bj::value error;
  } pages[] = {
      {"/read.html", "ready", nullptr},
      {"/study.pdf", "skipped", "unsupported content type: application/pdf"},
      {"/gone.html", "failed", "HTTP 404"},
  };
  // The complete members of a result. All three results are held to the same set, so a page that
  // failed must not leave any of them out.
  const std::set<std::string> result_keys{
      "id",        "title",       "url",          "snippet",         "claim",
      "summary",   "impact",      "risk",         "observation",     "language",
      "publishedAt", "sourceName", "sourceType",  "author",          "organization",
      "evidencePreview", "provider", "rank",      "freshness",       "contentType",
      "evidenceRef", "extracted", "rankingSignals"};
  // The complete members of a page record, likewise demanded for skipped and failed pages, where
  // the texts are null instead of missing.
  const std::set<std::string> page_keys{
      "status",     "title",       "description",  "publishedAt",       "updatedAt",
      "author",     "siteName",    "canonicalUrl", "contentType",       "schemaOrgDetected",
      "openGraphDetected", "preview", "error"};
  const bj::array& results = out.at("results").as_array();
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    // Results are looked up by address because their rank may differ from the order in the feed.
    // This is also how the test shows that each page record was attached to its own result.
    const auto found = std::find_if(results.begin(), results.end(), [&](const bj::value& r) {
      return r.at("url") == (site + page.path).c_str();
    });
    // The iterator is dereferenced from here on, so a missing result must stop the test.
    ASSERT_NE(found, results.end()) << bj::serialize(results);
    EXPECT_EQ(keys_of(*found), result_keys);
    EXPECT_EQ(keys_of(found->at("rankingSignals")),
              (std::set<std::string>{"queryMatch", "freshness", "authority", "providerScore",
                                     "duplicateCount"}));
    const bj::value& extracted = found->at("extracted");
    ASSERT_TRUE(extracted.is_object()) << bj::serialize(*found);
    EXPECT_EQ(keys_of(extracted), page_keys);
    EXPECT_EQ(extracted.at("status"), page.status) << bj::serialize(extracted);
    EXPECT_EQ(extracted.at("error"), page.error);
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    if (std::string_view(page.status) == "ready") {
      EXPECT_EQ(extracted.at("title"), "Solar study");
      // The content type is kept as the server sent it, with its charset parameter.
      EXPECT_EQ(extracted.at("contentType"), "text/html; charset=utf-8");
    } else {
      // A page not read carries only why.
      for (const char* key : {"title", "description", "contentType", "preview"}) {
        // nullptr stands for JSON null. The member itself has to exist, as at() throws for an
        // absent key. For the PDF the type is therefore found in the error text and not in
        // contentType.
        EXPECT_EQ(extracted.at(key), nullptr) << key;
      }
      // A flag has no null form in this record: for a page that was not read it says false.
      EXPECT_EQ(extracted.at("schemaOrgDetected"), false);
    }
  }
  const auto count = [&](std::string_view path) { return fake_.requests_to(path).size(); };
  // Both pages are fetched exactly once. The PDF is asked for as well, and is skipped on the
  // content type of the answer.
  EXPECT_EQ(count("/read.html"), 1u);
  EXPECT_EQ(count("/study.pdf"), 1u);
  EXPECT_EQ(fake_.requests_to("/read.html").at(0).header("user-agent"),
            "Mozilla/5.0 Nuvra/SearchExtract");

  // Complete member sets for five further parts of the output, checked in one loop; r.key names
  // the part when one of them differs.
  const struct {
    const char* key;
    std::set<std::string> members;
  } records[] = {
      {"verifier",
       {"status", "evidenceRefCount", "freshEvidenceCount", "sourceTypeCount", "sourceFamilyCount",
        "researchGradeSourceFamilyCount", "blocker"}},
      {"groundingGate",
       {"status", "reasonCode", "message", "requiredClusterCount", "groundedClusterCount",
        "answerEvidenceRefs"}},
      {"researchDossier",
       {"status", "language", "overview", "keyFindings", "presentationHints", "evidenceRefs",
        "provider"}},
      {"taskProfile",
       {"profileId", "selectionReason", "requiredSourceTypes", "privateCorpusFirst",
        "freshnessRequired", "degradedReasons"}},
      {"contentDigest",
       {"status", "overview", "clusterSummary", "keySourceRefs", "qualityBuckets", "sourceMix",
        "duplicateSummary", "freshnessSummary", "missingQualitySignals"}},
  };
  for (const auto& r : records) EXPECT_EQ(keys_of(out.at(r.key)), r.members) << r.key;
  // The blocker has two valid forms. As an object it must hold its three members, and the whole
  // search must then be "blocked"; otherwise it must be null. The branch accepts either outcome of
  // the verifier but ties it to the overall status.
  const bj::value& blocker = out.at("verifier").at("blocker");
  if (blocker.is_object()) {
    EXPECT_EQ(keys_of(blocker), (std::set<std::string>{"reasonCode", "message", "recoverable"}));
    EXPECT_EQ(done.at("status"), "blocked");
  } else {
    EXPECT_EQ(blocker, nullptr);
  }
  for (const bj::value& score : out.at("sourceQuality").as_array()) {
    EXPECT_EQ(keys_of(score),
              (std::set<std::string>{"evidenceRef", "sourceType", "authorityScore",
                                     "freshnessScore", "originalityScore", "queryMatchScore",
                                     "qualityFlags"}));
  }
}

// A fresh search asking for Brave: a failing Brave falls back to the built-in search, whose
// undated hits serve only as the fallback candidate; a Brave answer dated today is taken.
TEST_F(SearchDesktopTest, FreshSearchFallsBackPastAFailingProvider) {
  start_desktop();
  // Stores the key together with a base URL on the fake server, so Brave counts as connected and
  // its requests end up in the fake's log.
  ok("connection_connect_api_key", bj::object{{"input", bj::object{{"instanceId", "app:brave"},
                                                                   {"apiKey", "brave-key-1"},
                                                                   {"baseUrl", fake_.origin()}}}});
  // One input serves both searches, so the different outcomes come from Brave's reply alone.
  // Fallback is not disabled here, unlike in the test for a search that is not started.
  const bj::object input{{"query", "solar prices"}, {"timeRange", "day"}, {"providerId", "brave"}};
  fake_.script("/res/v1/web/search", {500, "application/json", "{}"});
  const bj::value fallen = ok("connection_execute_capability", search(input, "b1"));
  const bj::value& attempts = fallen.at("outputJson").at("providerFallback").at("attempts");
  // Two attempts in order: Brave fails on the 500, then the built-in search runs. Its feed items
  // carry no dates, so the requested day cannot be confirmed and the attempt ends as
  // "freshness_unverified" and not as "succeeded".
  ASSERT_EQ(attempts.as_array().size(), 2u) << bj::serialize(attempts);
  EXPECT_EQ(attempts.at(0).at("providerId"), "brave");
  EXPECT_EQ(attempts.at(0).at("status"), "failed");
  EXPECT_EQ(attempts.at(1).at("providerId"), "nuvra-search");
  EXPECT_EQ(attempts.at(1).at("status"), "freshness_unverified");
  // provider names who delivered the results and requestedProvider who was asked for, so the
  // answer still shows that a fallback took place.
  EXPECT_EQ(fallen.at("outputJson").at("provider"), "nuvra-search");
  EXPECT_EQ(fallen.at("outputJson").at("requestedProvider"), "brave");
  // The built-in provider cannot restrict a time range: every source says so.
  for (const bj::value& score : fallen.at("outputJson").at("sourceQuality").as_array()) {
    const bj::array& flags = score.at("qualityFlags").as_array();
    EXPECT_NE(std::find(flags.begin(), flags.end(), bj::value("fallback_time_range_unsupported")),
              flags.end());
  }

  // The first ten characters of an RFC 3339 time are its date, such as 2024-05-06 out of
  // 2024-05-06T10:00:00Z. It is taken at run time because a fixed date would soon lie outside the
  // requested day.
  const std::string today = format_rfc3339(now()).substr(0, 10);
  fake_.script(
      "/res/v1/web/search",
      {200, "application/json",
       R"({"web":{"results":[{"title":"Solar prices today","url":"https://news.example/solar",)"
       R"("description":"Solar prices moved today across the market.","page_age":")" +
           today + R"("}]}})"});
  const bj::value dated = ok("connection_execute_capability", search(input, "b2"));
  const bj::value& taken = dated.at("outputJson").at("providerFallback").at("attempts");
  // A single attempt: once Brave's dated hit is accepted, the built-in search is not tried. The
  // message below uses the singular "hit" for the count of one.
  ASSERT_EQ(taken.as_array().size(), 1u) << bj::serialize(taken);
  EXPECT_EQ(taken.at(0).at("status"), "succeeded");
  EXPECT_EQ(dated.at("outputJson").at("provider"), "brave");
  EXPECT_EQ(dated.at("message"), "Brave Search returned 1 hit for solar prices.");
  // The key reached Brave and is in no answer.
  EXPECT_EQ(fake_.requests_to("/res/v1/web/search").back().header("x-subscription-token"),
            "brave-key-1");
  // The complete answer is searched as text, so the key would be found in whatever member it had
  // slipped into.
  EXPECT_EQ(bj::serialize(dated).find("brave-key-1"), std::string::npos);
}

// A search that names no provider goes by the planner's order: the connected Brave comes before
// the built-in search and its key is applied.
TEST_F(SearchDesktopTest, APlainSearchTakesThePlannedConnectedProvider) {
  start_desktop();
  ok("connection_connect_api_key", bj::object{{"input", bj::object{{"instanceId", "app:brave"},
                                                                   {"apiKey", "brave-key-2"},
                                                                   {"baseUrl", fake_.origin()}}}});
  fake_.script(
      "/res/v1/web/search",
      {200, "application/json",
       R"({"web":{"results":[{"title":"Solar prices","url":"https://news.example/solar",)"
       R"("description":"What solar panels cost across the market."}]}})"});
  // The input has just a query, so the choice of Brave can come only from the connection saved
  // above.
  const bj::value done =
      ok("connection_execute_capability", search(bj::object{{"query", "solar prices"}}, "n1"));
  EXPECT_EQ(done.at("outputJson").at("provider"), "brave") << bj::serialize(done.at("outputJson"));
  const auto asked = fake_.requests_to("/res/v1/web/search");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("x-subscription-token"), "brave-key-2");
  // The built-in search would ask on this path. An empty log here means that it was not run first,
  // nor alongside Brave.
  EXPECT_TRUE(fake_.requests_to("/search").empty());
}

// A Brave key kept in the configuration serves a search that asks for Brave unless its
// configuration object switches it off with "enabled": false; the key is found where the Brave
// search itself looks for it.
TEST_F(SearchDesktopTest, ABraveKeyInTheConfigurationIsUsedUnlessSwitchedOff) {
  start_desktop();
  // Set as a route, since several of the cases below ask Brave and all should get the same one
  // hit.
  fake_.route("/res/v1/web/search",
              {200, "application/json",
               R"({"web":{"results":[{"title":"Solar prices","url":"https://news.example/solar",)"
               R"("description":"What solar panels cost across the market."}]}})"});
  // The cases cross two places for the key, subscriptionToken under "connectors" and apiKey under
  // "appConnections", with the states of the switch. Just the boolean false turns Brave off: a
  // missing switch, true, and the string "no" all leave it on.
  const struct {
    const char* name;
    const char* config;
    bool searched;
  } cases[] = {
      // First: a saved "appConnections" is kept beside the document and would be read first.
      {"key under connectors", R"({"connectors":{"brave":{"subscriptionToken":"bk"}}})", true},
      {"switched off under connectors",
       R"({"connectors":{"brave":{"subscriptionToken":"bk","enabled":false}}})", false},
      {"switched off", R"({"appConnections":{"brave":{"apiKey":"bk","enabled":false}}})", false},
      {"no switch", R"({"appConnections":{"brave":{"apiKey":"bk"}}})", true},
      {"switch not a boolean", R"({"appConnections":{"brave":{"apiKey":"bk","enabled":"no"}}})",
       true},
      {"switched on", R"({"appConnections":{"brave":{"apiKey":"bk","enabled":true}}})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Saved while the program runs, so each case also expects a changed configuration to apply to
    // the next search without a restart.
    ok("save_config", bj::object{{"config", bj::parse(c.config)}});
    // The log grows over the cases, so each one is judged by the difference from this count and
    // not by a total.
    const std::size_t asked_before = fake_.requests_to("/res/v1/web/search").size();
    const bj::value done = ok("connection_execute_capability",
                              search(bj::object{{"query", "solar prices"}, {"providerId", "brave"}},
                                     "cfg" + std::to_string(++n)));
    const bj::value& out = done.at("outputJson");
    // Brave is expected in first place even when it is switched off: it is then listed as skipped
    // and does not vanish from the attempts.
    const bj::value& first = out.at("providerFallback").at("attempts").at(0);
    EXPECT_EQ(first.at("providerId"), "brave") << c.name << " " << bj::serialize(first);
    const auto asked = fake_.requests_to("/res/v1/web/search");
    if (c.searched) {
      EXPECT_EQ(first.at("status"), "succeeded") << c.name << " " << bj::serialize(first);
      EXPECT_EQ(out.at("provider"), "brave") << c.name;
      EXPECT_EQ(asked.size(), asked_before + 1) << c.name;
      // EXPECT lets the test go on after a failure, and back() on an empty list is undefined. The
      // guard also keeps an earlier case's request from being taken for this one.
      if (asked.size() > asked_before) {
        EXPECT_EQ(asked.back().header("x-subscription-token"), "bk") << c.name;
      }
    } else {
      // A key that is switched off is treated like no key at all: the attempt is skipped as not
      // configured, the built-in search delivers instead, and the log stays as it was.
      EXPECT_EQ(first.at("status"), "skipped") << c.name << " " << bj::serialize(first);
      // Read through member_at, so an attempt without a reason shows up as a failed comparison and
      // not as an exception.
      EXPECT_EQ(member_at(first, "/reason"), "not_configured") << c.name;
      EXPECT_EQ(first.at("configured"), false) << c.name;
      EXPECT_EQ(out.at("provider"), "nuvra-search") << c.name;
      EXPECT_EQ(asked.size(), asked_before) << c.name;
    }
  }

  // A fresh search held to a switched-off Brave has no provider and is not started.
  ok("save_config", bj::object{{"config", bj::parse(R"({"appConnections":{"brave":{"apiKey":"bk",)"
                                                    R"("enabled":false}}})")}});
  const std::size_t asked_before = fake_.requests_to("/res/v1/web/search").size();
  // The same input as in the test without any Brave key, now with a key that is present but
  // switched off. With fallback disabled it must end the same way, blocked and not started.
  const bj::value blocked =
      ok("connection_execute_capability", search(bj::object{{"query", "solar prices"},
                                                            {"timeRange", "day"},
                                                            {"providerId", "brave"},
                                                            {"disableProviderFallback", true}},
                                                 "cfg-fresh"));
  EXPECT_EQ(blocked.at("status"), "blocked")
      << bj::serialize(member_at(blocked, "/outputJson/providerFallback"));
  EXPECT_EQ(member_at(blocked, "/outputJson/executionOutcome/status"), "not_started");
  // Confirms the refusal from outside: the switched-off key led to no request to Brave.
  EXPECT_EQ(fake_.requests_to("/res/v1/web/search").size(), asked_before);
}

// Testing a web search connection runs one fixed, read-only search through the action runner
// (never the configuration check), each test with a ledger row of its own; the outcome is
// recorded on the instance.
TEST_F(SearchDesktopTest, AWebSearchConnectionTestIsALiveSearch) {
  start_desktop();
  // Shared by reference with the arranging functions below, so it is declared before them and
  // lives as long as the cases do.
  const std::string brave_hit =
      R"({"web":{"results":[{"title":"Readiness","url":"https://news.example/ready",)"
      R"("description":"Connection readiness explained."}]}})";
  // One connection test: arrange prepares replies and settings right before the test runs, the
  // other members give the expected outcome. error_code stays empty for successful cases, where it
  // is not compared.
  struct Case {
    const char* name;
    std::string instance;
    std::function<void()> arrange;
    bool success;
    std::string message;
    std::string error_code;  // of a failed check
  };
  // The order matters, because the cases share one running program and what they save stays.
  // "Brave without a key" has to come before the case that connects one, and the failing and empty
  // Brave cases after it rely on that stored key. The expected messages are in Chinese: one form
  // says that the live check was completed with one result, the other that it was not passed,
  // followed by the error code and text.
  const Case cases[] = {
      {"the built-in search", "app:nuvra-search",
       [&] {
         // One feed item, to match the single result in the message and the hitCount of 1 checked
         // below. It replaces the solar feed for this check, whose own query is not part of the
         // input.
         fake_.script(
             "/search",
             {200, "application/xml",
              R"(<rss><channel><item><title>Nuvra Work Pack connection readiness</title>)"
              R"(<link>https://docs.example/readiness</link><description>How a Work Pack )"
              R"(connection is checked for readiness.</description></item></channel></rss>)"});
       },
       true, "Nuvra Search 已完成实际 web.search 检查，返回 1 条结果。", ""},
      {"Brave without a key", "app:brave", [] {}, false,
       "Brave Search 未通过实际 web.search 检查：connection_provider_auth_failed: web.search "
       "failed during provider execution",
       "connection_provider_auth_failed"},
      {"Brave with a key", "app:brave",
       [&] {
         // From here on app:brave has a key, which the next two cases use as well.
         ok("connection_connect_api_key",
            bj::object{{"input", bj::object{{"instanceId", "app:brave"},
                                            {"apiKey", "brave-key-1"},
                                            {"baseUrl", fake_.origin()}}}});
         fake_.script("/res/v1/web/search", {200, "application/json", brave_hit});
       },
       true, "Brave Search 已完成实际 web.search 检查，返回 1 条结果。", ""},
      // No fallback to the built-in search: the failing provider is the answer.
      {"Brave failing", "app:brave",
       [&] {
         // The 500 is reported as "connection_provider_unavailable", a different code from the
         // missing key's "connection_provider_auth_failed".
         fake_.script("/res/v1/web/search", {500, "application/json", "{}"});
       },
       false,
       "Brave Search 未通过实际 web.search 检查：connection_provider_unavailable: web.search "
       "failed during provider execution",
       "connection_provider_unavailable"},
      {"Brave with no hits", "app:brave",
       [&] {
         // The request itself succeeds with 200, yet a search without a single result counts as a
         // failed check with a code of its own.
         fake_.script("/res/v1/web/search", {200, "application/json", R"({"web":{"results":[]}})"});
       },
       false,
       "Brave Search 未通过实际 web.search 检查：connection_provider_empty_response: web.search "
       "returned no results",
       "connection_provider_empty_response"},
      // Signed out: there is no managed cloud credential, and nothing is searched.
      {"the managed search signed out", "app:nuvra-managed", [] {}, false,
       "Nuvra Managed Search 未通过实际 web.search 检查：tool_execution_failed: "
       "web.search failed during provider execution",
       "tool_execution_failed"},
      // Still signed out: a key in the configuration is no managed cloud credential.
      {"the managed search with a configured key", "app:nuvra-managed",
       [&] {
         ok("save_config",
            bj::object{
                {"config",
                 bj::object{{"appConnections",
                             bj::object{{"nuvra-managed",
                                         bj::object{{"apiKey", "managed-key-1"},
                                                    {"baseUrl", fake_.origin() + "/"}}}}}}}});
         // This reply would make a managed search succeed if one were sent. The expected failure,
         // and the empty log for this path at the end, show that none was.
         fake_.script("/api/cloud/search",
                      {200, "application/json",
                       R"({"code":0,"data":{"results":[{"url":"https://docs.example/ready",)"
                       R"("title":"Readiness","snippet":"Connection readiness explained."}]}})"});
       },
       false,
       "Nuvra Managed Search 未通过实际 web.search 检查：tool_execution_failed: "
       "web.search failed during provider execution",
       "tool_execution_failed"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // The ledger's table is made with its first row.
    const std::int64_t ledger_before =
        std::max<std::int64_t>(0, rows("connector_action_invocations"));
    // The instance id is sent with a space on either side, and the answer is expected to carry it
    // without them.
    const bj::value tested =
        ok("connection_test_instance", bj::object{{"instanceId", " " + c.instance + " "}});
    ASSERT_TRUE(tested.is_object()) << c.name << " " << bj::serialize(tested);
    EXPECT_EQ(tested.at("id"), c.instance.c_str()) << c.name;
    const bj::value& result = tested.at("lastTestResult");
    EXPECT_EQ(result.at("success"), c.success) << c.name << " " << bj::serialize(result);
    const std::string message(result.at("message").as_string());
    EXPECT_EQ(message, c.message) << c.name;
    const bj::value& detail = result.at("detailJson");
    // These members are expected for passed and failed checks alike, so a failure too shows that
    // it came from a live search.
    EXPECT_EQ(detail.at("testKind"), "live_web_search") << c.name << " " << bj::serialize(detail);
    EXPECT_EQ(detail.at("mode"), "live") << c.name;
    EXPECT_EQ(detail.at("instanceId"), c.instance.c_str()) << c.name;
    EXPECT_EQ(detail.at("capabilities"), bj::array{"web.search"}) << c.name;
    // The details differ by outcome: a passed check reports its hit count and the runner it went
    // through, a failed one the adapter and an error code.
    if (c.success) {
      EXPECT_EQ(detail.at("hitCount"), 1) << c.name;
      EXPECT_EQ(detail.at("executionBoundary"), "connection_action_runner") << c.name;
    } else {
      EXPECT_EQ(detail.at("adapterId"), "web_search") << c.name;
      EXPECT_EQ(detail.at("errorCode"), c.error_code.c_str()) << c.name;
    }
    // The time on the instance and the one inside its test result must be the same stamp, so the
    // stored summary belongs to this very check.
    EXPECT_EQ(tested.at("lastTestedAt"), result.at("checkedAt")) << c.name;
    // A new key every time: a test never replays an earlier one.
    EXPECT_EQ(rows("connector_action_invocations"), ledger_before + 1) << c.name;
  }
  // Three cases asked Brave after the key was connected, so back() has an element. It is the
  // request of the empty-result case, still made with the stored key.
  EXPECT_EQ(fake_.requests_to("/res/v1/web/search").back().header("x-subscription-token"),
            "brave-key-1");
  EXPECT_TRUE(fake_.requests_to("/api/cloud/search").empty());
}

// A connection that is diagnosed rather than searched is judged with what is stored for it: the
// key and base URL kept with the connection reach the adapter's own check.
TEST_F(SearchDesktopTest, ADiagnosedConnectionIsJudgedWithItsStoredCredentials) {
  start_desktop();
  // A path of its own on the fake server; it is handed over as the connection's base URL, not
  // through an endpoint variable.
  const std::string endpoint = fake_.origin() + "/graphql/v2";
  ok("connection_connect_api_key", bj::object{{"input", bj::object{{"instanceId", "app:railway"},
                                                                   {"apiKey", "rw-key-1"},
                                                                   {"baseUrl", endpoint}}}});
  fake_.script("/graphql/v2", {200, "application/json", R"({"data":{"me":{"name":"Ada"}}})"});
  const bj::value tested =
      ok("connection_test_instance", bj::object{{"instanceId", "app:railway"}});
  ASSERT_TRUE(tested.is_object()) << bj::serialize(tested);
  const bj::value& result = tested.at("lastTestResult");
  EXPECT_EQ(result.at("success"), true) << bj::serialize(result);
  EXPECT_EQ(result.at("message"), "Railway API token 可用。") << bj::serialize(result);
  // The name comes out of the scripted reply, so the check passed because an answer was read and
  // not just because a token is stored.
  EXPECT_EQ(result.at("detailJson").at("account").at("name"), "Ada");
  const auto posts = fake_.requests_to("/graphql/v2");
  // Exactly one request, asserted before it is indexed. Its header shows that the stored key
  // reached the service, as a bearer token.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer rw-key-1");
}

// A Railway token saved with its token type is sent as that kind of token: a project token in
// "Project-Access-Token", which lists no workspaces; a key in the configuration comes first,
// as an account token, whatever is saved beside it.
TEST_F(SearchDesktopTest, RailwayTokensAreSentAsTheirRecordedKind) {
  start_desktop();
  const std::string endpoint = fake_.origin() + "/graphql/v2";
  // The token type is written with capitals and is still expected to be recognised. Without a
  // type, as in the previous test, the key is sent as a bearer token.
  ok("connection_connect_api_key", bj::object{{"input", bj::object{{"instanceId", "app:railway"},
                                                                   {"apiKey", "rw-project-1"},
                                                                   {"tokenType", "Railway-Project"},
                                                                   {"baseUrl", endpoint}}}});
  fake_.script("/graphql/v2", {200, "application/json", R"({"data":{"me":{"name":"Ada"}}})"});
  const bj::value tested =
      ok("connection_test_instance", bj::object{{"instanceId", "app:railway"}});
  ASSERT_TRUE(tested.is_object()) << bj::serialize(tested);
  EXPECT_EQ(tested.at("lastTestResult").at("success"), true) << bj::serialize(tested);
  auto posts = fake_.requests_to("/graphql/v2");
  ASSERT_EQ(posts.size(), 1u);
  // The two headers exclude each other: a project token goes in its own header, and Authorization
  // must read as empty.
  EXPECT_EQ(posts[0].header("Project-Access-Token"), "rw-project-1");
  EXPECT_EQ(posts[0].header("Authorization"), "");

  // Both spellings, capitals and surrounding spaces, are expected to select the same domain and
  // give the same empty listing. persist is false, so the calls ask for nothing to be stored.
  for (const char* domain : {"TEAM", " team "}) {
    const bj::value found = ok("connection_discover_resources",
                               bj::object{{"input", bj::object{{"instanceId", "app:railway"},
                                                               {"domains", bj::array{domain}},
                                                               {"persist", false}}}});
    ASSERT_TRUE(found.is_object()) << domain << ": " << bj::serialize(found);
    EXPECT_EQ(found.at("message"), "Discovered 0 Railway workspaces.") << domain;
    EXPECT_EQ(found.at("detailJson").at("resourceCount"), 0) << domain;
    EXPECT_EQ(found.at("resources"), bj::array()) << domain;
  }
  // Still the one request of the connection test: with a project token both listings are answered
  // without asking the service.
  EXPECT_EQ(fake_.requests_to("/graphql/v2").size(), 1u);

  // A key in the configuration beside the saved project token: the configured key, as an
  // account token.
  testing::write_file(
      data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
      R"({"appConnections":{"railway":{"apiKey":"rw-legacy-1","baseUrl":")" + endpoint + R"("}}})");
  fake_.script("/graphql/v2", {200, "application/json", R"({"data":{"me":{"name":"Ada"}}})"});
  // No restart lies between writing the file and this call, so the running program is expected to
  // pick up the configured key from disk.
  const bj::value legacy =
      ok("connection_test_instance", bj::object{{"instanceId", "app:railway"}});
  EXPECT_EQ(legacy.at("lastTestResult").at("success"), true) << bj::serialize(legacy);
  // The log is fetched again, since the earlier list was taken before this request. Entry 0 is the
  // project token's request and entry 1 the one under test.
  posts = fake_.requests_to("/graphql/v2");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("Authorization"), "Bearer rw-legacy-1");
  // The saved project token and its type must not leak into this request: the configured key
  // decides both the value and the header it travels in.
  EXPECT_EQ(posts[1].header("Project-Access-Token"), "");
}

}  // namespace
}  // namespace nuvra
