// One run of the web search capability against scripted providers: the fallback walk and its
// attempts, research variants, how many pages are read and the quality flags of the run.
#include "domain/nuvra_search/search_capability.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/nuvra_search/page_fetch.h"
#include "domain/nuvra_search/provider_route.h"
#include "platform/override.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

// What a scripted provider answers: an error, or `hits` hits dated `date` (none: undated).
struct Script {
  // Brace lists in the cases fill these members in order, so {true, {}, 3, "2001-01-01"} is a
  // configured provider with no error and three hits dated 2001-01-01. A bare {} is configured and
  // answers with zero hits, which is not the same as failing.
  bool configured = true;
  std::optional<std::string> error;
  std::size_t hits = 0;
  std::optional<std::string> date;
};

// An RFC 3339 timestamp starts with YYYY-MM-DD, so its first ten characters are the date that a
// one-day search must accept as fresh.
std::string today() { return format_rfc3339(now()).substr(0, 10); }

// Registry whose entries are built anew from `scripts` on each providers() call, so a test changes
// the providers by assigning the map, with no need to install the registry again. The search
// lambdas hold `this`, so the registry must outlive the entries it hands out.
class ScriptedProviders : public WebSearchProviderRegistry {
 public:
  std::map<std::string, Script> scripts;
  // Unregistered ids are left out of the registry.
  mutable std::mutex mutex;
  // Each search is recorded here before its scripted answer is chosen, so failed searches count
  // too. Mutable because the lambdas are made in a const method and see a const object.
  mutable std::vector<std::pair<std::string, SearchRequest>> calls;

  std::vector<WebSearchProviderEntry> providers() const override {
    std::vector<WebSearchProviderEntry> out;
    // The order is fixed here and starts with the built-in provider, while the cases expect brave
    // to be tried before it. A walk that merely followed registry order would therefore fail them.
    for (std::string id : {"nuvra-search", "nuvra-managed", "tavily", "brave"}) {
      auto it = scripts.find(id);
      if (it == scripts.end()) continue;
      // The lambdas below capture this copy, so an entry already handed out keeps its answer when
      // a test assigns new scripts.
      const Script script = it->second;
      WebSearchProviderEntry e;
      e.id = id;
      e.label = "Label " + id;
      e.needs_configuration = id != "nuvra-search";
      e.is_configured = [script](const bj::value&) { return script.configured; };
      e.search = [this, id, script](
                     const bj::value&,
                     const SearchRequest& request) -> Result<SearchProviderResponse> {
        {
          // Searches may arrive on several threads at once; without the lock the concurrent
          // appends would corrupt the vector.
          std::lock_guard lock(mutex);
          calls.emplace_back(id, request);
        }
        if (script.error) return fail(*script.error);
        if (request.query == "variant that fails") return fail("variant down");
        SearchProviderResponse r;
        // `request.max_results` is ignored on purpose of the count: the script alone decides how
        // many hits come back, so a request limited to 1 can still receive 2.
        for (std::size_t i = 0; i < script.hits; ++i) {
          SearchHit h;
          h.title = request.query + " result " + std::to_string(i);
          // The query length ends the path, so queries of different lengths get different URLs:
          // "rust" on brave gives /brave/0/4 for its first hit. Two queries of equal length would
          // share their URLs. The loopback host also lets the page tests expect a refusal instead
          // of a real fetch.
          h.url = "http://127.0.0.1:9/" + id + "/" + std::to_string(i) + "/" +
                  std::to_string(request.query.size());
          h.snippet = "About " + request.query + ", a long enough snippet to be read as content.";
          h.published_at = script.date;
          r.hits.push_back(std::move(h));
        }
        // Names the engine that answered, which lets a test prove that the outcome carries the
        // selected provider's response and not that of an earlier attempt.
        r.detail = bj::object{{"engine", id}};
        return r;
      };
      out.push_back(std::move(e));
    }
    return out;
  }
};

