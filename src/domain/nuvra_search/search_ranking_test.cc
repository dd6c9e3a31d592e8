// Query tokens and matches, the relevance test, and the ranked results of a run's hits.
#include "domain/nuvra_search/search_ranking.h"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

namespace nuvra::domain::nuvra_search {
namespace {

using namespace std::chrono;

// A fixed clock handed to the calls that need the time, so that dates are judged alike on whatever
// day the tests run. Against it, 2025-03-06 is less than two days old and falls inside a seven-day
// window.
const Timestamp kRankingNow = sys_days(2025y / March / 7) + hours(10);

// Publication date, source and metadata stay unset, so a test that needs them fills them in
// afterwards. A missing score means the provider gave none, which is not the same as a score of 0.
SearchHit ranking_hit(std::string title, std::string url, std::string snippet = "",
              std::optional<double> score = std::nullopt) {
  SearchHit h;
  h.title = std::move(title);
  h.url = std::move(url);
  h.snippet = std::move(snippet);
  h.score = score;
  return h;
}

// The freshness flag and the window move together: seven days when freshness is asked for, no
// window otherwise. Only the search_mode text is set; the separate mode member is not touched.
SearchPlan ranking_plan(std::string mode, bool fresh = false) {
  SearchPlan p;
  p.language = "en";
  p.search_mode = std::move(mode);
  p.freshness_required = fresh;
  p.recency_days = fresh ? std::optional<std::uint32_t>(7) : std::nullopt;
  return p;
}

// The default of 8 is above the longest hit list used here, which has five, so the cut to
// max_results shows only where a test passes a smaller number.
SearchRequest ranking_request(std::string query, std::uint32_t max_results = 8) {
  SearchRequest r;
  r.query = std::move(query);
  r.max_results = max_results;
  return r;
}

// Keeps the order of the results, so comparing the returned list checks the ranking and not only
// which hits survived.
std::vector<std::string> ranked_urls(const std::vector<NormalizedSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.url);
  return out;
}

// Words come out in lower case and single characters are dropped. A run of ideographs gives its
// overlapping pairs, so the five characters of 大模型评测 make four tokens. A change of script also
// ends a token: GPT5发布会 gives gpt5 and two pairs. Ideographs standing alone, as in 中 x 文, give
// nothing, and c++ leaves only a single c, which goes too.
TEST(QueryTokens, WordsAndIdeographPairs) {
  struct Case {
    std::string text;
    std::set<std::string> tokens;
  } cases[] = {
      {"Rust async IO", {"rust", "async", "io"}},
      {"a b 7", {}},
      {"大模型评测", {"大模", "模型", "型评", "评测"}},
      {"GPT5发布会", {"gpt5", "发布", "布会"}},
      {"中 x 文", {}},
      {"c++ vs. go-lang", {"vs", "go", "lang"}},
  };
  for (const Case& c : cases) EXPECT_EQ(query_token_set(c.text), c.tokens) << c.text;
}

// Matching is by whole token: "ai" sits inside "said" and still scores 0.
TEST(QueryTokens, ShortTokensMatchWholeWordsOnly) {
  const std::set<std::string> ai = query_token_set("AI");
  EXPECT_EQ(query_match_ratio(ai, "New AI rules").first, 1.0);
  EXPECT_EQ(query_match_ratio(ai, "the minister said").first, 0.0);
  // The pair holds the share of query tokens found and their number: tokio is one of two, hence
  // 0.5 and 1.
  const std::set<std::string> two = query_token_set("rust tokio");
  EXPECT_EQ(query_match_ratio(two, "Tokio 1.40 released"), (std::pair<double, std::size_t>{0.5, 1}));
  // With no tokens there is nothing to divide by, so the ratio is defined as 0.
  EXPECT_EQ(query_match_ratio({}, "anything").first, 0.0);
}

// The two-word query passes with nothing shared, while the five-word ones need two words in
// common. "Frameworks for the web" shares two, "A frameworks list" only one. In the fourth case
// framework still matches frameworks, but comparison does not match compared, which leaves one.
// The ideograph query passes although none of its pairs occur in the text.
TEST(QueryRelevance, LongQueriesNeedTwoSharedWords) {
  struct Case {
    const char* query;
    const char* text;
    bool relevant;
  } cases[] = {
      {"rust tokio", "nothing alike", true},
      {"best rust web frameworks compared", "Frameworks for the web", true},
      {"best rust web frameworks compared", "A frameworks list", false},
      {"best rust web frameworks compared", "framework notes and a comparison", false},
      {"best rust webs framework compared", "web frameworks", true},  // plural s ignored
      {"人工智能 最新 进展 报告 全文", "unrelated", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_relevant_to_query(c.query, c.text), c.relevant) << c.query << " / " << c.text;
  }
}

// The first address loses its utm_source parameter and its #top fragment and so equals the second.
// The fourth hit has another path but repeats the first one's title on the same host. "Rust tips"
// differs in both title and host and stays.
TEST(NormalizeSearchHits, FoldsDuplicatesAndNumbersTheResults) {
  const std::vector<SearchHit> hits = {
      ranking_hit("Rust release notes", "https://example.com/rust?utm_source=feed#top", "rust notes", 0.9),
      ranking_hit("Rust release notes again", "https://example.com/rust", "rust"),
      ranking_hit("", "   ", "rust"),
      ranking_hit("Rust release notes", "https://example.com/other", "rust again"),
      ranking_hit("Rust tips", "https://tips.example.org/rust", "rust tips"),
  };
  const auto results =
      normalize_search_hits(ranking_request("rust"), ranking_plan("quick"), "bing", hits, {}, kRankingNow);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].url, "https://example.com/rust");
  // Numbers start at 1 and run over what is left after folding, so the fifth hit becomes result-2.
  EXPECT_EQ(results[0].id, "result-1");
  EXPECT_EQ(results[0].evidence_ref, "search_result:bing:1");
  EXPECT_EQ(results[0].rank, 1u);
  // The repeated address, the empty one and the repeated title of the same source.
  EXPECT_EQ(results[0].ranking_signals.duplicate_count, 3u);
  // The score of the hit that was kept; those folded into it carry none.
  EXPECT_EQ(results[0].ranking_signals.provider_score, 0.9);
  EXPECT_EQ(results[0].provider, "bing");
  // No page has been read and the hit names no source, so the host stands in.
  EXPECT_EQ(results[0].organization, "example.com");
  EXPECT_EQ(results[0].language, "en");
  EXPECT_EQ(results[1].id, "result-2");
  EXPECT_EQ(results[1].evidence_ref, "search_result:bing:2");
  EXPECT_EQ(results[1].ranking_signals.duplicate_count, 0u);
}

