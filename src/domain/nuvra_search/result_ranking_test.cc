// Ranking of raw hits: what is folded, dropped, cleaned, how the order and the site spread come
// out, and how read pages fill a result.
#include "domain/nuvra_search/result_ranking.h"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/nuvra_search/source_signals.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_search {
namespace {

using Tokens = std::set<std::string>;

// The default snippet holds the word "agent", the query of most tests here, so a hit whose title
// or address is under test isn't lost for lack of relevance.
SearchHit raw_hit(std::string title, std::string url, std::string snippet = "agent runtime notes") {
  SearchHit h;
  h.title = std::move(title);
  h.url = std::move(url);
  h.snippet = std::move(snippet);
  return h;
}

// `mode` fills only the text field `search_mode`; the enum `mode` that the search run consults
// keeps its default. Tests that compare "quick" with "research" therefore show that ranking goes
// by the text. Recency is fixed at 7 days, which the read-pages test counts on.
SearchPlan ranking_plan(std::string mode, bool fresh = false) {
  SearchPlan p;
  p.language = "en";
  p.search_mode = std::move(mode);
  p.freshness_required = fresh;
  p.recency_days = 7;
  return p;
}

// The default of 8 exceeds the number of hits in each test, so the list is cut only where a test
// passes its own maximum.
SearchRequest ranking_request(std::string query, std::uint32_t max = 8) {
  SearchRequest r;
  r.query = std::move(query);
  r.max_results = max;
  return r;
}

std::vector<std::string> titles_of(const std::vector<NormalizedSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.title);
  return out;
}

// Four CJK characters give three overlapping pairs, and a lone one gives nothing because it has no
// neighbour. The step from ASCII to CJK ends a word, so "GPT5模型" splits without a space. Hyphen
// and apostrophe split too, and the "s" left over from "Rust-lang's" is too short to count.
TEST(ResultRanking, QueryTokens) {
  struct Case {
    const char* text;
    Tokens tokens;
  } cases[] = {
      {"AI news 2026", {"ai", "news", "2026"}},
      {"a b c 7", {}},
      {"人工智能", {"人工", "工智", "智能"}},
      {"GPT5模型 x", {"gpt5", "模型"}},
      {"中", {}},
      {"Rust-lang's", {"rust", "lang"}},
  };
  for (const Case& c : cases) EXPECT_EQ(query_token_set(c.text), c.tokens) << c.text;
}

TEST(ResultRanking, ShortTokensMatchWholeWordsAndLongQueriesNeedTwoWords) {
  // "ai" also occurs inside "said", yet the second line expects 0: a short token has to stand as a
  // word of its own. "agent" is long enough to be found inside "Agents", and with "zz" missing
  // that makes 1 of 2, or 0.5.
  EXPECT_EQ(query_match_ratio({"ai"}, "The AI model").first, 1.0);
  EXPECT_EQ(query_match_ratio({"ai"}, "he said so").first, 0.0);
  EXPECT_EQ(query_match_ratio({"agent", "zz"}, "Agents everywhere").first, 0.5);
  // With no tokens there is nothing to divide by; the ratio is defined as 0.
  EXPECT_EQ(query_match_ratio({}, "anything").first, 0.0);

  // A query of two tokens passes even with no word in common, as the CJK query below does. The
  // five-token query is held to more: one word, "rust", is too little, while "Runtime of Rust"
  // passes, with "runtimes" met by its singular.
  EXPECT_TRUE(is_relevant_to_query("rust async", "nothing in common"));
  EXPECT_TRUE(is_relevant_to_query("fast rust async runtimes compared", "Runtime of Rust"));
  EXPECT_FALSE(is_relevant_to_query("fast rust async runtimes compared", "rust only here"));
  EXPECT_TRUE(is_relevant_to_query("最新 模型", "unrelated"));
}

