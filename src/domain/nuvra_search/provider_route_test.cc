// The provider route of a run, the canonical provider ids and the reason words of attempts.
#include "domain/nuvra_search/provider_route.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;
using Route = std::vector<std::string>;

// The request carries the query and an empty extra object and nothing else, so the wording of the
// query is what sets one plan apart from another in these tests.
SearchPlan plan_of(std::string_view query) {
  SearchRequest r;
  r.query = std::string(query);
  r.extra = bj::object();
  return plan_search(r);
}

// Every key provider but brave configured.
bj::value context_without_brave() {
  // Brave has no entry here, so where it appears in a route below, it comes from the invoker or
  // from the request and not from the fallback list.
  return bj::object{
      {"appConnections", {{"tavily", {{"apiKey", "t"}}}, {"nuvra-managed", {{"apiKey", "m"}}}}}};
}

TEST(ProviderRoute, CanonicalIds) {
  // Outer blanks, letter case and the "app:" prefix do not matter to the canonical id, and an
  // alias such as "brave-search" maps to its short id. An id outside the known set gives nullopt
  // rather than being passed through.
  EXPECT_EQ(canonical_search_provider_id(" App:Tavily "), "tavily");
  EXPECT_EQ(canonical_search_provider_id("bing"), std::nullopt);
  EXPECT_EQ(canonical_search_provider_id("Nuvra"), "nuvra-search");
  EXPECT_EQ(canonical_search_provider_id("brave-search"), "brave");
  // A blank "provider" does not end the lookup: the next key, "searchProvider", is read, and its
  // alias "managed" becomes "nuvra-managed".
  EXPECT_EQ(requested_search_provider(bj::object{{"provider", " "}, {"searchProvider", "managed"}}),
            "nuvra-managed");
  EXPECT_EQ(requested_search_provider(bj::object{{"runtime", {{"providerId", "brave"}}}}), "brave");
  EXPECT_EQ(requested_search_provider(bj::object{{"providerId", "bing"}}), std::nullopt);
  EXPECT_EQ(web_search_backends().size(), 4u);
  // This lookup takes the id as written, so "Brave" with a capital is not found; a caller has to
  // make the id canonical first.
  EXPECT_FALSE(find_web_search_provider("Brave"));
}