// Segments are cut from the end, one after another: "News" goes first, then "Example Daily",
// because it matches the host exampledaily.com. The same name at the start of a title stays, and
// so does one at the end when the host is other.org. Section words such as Blog and News go
// whatever the host, but only after a separator, so "Rust news" is untouched. Long dashes that
// remain become hyphens.
TEST(NormalizeSearchHits, TitlesLoseTrailingSiteAndSectionSegments) {
  struct Case {
    std::string title, url, out;
  } cases[] = {
      {"Rust 2.0 ships - Example Daily - News", "https://exampledaily.com/a", "Rust 2.0 ships"},
      {"Example Daily picks Rust | Example Daily", "https://exampledaily.com/b",
       "Example Daily picks Rust"},
      {"Rust – a guide — Blog", "https://someone.net/c", "Rust - a guide"},
      {"Rust - Example Daily", "https://other.org/d", "Rust - Example Daily"},
      {"Rust — News", "https://other.org/e", "Rust"},
      {"Rust news", "https://other.org/f", "Rust news"},
  };
  for (const Case& c : cases) {
    // Each title gets a call of its own, so that folding and ranking cannot mix the cases. The
    // snippet keeps the hit on the query.
    const std::vector<SearchHit> hits = {ranking_hit(c.title, c.url, "rust")};
    const auto results =
        normalize_search_hits(ranking_request("rust"), ranking_plan("quick"), "p", hits, {}, kRankingNow);
    ASSERT_EQ(results.size(), 1u) << c.title;
    EXPECT_EQ(results[0].title, c.out) << c.title;
  }
}