TEST(ResultRanking, RepeatedAddressesAndTitlesAreFoldedIntoTheFirstResult) {
  // The first two hits share an address once the tracking parameter and the fragment are gone, and
  // the fourth repeats the first title under another address. The third has a blank address and
  // yields no result.
  const std::vector<SearchHit> hits = {
      raw_hit("Agent runtime", "https://example.com/a?utm_source=x#top"),
      raw_hit("Agent runtime again", "https://example.com/a"),
      raw_hit("", "   "),
      raw_hit("Agent runtime", "https://example.com/b"),
      raw_hit("Other agent", "https://other.org/c"),
  };
  auto results = normalize_search_hits(ranking_request("agent"), ranking_plan("quick"), "brave", hits, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].url, "https://example.com/a");
  // The count is the size of the whole group, the kept hit included: hits one, two and four make
  // 3. A result without repeats reports 0, not 1.
  EXPECT_EQ(results[0].ranking_signals.duplicate_count, 3u);
  EXPECT_EQ(results[1].ranking_signals.duplicate_count, 0u);
  // Id and evidence reference both end in the one-based rank, so all three have to be assigned
  // together. With no page read yet, the organization is simply the source name.
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].rank, i + 1);
    EXPECT_EQ(results[i].id, "result-" + std::to_string(i + 1));
    EXPECT_EQ(results[i].evidence_ref, "search_result:brave:" + std::to_string(i + 1));
    EXPECT_EQ(results[i].provider, "brave");
    EXPECT_EQ(results[i].language, "en");
    EXPECT_EQ(results[i].organization, results[i].source_name);
  }
}

// Segments are taken off from the end, one after another: "News" goes as a section, then "Example"
// as the site. "Example Corp" matches `examplecorp.com` once its space is ignored. A site name in
// the leading segment stays, and "agent news" stays whole because no separator sets "news" apart.
TEST(ResultRanking, TrailingTitleSegmentsNamingTheSiteOrASectionGo) {
  struct Case {
    const char* title;
    const char* url;
    const char* want;
  } cases[] = {
      {"Agent launch - Example - News", "https://www.example.com/x", "Agent launch"},
      {"Example agent launch | Blog", "https://example.com/x", "Example agent launch"},
      {"Agent launch – Example Corp", "https://examplecorp.com/x", "Agent launch"},
      {"Agent launch - Keeps this", "https://example.com/x", "Agent launch - Keeps this"},
      {"Example - agent", "https://example.com/x", "Example - agent"},
      {"agent news", "https://example.com/x", "agent news"},
      {"  agent   launch  ", "https://example.com/x", "agent launch"},
  };
  for (const Case& c : cases) {
    auto results = normalize_search_hits(ranking_request("agent"), ranking_plan("quick"), "p",
                                         std::vector<SearchHit>{raw_hit(c.title, c.url)}, {});
    // The fatal form is needed because the next line indexes the first result; it also ends the
    // test, so later cases don't run after a failure here.
    ASSERT_EQ(results.size(), 1u) << c.title;
    EXPECT_EQ(results[0].title, c.want) << c.title;
  }
}