class SearchCapabilityTest : public ::testing::Test {
 protected:
  ScriptedProviders providers_;
  // Must stay below `providers_`: members are destroyed in reverse order, so the override ends
  // before the registry it refers to is gone.
  platform::ScopedOverride<WebSearchProviderRegistry> installed_{providers_};

  // Runs with an empty provider context, an empty corpus context and the default dossier model, so
  // the outcome depends on the input, the invoking provider and the scripts.
  Result<SearchRunOutcome> run(const bj::value& input, std::string_view invoking = "nuvra-search") {
    return execute_search_capability("web.search", input, invoking, bj::object(), {});
  }
  // Keeps the order in which the attempts were recorded, so comparing the list also checks the
  // order of the walk.
  static std::vector<std::string> attempt_statuses(const SearchRunOutcome& out) {
    std::vector<std::string> s;
    for (const bj::value& a : out.provider_attempts) s.emplace_back(a.at("status").as_string());
    return s;
  }
};

TEST_F(SearchCapabilityTest, OnlyTheExactCapabilityIdRuns) {
  // The trailing space and the capitals show that the id is compared as it stands, neither trimmed
  // nor folded to lower case.
  for (std::string id : {"web.search ", "Web.Search", "web.fetch"}) {
    auto out =
        execute_search_capability(id, bj::object{{"query", "q"}}, "nuvra-search", bj::object(), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "Nuvra Search 不支持 capability " + id);
  }
  // Two spaces trim to nothing, so a blank query gets the same error as a missing one. No provider
  // is scripted, so the error must come from parsing the input.
  EXPECT_EQ(run(bj::object{{"query", "  "}}).error().text(), "web.search 需要非空的 query 字段");
}