// With fallback on, the route starts with the requested provider, else the invoker, then adds the
// configured key providers, and "nuvra-search" comes last even when it is the invoker. With
// fallback off the route is one id. A named brave stays in front although it has no key, an
// unknown invoker is kept as written, and a request that is not canonical is ignored in favour of
// the invoker.
TEST(ProviderRoute, RoutesByInvokerRequestAndFallback) {
  const bj::value ctx = context_without_brave();
  const SearchPlan quick = plan_of("weather");
  struct Case {
    std::string invoking;
    std::optional<std::string> requested;
    bool fallback;
    Route route;
  } cases[] = {
      {"nuvra-search", std::nullopt, true, {"tavily", "nuvra-managed", "nuvra-search"}},
      {"nuvra-search", std::nullopt, false, {"nuvra-search"}},
      {"tavily", std::nullopt, false, {"tavily"}},
      {"brave", std::nullopt, true, {"brave", "tavily", "nuvra-managed", "nuvra-search"}},
      {"nuvra-search", "brave", false, {"brave"}},
      {"nuvra-search", "brave", true, {"brave", "tavily", "nuvra-managed", "nuvra-search"}},
      {"app:unknown", std::nullopt, false, {"app:unknown"}},
      {"nuvra-search", "not-canonical", false, {"nuvra-search"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_provider_route(ctx, c.invoking, quick, c.requested, c.fallback), c.route)
        << c.invoking << " " << c.requested.value_or("-") << " " << c.fallback;
  }
  EXPECT_TRUE(route_has_usable_provider(ctx, "nuvra-search", quick, std::nullopt, false));
  EXPECT_FALSE(route_has_usable_provider(ctx, "app:unknown", quick, std::nullopt, false));
  // The route is just brave here, and the empty context holds no key for it, so nothing in the
  // route can run. "nuvra-search" needs no key and is usable with the same empty context.
  EXPECT_FALSE(route_has_usable_provider(bj::object(), "nuvra-search", quick, "brave", false));
  EXPECT_FALSE(web_search_provider_usable(bj::object(), "tavily"));
  EXPECT_TRUE(web_search_provider_usable(bj::object(), "nuvra-search"));
}

// The key providers are usable exactly when their connector backend can search: a key, and no
// "enabled" switch set to the boolean false.
TEST(ProviderRoute, KeyProvidersAreUsableWhenTheirBackendIsAvailable) {
  // Just the boolean false switches a provider off: the string "no" and the number 0 leave it
  // usable. A key of blanks counts as no key. The brave rows also show that the key may sit in
  // other places, such as a top-level "token" or an "auth" object under "integrations".
  const struct {
    const char* id;
    const char* context;
    bool usable;
  } cases[] = {
      {"tavily", R"({"appConnections":{"tavily":{"apiKey":"t"}}})", true},
      {"tavily", R"({"appConnections":{"tavily":{"apiKey":"t","enabled":false}}})", false},
      {"tavily", R"({"appConnections":{"tavily":{"apiKey":"t","enabled":"no"}}})", true},
      {"tavily", R"({"appConnections":{"tavily":{"apiKey":"  "}}})", false},
      {"brave", R"({"appConnections":{"brave":{"apiKey":"b","enabled":false}}})", false},
      {"brave", R"({"appConnections":{"brave":{"apiKey":"b","enabled":0}}})", true},
      {"brave", R"({"brave":{"token":"b"}})", true},
      {"brave", R"({"integrations":{"brave":{"auth":{"apiKey":"b"},"enabled":false}}})", false},
      {"nuvra-managed", R"({"appConnections":{"nuvra-managed":{"apiKey":"m"}}})", true},
      {"nuvra-managed", R"({"appConnections":{"nuvra-managed":{"apiKey":" "}}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_search_provider_usable(bj::parse(c.context), c.id), c.usable)
        << c.id << " " << c.context;
  }
}

TEST(ProviderRoute, ReasonWords) {
  const SearchPlan research = plan_of("compare A and B");
  // The comparison query makes a research plan in which tavily is preferred, so it has no fallback
  // reason. Brave and the managed provider get the same candidate words although their roles
  // differ, and "nuvra-search" has words of its own.
  struct Case {
    const char* id;
    const char* role;
    const char* selected;
    std::optional<std::string> fallback;
  } cases[] = {
      {"tavily", "research_extract", "research_preferred", std::nullopt},
      {"brave", "web_breadth", "fallback_candidate", "preferred_provider_unavailable_or_empty"},
      {"nuvra-search", "basic_fallback", "fallback_basic_search",
       "no_key_or_provider_failed_basic_search"},
      {"nuvra-managed", "unknown", "fallback_candidate", "preferred_provider_unavailable_or_empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_provider_role(c.id, research), c.role) << c.id;
    EXPECT_EQ(provider_selected_reason(c.id, research), c.selected) << c.id;
    EXPECT_EQ(provider_fallback_reason(c.id, research), c.fallback) << c.id;
  }
  // A news query turns the preference round: brave becomes the freshness choice, and tavily keeps
  // a research role under another word. For a plain query such as "weather" brave is chosen by the
  // general planner reason.
  const SearchPlan news = plan_of("breaking news");
  EXPECT_EQ(search_provider_role("brave", news), "freshness_news");
  EXPECT_EQ(provider_selected_reason("brave", news), "freshness_preferred");
  EXPECT_EQ(search_provider_role("tavily", news), "agent_research");
  EXPECT_EQ(provider_selected_reason("brave", plan_of("weather")), "planner_preferred");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