TEST(ResultRanking, SnippetAddressesFiltersFrontPagesAndRelevance) {
  // Runs a single hit through the whole normalisation, so an empty list means that this very hit
  // was dropped.
  auto one = [](SearchRequest request, SearchPlan plan, SearchHit h) {
    return normalize_search_hits(request, plan, "p", std::vector<SearchHit>{std::move(h)}, {});
  };
  // The address goes together with its query string, and the double spaces left around it and
  // further on shrink to one.
  auto r = one(ranking_request("agent"), ranking_plan("quick"),
               raw_hit("Agent", "https://example.com/x", "see https://a.b/c?d=1  for agent  notes"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].snippet, "see for agent notes");

  // The pattern is compared without regard to case, and its "*." form covers the subdomain
  // `news.example.com`.
  SearchRequest excluded = ranking_request("agent");
  excluded.exclude_domains = {"*.Example.com"};
  EXPECT_TRUE(one(excluded, ranking_plan("quick"), raw_hit("Agent", "https://news.example.com/x")).empty());
  // Once an include list is given, a site outside it is dropped. A bare domain also admits its
  // subdomains, as `docs.other.org` shows.
  SearchRequest included = ranking_request("agent");
  included.include_domains = {"other.org"};
  EXPECT_TRUE(one(included, ranking_plan("quick"), raw_hit("Agent", "https://example.com/x")).empty());
  EXPECT_EQ(one(included, ranking_plan("quick"), raw_hit("Agent", "https://docs.other.org/x")).size(), 1u);

  // A site's front page is no dated article.
  EXPECT_TRUE(one(ranking_request("agent"), ranking_plan("fresh_news", true),
                  raw_hit("Agent", "https://example.com//"))
                  .empty());
  // The same kind of address stays under a plan that doesn't ask for fresh news. The doubled slash
  // above makes sure that an empty path is recognised even when written oddly.
  EXPECT_EQ(one(ranking_request("agent"), ranking_plan("quick"), raw_hit("Agent", "https://example.com/")).size(),
            1u);

  EXPECT_TRUE(one(ranking_request("agent"), ranking_plan("quick"),
                  raw_hit("Unrelated", "https://example.com/x", "nothing here"))
                  .empty());
  // Single letters give no tokens: nothing is dropped and every match is 0.
  auto kept = one(ranking_request("a b"), ranking_plan("quick"),
                  raw_hit("Unrelated", "https://example.com/x", "nothing"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ranking_signals.query_match, 0.0);
}

TEST(ResultRanking, ContentTypes) {
  // This hit carries both a date and a type, so the expected "news" proves that the date outranks
  // the provider's type. The `typed` hit, used under two plans, shows likewise that a news plan
  // outranks it.
  SearchHit dated = raw_hit("Agent", "https://example.com/x");
  dated.published_at = "2026-12-01";
  dated.metadata = boost::json::object{{"type", "video"}};
  SearchHit typed = raw_hit("Agent", "https://example.com/y");
  typed.metadata = boost::json::object{{"type", "video"}};
  // A number in place of the type text must be ignored and fall through to "web", not raise an
  // error.
  SearchHit odd = raw_hit("Agent", "https://example.com/z");
  odd.metadata = boost::json::object{{"type", 3}};
  struct Case {
    const char* what;
    SearchHit h;
    bool news_plan;
    const char* want;
  } cases[] = {
      {"pdf", raw_hit("Agent", "https://example.com/Paper.PDF"), false, "pdf"},
      {"dated", dated, false, "news"},
      {"typed", typed, false, "video"},
      {"news plan", typed, true, "news"},
      {"type not text", odd, false, "web"},
      {"plain", raw_hit("Agent", "https://example.com/w"), false, "web"},
  };
  for (const Case& c : cases) {
    // A new plan for each case keeps the news setting of one from reaching the next.
    SearchPlan plan = ranking_plan("quick");
    if (c.news_plan) plan.content_types = {"news"};
    auto r = normalize_search_hits(ranking_request("agent"), plan, "p", std::vector<SearchHit>{c.h}, {});
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(r[0].content_type, c.want) << c.what;
  }
}

TEST(ResultRanking, ResearchSpreadsTheFirstPlacesOverSites) {
  // Three strong hits share one site and two weak ones stand alone, so sorting by score puts the
  // same site in the first three places.
  std::vector<SearchHit> hits;
  for (const char* path : {"a", "b", "c"}) {
    SearchHit h = raw_hit(std::string("Agent guide ") + path, std::string("https://one.com/") + path);
    h.score = 1.0;
    hits.push_back(h);
  }
  for (const char* site : {"two.com", "three.com"}) {
    SearchHit h = raw_hit(std::string("Agent ") + site, std::string("https://") + site + "/x");
    h.score = 0.2;
    hits.push_back(h);
  }
  // A quick search keeps the sorted order: one site may hold the first places.
  auto quick = normalize_search_hits(ranking_request("agent"), ranking_plan("quick"), "p", hits, {});
  // `three.com` comes before `two.com` although it was added later with the same score, so order
  // of arrival doesn't settle this place.
  EXPECT_EQ(titles_of(quick), (std::vector<std::string>{"Agent guide a", "Agent guide b",
                                                      "Agent guide c", "Agent three.com",
                                                      "Agent two.com"}));

  std::vector<SearchHit> known;
  for (const char* path : {"a", "b", "c"}) {
    SearchHit h = raw_hit(std::string("Agent guide ") + path, std::string("https://reuters.com/") + path);
    h.score = 1.0;
    known.push_back(h);
  }
  for (const char* site : {"bbc.com", "cnn.com"}) {
    SearchHit h = raw_hit(std::string("Agent ") + site, std::string("https://") + site + "/x");
    h.score = 0.2;
    known.push_back(h);
  }
  auto spread = normalize_search_hits(ranking_request("agent"), ranking_plan("research"), "p", known, {});
  // The first three places go to three different sites: guide a, then the two weak hits. Guides b
  // and c, though they score higher, follow in their sorted order.
  EXPECT_EQ(titles_of(spread),
            (std::vector<std::string>{"Agent guide a", "Agent bbc.com", "Agent cnn.com",
                                      "Agent guide b", "Agent guide c"}));
  // Numbering happens after the spread: the weak `bbc.com` hit carries 2, its final place.
  EXPECT_EQ(spread[0].id, "result-1");
  EXPECT_EQ(spread[1].evidence_ref, "search_result:p:2");

  // One result asked for: the spread still fills three places, then the list is cut.
  auto cut = normalize_search_hits(ranking_request("agent", 1), ranking_plan("research"), "p", known, {});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].title, "Agent guide a");
}