TEST_F(SearchCapabilityTest, ProviderFallbackWalk) {
  const std::string fresh = today();
  struct Case {
    std::string what;
    // A provider absent from this map is not registered at all, unlike one scripted with
    // `configured` false, which is registered and can be reported as skipped.
    std::map<std::string, Script> scripts;
    bj::value input;
    // The provider the call is made through. With fallback off, the cases expect it to be the
    // whole route; "bing" is not registered, so that route has nobody to ask.
    std::string invoking;
    std::string selected;  // empty: the call fails with `error`
    // One status for each recorded attempt, in walk order. Failing cases leave it empty and it is
    // not compared there, since a failed call returns no outcome to read attempts from.
    std::vector<std::string> statuses;
    std::string error;
  } cases[] = {
      {"fresh: empty, undated, failed, failed keeps the one with hits",
       {{"brave", {}},
        {"tavily", {true, {}, 3, "2001-01-01"}},
        {"nuvra-managed", {true, "managed down"}},
        {"nuvra-search", {true, "builtin down"}}},
       bj::object{{"query", "rust"}, {"timeRange", "day"}},
       "nuvra-search",
       "tavily",
       {"empty", "freshness_unverified", "failed", "failed"},
       ""},
      {"fresh: a dated hit is admitted at once",
       {{"brave", {true, {}, 2, fresh}}, {"tavily", {true, {}, 3}}, {"nuvra-search", {}}},
       bj::object{{"query", "rust"}, {"timeRange", "day"}},
       "nuvra-search",
       "brave",
       {"succeeded"},
       ""},
      {"fallback off: zero hits are accepted",
       {{"brave", {}}, {"tavily", {true, {}, 3}}},
       bj::object{{"query", "rust"}, {"disableProviderFallback", true}},
       "brave",
       "brave",
       {"succeeded"},
       ""},
      {"the string true leaves fallback on",
       {{"brave", {}}, {"tavily", {true, {}, 3}}, {"nuvra-search", {}}},
       bj::object{{"query", "rust"}, {"disableProviderFallback", "true"}},
       "brave",
       "tavily",
       {"empty", "succeeded"},
       ""},
      {"only empty answers: the last one serves",
       {{"brave", {}}, {"tavily", {}}, {"nuvra-search", {}}},
       bj::object{{"query", "rust"}},
       "nuvra-search",
       "nuvra-search",
       {"empty", "empty", "empty"},
       ""},
      {"unconfigured providers are skipped",
       {{"brave", {false}}, {"tavily", {false}}, {"nuvra-search", {true, {}, 1}}},
       bj::object{{"query", "rust"}},
       "brave",
       "nuvra-search",
       {"skipped", "succeeded"},
       ""},
      {"an unregistered route fails with nothing after the prefix",
       {{"nuvra-search", {true, {}, 1}}},
       bj::object{{"query", "rust"}, {"disableProviderFallback", true}},
       "bing",
       "",
       {},
       "web.search providers failed: "},
      {"fallback off: unconfigured",
       {{"brave", {false}}},
       bj::object{{"query", "rust"}, {"disableProviderFallback", true}},
       "brave",
       "",
       {},
       "connection_provider_auth_failed: Label brave is not configured"},
      {"fallback off: the provider's error alone",
       {{"brave", {true, "connection_provider_unavailable: Brave returned HTTP 500"}}},
       bj::object{{"query", "rust"}, {"disableProviderFallback", true}},
       "brave",
       "",
       {},
       "connection_provider_unavailable: Brave returned HTTP 500"},
      {"every provider fails: all error lines",
       {{"brave", {false}}, {"tavily", {true, "t down"}}, {"nuvra-search", {true, "b down"}}},
       bj::object{{"query", "rust"}},
       "brave",
       "",
       {},
       "web.search providers failed: connection_provider_auth_failed: Label brave is not "
       "configured | Label tavily: t down | Label nuvra-search: b down"},
  };
  // In the first case brave is empty, tavily has three hits from 2001, outside the one-day window,
  // and the last two providers fail. Tavily is still selected, because unverified hits beat no
  // hits once the whole route has been walked.
  for (const Case& c : cases) {
    providers_.scripts = c.scripts;
    auto out = run(c.input, c.invoking);
    if (c.selected.empty()) {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(out) << c.what << ": " << out.error().text();
    EXPECT_EQ(out->selected_provider_id, c.selected) << c.what;
    EXPECT_EQ(out->selected_provider_label, "Label " + c.selected) << c.what;
    // The same empty answer has two names: "empty" while the walk may go on to another provider,
    // "succeeded" when fallback is off and zero hits are accepted as the result.
    EXPECT_EQ(attempt_statuses(*out), c.statuses) << c.what;
  }
}

TEST_F(SearchCapabilityTest, AttemptRecordsCarryTheirRouteMembers) {
  // One provider for each kind of attempt: skipped, failed and succeeded. The map's order has no
  // effect; the walk goes brave, tavily, nuvra-managed.
  providers_.scripts = {{"brave", {false}},
                        {"tavily", {true, "down"}},
                        {"nuvra-search", {}},
                        {"nuvra-managed", {true, {}, 2}}};
  auto out = run(bj::object{{"query", "rust"}}, "brave");
  ASSERT_TRUE(out) << out.error().text();
  // Three, not four: the walk stops at nuvra-managed, which has hits, so the empty nuvra-search
  // after it leaves no record.
  ASSERT_EQ(out->provider_attempts.size(), 3u);
  // Whole objects are compared, so a missing or an extra member fails the test, while member order
  // does not matter. A skipped attempt has "reason" and no "error", and as the preferred provider
  // it has a null fallbackReason.
  EXPECT_EQ(out->provider_attempts[0],
            bj::parse(R"({"configured":false,"fallbackReason":null,"providerId":"brave",)"
                      R"("providerRole":"web_breadth","reason":"not_configured",)"
                      R"("selectedReason":"planner_preferred","status":"skipped"})"));
  // A failed attempt carries the provider's bare error text, without the label that the combined
  // error message puts before it. Being a fallback, it also says why the walk went past the
  // preferred provider.
  EXPECT_EQ(out->provider_attempts[1],
            bj::parse(R"({"configured":true,"error":"down",)"
                      R"("fallbackReason":"preferred_provider_unavailable_or_empty",)"
                      R"("providerId":"tavily","providerRole":"agent_research",)"
                      R"("selectedReason":"fallback_candidate","status":"failed"})"));
  EXPECT_EQ(out->provider_attempts[2].at("hitCount"), 2);
  EXPECT_EQ(out->provider_attempts[2].at("providerRole"), "unknown");
  EXPECT_EQ(out->provider_response.detail, (bj::object{{"engine", "nuvra-managed"}}));
  EXPECT_TRUE(out->provider_fallback_enabled);
  // Durations differ from run to run, so only their presence and numeric type are checked; at()
  // throws if a key is missing.
  for (const char* key : {"providerMs", "researchVariantsMs", "normalizationAndExtractionMs",
                          "groundingAndDossierMs", "totalMs"}) {
    EXPECT_TRUE(out->timings.at(key).is_number()) << key;
  }
}

// An unconfigured provider with fallback off is an error for a plain search, as the fallback table
// shows. With a time range the call succeeds instead and explains itself through the grounding
// gate.
TEST_F(SearchCapabilityTest, FreshSearchWithoutUsableProviderIsNotStarted) {
  providers_.scripts = {{"brave", {false}}};
  auto out =
      run(bj::object{{"query", "rust"}, {"timeRange", "day"}, {"disableProviderFallback", true}},
          "brave");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->grounding_gate.reason_code, "fresh_source_unavailable");
  EXPECT_FALSE(out->provider_fallback_enabled);
  std::lock_guard lock(providers_.mutex);
  // Shows that the search was blocked before any request, not after an empty answer.
  EXPECT_TRUE(providers_.calls.empty());
}