// The gardening hit shares neither word with the query and goes under both plans, although a
// two-word query is too short for the rule of two shared words.
TEST(NormalizeSearchHits, FiltersFrontPagesAndIrrelevantHits) {
  const std::vector<SearchHit> hits = {
      ranking_hit("Rust compiler news", "https://rustnews.example/", "rust compiler"),
      ranking_hit("Rust compiler 1.80", "https://rustnews.example/1-80", "rust compiler"),
      ranking_hit("Gardening", "https://garden.example/x", "roses"),
  };
  // The first address has an empty path, which the fresh_news plan drops as a front page.
  EXPECT_EQ(ranked_urls(normalize_search_hits(ranking_request("rust compiler"), ranking_plan("fresh_news", true),
                                          "p", hits, {}, kRankingNow)),
            std::vector<std::string>{"https://rustnews.example/1-80"});
  // The quick plan keeps the front page, so only the gardening hit is lost.
  EXPECT_EQ(normalize_search_hits(ranking_request("rust compiler"), ranking_plan("quick"), "p", hits, {},
                                  kRankingNow)
                .size(),
            2u);
  // A query of single letters drops nothing for relevance.
  EXPECT_EQ(normalize_search_hits(ranking_request("a b"), ranking_plan("quick"), "p", hits, {}, kRankingNow).size(),
            3u);
}

// A hit whose address cannot be read has no domain to compare: it survives an exclude list but
// fails an include list.
TEST(NormalizeSearchHits, IncludeAndExcludeDomains) {
  const std::vector<SearchHit> hits = {
      ranking_hit("Rust a", "https://docs.example.com/a", "rust"),
      ranking_hit("Rust b", "https://blocked.example.org/b", "rust"),
      ranking_hit("Rust c", "not an address", "rust"),
  };
  SearchRequest excluding = ranking_request("rust");
  // The star pattern covers blocked.example.org, which leaves the first and the third hit.
  excluding.exclude_domains = {"*.example.org"};
  EXPECT_EQ(normalize_search_hits(excluding, ranking_plan("quick"), "p", hits, {}, kRankingNow).size(), 2u);
  SearchRequest including = ranking_request("rust");
  // A plain domain takes in its subdomains, here docs.example.com.
  including.include_domains = {"example.com"};
  EXPECT_EQ(ranked_urls(normalize_search_hits(including, ranking_plan("quick"), "p", hits, {}, kRankingNow)),
            std::vector<std::string>{"https://docs.example.com/a"});
}

// A publication date outweighs the type in the metadata, so the first hit is news and not video. A
// type that is not a string is ignored and gives web. The ending .PDF counts in upper case too,
// and a date can be read out of the snippet.
TEST(NormalizeSearchHits, ContentTypeAndDates) {
  SearchHit dated = ranking_hit("Rust a", "https://a.example/a", "rust");
  dated.published_at = "2025-03-05";
  dated.metadata = boost::json::object{{"type", "video"}};
  SearchHit typed = ranking_hit("Rust b", "https://b.example/b", "rust");
  typed.metadata = boost::json::object{{"type", "video"}};
  SearchHit untyped = ranking_hit("Rust c", "https://c.example/c", "rust");
  untyped.metadata = boost::json::object{{"type", 3}};
  const SearchHit pdf = ranking_hit("Rust d", "https://d.example/D.PDF", "rust");
  const SearchHit from_text = ranking_hit("Rust e", "https://e.example/e", "Published 2025/3/1: rust");
  const std::vector<SearchHit> hits = {dated, typed, untyped, pdf, from_text};
  const auto results =
      normalize_search_hits(ranking_request("rust"), ranking_plan("quick"), "p", hits, {}, kRankingNow);
  ASSERT_EQ(results.size(), 5u);
  // Looked up by address, because the order of these five is not what is tested.
  std::map<std::string, std::pair<std::string, std::string>> by_url;
  for (const auto& r : results) by_url[r.url] = {r.content_type, r.freshness};
  EXPECT_EQ(by_url["https://a.example/a"], (std::pair<std::string, std::string>{"news", "dated"}));
  EXPECT_EQ(by_url["https://b.example/b"], (std::pair<std::string, std::string>{"video", "unknown"}));
  EXPECT_EQ(by_url["https://c.example/c"], (std::pair<std::string, std::string>{"web", "unknown"}));
  EXPECT_EQ(by_url["https://d.example/D.PDF"].first, "pdf");
  EXPECT_EQ(by_url["https://e.example/e"].second, "dated");
}