TEST(ResultRanking, AuthorityTakesTheLearntDomainScoreWhenHigher) {
  DomainQualityRecord row;
  row.domain = "example.com";
  row.authority_score = 0.9;
  std::vector<DomainQualityRecord> rows{row};
  auto r = normalize_search_hits(ranking_request("agent"), ranking_plan("quick"), "p",
                                 std::vector<SearchHit>{raw_hit("Agent", "https://example.com/x")},
                                 rows);
  ASSERT_EQ(r.size(), 1u);
  const double learnt = domain_quality_score(rows, "example.com", 0);
  // Guards the equality below, which would prove nothing if the learnt score and the authority
  // were both 0. The expected value comes from the scoring function itself, so the test doesn't
  // fix how a row's 0.9 is turned into a score.
  EXPECT_GT(learnt, 0.5);
  EXPECT_DOUBLE_EQ(r[0].ranking_signals.authority, learnt);
  auto prior = normalize_search_hits(ranking_request("agent"), ranking_plan("quick"), "p",
                                     std::vector<SearchHit>{raw_hit("Agent", "https://reuters.com/x")},
                                     {});
  // With no quality rows passed in, the 0.2 can only come from what is known of the site itself.
  EXPECT_DOUBLE_EQ(prior[0].ranking_signals.authority, 0.2);
  EXPECT_EQ(prior[0].source_type, "media");
}

TEST(ResultRanking, ReadPagesFillWhatTheResultLacks) {
  // The date is pinned to 10 December 2026, so a page of 8 December is two days old and within the
  // plan's 7 days. `installed` is declared after the clock and so is destroyed before it.
  ManualClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 10));
  ScopedClockForTesting installed(clock);
  // One hit lacks a snippet and the other has its own, which separates filling a gap from
  // overwriting.
  std::vector<SearchHit> hits = {raw_hit("Agent one", "https://example.com/1", ""),
                                 raw_hit("Agent two", "https://example.com/2", "agent kept")};
  SearchPlan plan = ranking_plan("fresh_news", true);
  auto results = normalize_search_hits(ranking_request("agent"), plan, "p", hits, {});
  ASSERT_EQ(results.size(), 2u);
  ExtractedPage first;
  first.status = "ready";
  first.published_at = "2026-12-08";
  first.description = "page description";
  first.preview = "page preview";
  first.author = "Ann";
  first.site_name = "Example Site";
  ExtractedPage second;
  second.status = "ready";
  second.description = "other description";
  // A site name of blanks only must count as missing, so the organization noted below has to
  // survive.
  second.site_name = "   ";
  const std::string before = results[1].organization.value_or("");
  // Position 9 lies far past the two results and must neither fail nor change them.
  std::vector<std::pair<std::size_t, ExtractedPage>> pages = {{0, first}, {1, second}, {9, first}};
  attach_extracted_pages(results, plan, pages);
  EXPECT_EQ(results[0].published_at, "2026-12-08");
  EXPECT_EQ(results[0].freshness, "fresh");
  EXPECT_EQ(results[0].ranking_signals.freshness, 1.0);
  EXPECT_EQ(results[0].snippet, "page description");
  EXPECT_EQ(results[0].author, "Ann");
  EXPECT_EQ(results[0].organization, "Example Site");
  // The preview wins over the description here. The second page has no preview, so its description
  // serves as evidence, though the result keeps its own snippet.
  EXPECT_EQ(results[0].evidence_preview, "page preview");
  ASSERT_TRUE(results[0].extracted);
  EXPECT_EQ(results[0].extracted->status, "ready");
  EXPECT_EQ(results[1].snippet, "agent kept");
  EXPECT_EQ(results[1].organization, before);
  EXPECT_EQ(results[1].evidence_preview, "other description");
  // The second page gives no date, so reading it can't settle the freshness.
  EXPECT_EQ(results[1].freshness, "unknown");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