TEST_F(SearchCapabilityTest, ResearchVariantsRunOnTheSelectedProvider) {
  providers_.scripts = {{"tavily", {true, {}, 2}}, {"nuvra-search", {}}};
  // "compare" puts the plan in research mode without deep research settings, so the variants are
  // the query itself, then the query with " analysis" and with " comparison".
  const bj::value research = bj::object{{"query", "compare rust and go"}, {"limit", 1}};
  auto out = run(research);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_GE(out->plan.query_variants.size(), 2u);
  // Variant 0 is the main query and is not run again, and at most three of the others are. With
  // this query the plan has three variants, so two are run.
  const std::size_t variants = std::min<std::size_t>(out->plan.query_variants.size() - 1, 3);
  const bj::array& attempts = out->research_record.at("variantAttempts").as_array();
  ASSERT_EQ(attempts.size(), variants);
  for (std::size_t i = 0; i < variants; ++i) {
    // Attempt i belongs to variant i + 1, because the main query has no entry in
    // `variantAttempts`.
    EXPECT_EQ(attempts[i].at("query"), bj::value(out->plan.query_variants[i + 1]));
    EXPECT_EQ(attempts[i].at("status"), "succeeded");
    EXPECT_EQ(attempts[i].at("hitCount"), 2);
  }
  EXPECT_EQ(out->research_record.at("status"), "ready");
  // Two hits for the main query and two for each variant, six in all here; the limit of 1 in the
  // input does not cut the merged list.
  EXPECT_EQ(out->hits.size(), 2 + 2 * variants);
  {
    std::lock_guard lock(providers_.mutex);
    ASSERT_EQ(providers_.calls.size(), 1 + variants);
    for (const auto& [id, request] : providers_.calls) {
      EXPECT_EQ(id, "tavily");
      // The main request keeps its own limit; variants are clamped to 3..8.
      EXPECT_EQ(request.max_results, request.query == out->request.query ? 1u : 3u);
    }
  }

  // A quick search never runs variants.
  providers_.calls.clear();
  // Brave is not registered and tavily has hits, so the single call is the main query itself.
  out = run(bj::object{{"query", "rust"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->research_record.at("status"), "not_required");
  EXPECT_EQ(providers_.calls.size(), 1u);
}

// A provider that answers the main query and the variants `answers` accepts, failing the rest.
class VariantProvider : public WebSearchProviderRegistry {
 public:
  std::string main;
  // Read through `this` at search time, so a test can swap it between runs without touching the
  // installed registry.
  std::function<bool(std::string_view)> answers;
  std::vector<WebSearchProviderEntry> providers() const override {
    WebSearchProviderEntry e;
    e.id = "tavily";
    e.label = "Tavily";
    e.search = [this](const bj::value&, const SearchRequest& r) -> Result<SearchProviderResponse> {
      // The main query must always be answered: if it failed, the run would end in a provider
      // error and there would be no research record to look at.
      if (r.query != main && !answers(r.query)) return fail("variant down");
      SearchProviderResponse out;
      out.hits.push_back({r.query,
                          "http://127.0.0.1:9/" + std::to_string(r.query.size()),
                          r.query + " snippet text",
                          {},
                          {},
                          {},
                          bj::value()});
      return out;
    };
    return {e};
  }
};

TEST_F(SearchCapabilityTest, FailedResearchVariantsDegradeTheRecord) {
  VariantProvider provider;
  provider.main = "compare rust and go";
  // Replaces the fixture's registry until the end of the test, and must be declared after
  // `provider` so that it is undone first.
  platform::ScopedOverride<WebSearchProviderRegistry> only{provider};
  // With fallback off and tavily invoking, the route is this one provider, so degraded variants
  // cannot be hidden by another provider's answer.
  const bj::value input = bj::object{{"query", provider.main}, {"disableProviderFallback", true}};
  provider.answers = [](std::string_view) { return true; };
  auto all = run(input, "tavily");
  ASSERT_TRUE(all) << all.error().text();
  // Refers into `all`, and the lambda in the case table captures it by reference, so `all` must
  // stay alive and unchanged until the loop ends.
  const std::vector<std::string>& variants = all->plan.query_variants;
  // A partial result needs one variant that answers and one that fails, besides the main query at
  // index 0.
  ASSERT_GE(variants.size(), 3u) << "the case needs two variants";
  EXPECT_EQ(all->research_record.at("status"), "ready");

  struct Case {
    std::string what;
    std::function<bool(std::string_view)> answers;
    std::string status;
  } cases[] = {
      {"all fail", [](std::string_view) { return false; }, "degraded"},
      {"the first answers", [&](std::string_view q) { return q == variants[1]; }, "partial"},
  };
  for (const Case& c : cases) {
    provider.answers = c.answers;
    auto out = run(input, "tavily");
    ASSERT_TRUE(out) << c.what << ": " << out.error().text();
    EXPECT_EQ(out->research_record.at("status"), bj::value(c.status)) << c.what;
    // Failed variants give their reasons in variant order, after nothing else.
    const bj::array& reasons = out->research_record.at("degradedReasons").as_array();
    ASSERT_FALSE(reasons.empty()) << c.what;
    // If all fail, the first failure is variants[1]. In the partial case that one answers, so the
    // first failure is variants[2], "compare rust and go comparison".
    const std::size_t first_failed = c.status == "partial" ? 2 : 1;
    EXPECT_EQ(reasons[0], bj::value(variants[first_failed] + ": variant down")) << c.what;
    // Attempts start at the second variant, so their index is one lower: variants[2] is attempt 1.
    const bj::value& attempt = out->research_record.at("variantAttempts").at(first_failed - 1);
    EXPECT_EQ(attempt.at("status"), "failed") << c.what;
    EXPECT_EQ(attempt.at("error"), "variant down") << c.what;
  }
}

TEST_F(SearchCapabilityTest, PagesReadAndQualityFlags) {
  allow_loopback_pages_for_testing(false);
  const std::string fresh = today();
  struct Case {
    std::string what;
    bj::value input;
    std::map<std::string, Script> scripts;
    // Results expected to carry a read, whether or not it worked. Refused pages count, which lets
    // the test measure the read limit without a web server.
    std::size_t pages;
    // Expected on every score of the run: set for a fresh search served by the built-in provider,
    // clear for the same search on brave and for searches without a time range.
    bool time_range_flag;
  } cases[] = {
      {"quick search reads nothing",
       bj::object{{"query", "rust"}},
       {{"nuvra-search", {true, {}, 5}}},
       0,
       false},
      {"fresh search on the built-in provider reads three and is flagged",
       bj::object{{"query", "rust"}, {"timeRange", "day"}},
       {{"nuvra-search", {true, {}, 6, fresh}}},
       3,
       true},
      {"fresh search on brave is not flagged",
       bj::object{{"query", "rust"}, {"timeRange", "day"}},
       {{"brave", {true, {}, 6, fresh}}, {"nuvra-search", {}}},
       3,
       false},
      {"deep research reads maxReadResults clamped to 12",
       bj::object{{"query", "deep research rust"}, {"maxReadResults", 20}, {"limit", 25}},
       {{"nuvra-search", {true, {}, 25}}},
       12,
       false},
      {"never more pages than results",
       bj::object{{"query", "rust"}, {"timeRange", "day"}},
       {{"nuvra-search", {true, {}, 2, fresh}}},
       2,
       true},
  };
  for (const Case& c : cases) {
    providers_.scripts = c.scripts;
    auto out = run(c.input);
    ASSERT_TRUE(out) << c.what << ": " << out.error().text();
    // `extracted` is filled even when the read was refused, so counting it gives the number of
    // pages chosen for reading.
    const std::size_t read = std::ranges::count_if(
        out->results, [](const NormalizedSearchResult& r) { return r.extracted.has_value(); });
    EXPECT_EQ(read, c.pages) << c.what;
    ASSERT_EQ(out->quality_scores.size(), out->results.size()) << c.what;
    for (const SourceQualityScore& s : out->quality_scores) {
      const bool flagged = std::ranges::find(s.quality_flags, "fallback_time_range_unsupported") !=
                           s.quality_flags.end();
      EXPECT_EQ(flagged, c.time_range_flag) << c.what;
    }
    // Loopback pages are refused without a request.
    for (const NormalizedSearchResult& r : out->results) {
      if (r.extracted) {
        EXPECT_EQ(r.extracted->error, "non-public address") << c.what;
      }
    }
    // Domain records exist exactly when there are results to derive them from.
    EXPECT_EQ(out->domain_quality.empty(), out->results.empty()) << c.what;
    for (const DomainQualityRecord& d : out->domain_quality) {
      // The run gets an empty provider context and no corpus records, so this is the scope used
      // when the caller names none.
      EXPECT_EQ(d.scope_kind, "organization");
      EXPECT_EQ(d.scope_id, "default");
    }
  }
}

TEST(ProviderTasks, UnregisteredProviderAndUnavailableClient) {
  class Empty : public WebSearchProviderRegistry {
   public:
    std::vector<WebSearchProviderEntry> providers() const override { return {}; }
  } empty;
  platform::ScopedOverride<WebSearchProviderRegistry> installed{empty};
  // An unregistered provider does not throw or lose the task: the error sits in `outcome`, while
  // text, provider id and position come back unchanged, so the caller can still place the failure
  // among its variants.
  ProviderTaskOutcome o = run_search_provider_task("brave", "variant", 2, {}, bj::object());
  EXPECT_EQ(o.text, "variant");
  EXPECT_EQ(o.provider_id, "brave");
  EXPECT_EQ(o.position, 2u);
  ASSERT_FALSE(o.outcome);
  EXPECT_EQ(o.outcome.error().text(),
            "connection_provider_unavailable: provider brave is not registered");

  std::vector<NormalizedSearchResult> results(2);
  // Without a client each result still gets a page entry, paired with its index, so two results
  // give indexes 0 and 1, both failed with the same reason.
  auto pages = pages_for_unavailable_client(results, "no curl");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].first, 1u);
  EXPECT_EQ(pages[1].second.status, "failed");
  EXPECT_EQ(pages[1].second.error, "extract client unavailable: no curl");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