TEST(NormalizeSearchHits, ResearchSpreadsSitesOverTheFirstPlaces) {
  // github.com is a docs source with a higher prior than the news sites.
  const std::vector<SearchHit> hits = {
      ranking_hit("Rust one", "https://github.com/a/1", "rust", 1.0),
      ranking_hit("Rust two", "https://github.com/a/2", "rust", 0.9),
      ranking_hit("Rust three", "https://github.com/a/3", "rust", 0.8),
      ranking_hit("Rust four", "https://reuters.com/4", "rust", 0.2),
      ranking_hit("Rust five", "https://apnews.com/5", "rust", 0.1),
  };
  // Without the spread the hits keep the order of their scores, and one site holds the first three
  // places.
  const std::vector<std::string> ranked = {"https://github.com/a/1", "https://github.com/a/2",
                                           "https://github.com/a/3", "https://reuters.com/4",
                                           "https://apnews.com/5"};
  EXPECT_EQ(ranked_urls(normalize_search_hits(ranking_request("rust"), ranking_plan("quick"), "p", hits, {}, kRankingNow)),
            ranked);
  // Only the mode differs from the call above. Each site's best hit now comes first, and the
  // second and third hit of github.com follow after the other sites.
  const auto spread =
      normalize_search_hits(ranking_request("rust"), ranking_plan("research"), "p", hits, {}, kRankingNow);
  EXPECT_EQ(ranked_urls(spread),
            (std::vector<std::string>{"https://github.com/a/1", "https://reuters.com/4",
                                      "https://apnews.com/5", "https://github.com/a/2",
                                      "https://github.com/a/3"}));
  // Ids are given after the spread: the hit now called result-2 was in fourth place under the
  // quick plan.
  EXPECT_EQ(spread[1].id, "result-2");
  // The cut comes after the spread.
  EXPECT_EQ(ranked_urls(normalize_search_hits(ranking_request("rust", 2), ranking_plan("research"), "p", hits,
                                          {}, kRankingNow)),
            (std::vector<std::string>{"https://github.com/a/1", "https://reuters.com/4"}));
}

// Pages reach results by index. A page fills an empty snippet but does not replace one that is
// there.
TEST(AttachExtractedPages, FillsWhatTheResultLacks) {
  const std::vector<SearchHit> hits = {ranking_hit("Rust a", "https://a.example/a", ""),
                                       ranking_hit("Rust b", "https://b.example/b", "kept snippet")};
  auto results =
      normalize_search_hits(ranking_request("rust"), ranking_plan("fresh_news", true), "p", hits, {}, kRankingNow);
  // Has to stop the test on failure, since the lines below index both results.
  ASSERT_EQ(results.size(), 2u);
  ExtractedPage first;
  first.status = "ready";
  first.published_at = "2025-03-06";
  first.description = "page description";
  first.preview = "page preview";
  first.author = "Ann";
  first.site_name = "Site A";
  ExtractedPage second;
  second.status = "ready";
  second.description = "other description";
  // A site name of blanks counts as missing, so the host stays as organization.
  second.site_name = "   ";
  // The order of the two results is not assumed; the other one is then at 1 - a.
  const std::size_t a = results[0].url == "https://a.example/a" ? 0 : 1;
  // Index 9 lies beyond the two results and must be skipped without harm.
  const std::vector<std::pair<std::size_t, ExtractedPage>> pages = {
      {a, first}, {1 - a, second}, {9, first}};
  attach_extracted_pages(results, ranking_plan("fresh_news", true), pages, kRankingNow);
  const NormalizedSearchResult& ra = results[a];
  EXPECT_EQ(ra.published_at, "2025-03-06");
  // The page's date makes both the text and the numeric signal be worked out anew: one day old
  // within seven gives "fresh" and 1.0.
  EXPECT_EQ(ra.freshness, "fresh");
  EXPECT_EQ(ra.ranking_signals.freshness, 1.0);
  EXPECT_EQ(ra.snippet, "page description");
  EXPECT_EQ(ra.author, "Ann");
  EXPECT_EQ(ra.organization, "Site A");
  EXPECT_EQ(ra.evidence_preview, "page preview");
  ASSERT_TRUE(ra.extracted);
  const NormalizedSearchResult& rb = results[1 - a];
  EXPECT_EQ(rb.snippet, "kept snippet");
  EXPECT_EQ(rb.organization, "b.example");
  // This page has no preview, so its description is used, even though the snippet was left alone.
  EXPECT_EQ(rb.evidence_preview, "other description");
  EXPECT_EQ(rb.freshness, "unknown");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
