// Source kinds by host and URL, domain quality from stored rows, primary evidence, which kind
// of source meets a required one, and the projections of the result list.
#include "domain/nuvra_search/source_signals.h"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::domain::nuvra_search {
namespace {

// Several rows exist to hold the order of the rules. "docs.reuters.com" is docs although its
// parent is listed as media, and "zh.wikipedia.org" shows that subdomains inherit an entry.
// "notgov.uk" ends with "gov.uk" but has no dot before it, so it gets no kind.
TEST(SourceSignals, KindsByHostAndUrl) {
  struct Case {
    const char* host;
    const char* url;
    const char* kind;  // "" for none
    double prior;
  } cases[] = {
      {"www.www.data.gov", "https://data.gov/x", "official", 0.35},
      {"docs.reuters.com", "https://docs.reuters.com/a", "docs", 0.25},
      {"reuters.com", "https://reuters.com/a", "media", 0.2},
      {"mit.edu.cn", "", "research", 0.35},
      {"edu.cn", "", "", 0},  // no label before the suffix
      {"zh.wikipedia.org", "", "aggregator", 0},
      {"x.com", "", "forum", 0},
      {"GitHub.com", "", "docs", 0.25},
      {"example.org", "https://example.org/docs/start", "docs", 0.25},
      {"www.gov.uk", "", "official", 0.35},
      {"notgov.uk", "", "", 0},
      {"arxiv.org", "", "research", 0.35},
      {"toolify.ai", "", "aggregator", 0},
      {"localnews.example", "", "media", 0.2},
      {"old.reddit.com", "", "forum", 0},
      {"someone.substack.com", "", "blog", 0},
      {"shop.example", "", "", 0},
  };
  for (const Case& c : cases) {
    auto k = source_kind_by_domain(c.host, c.url);
    // An empty expected kind means no result at all, which differs from a kind whose prior is 0,
    // such as "forum".
    if (!*c.kind) {
      EXPECT_FALSE(k) << c.host << " -> " << (k ? k->first : "");
      continue;
    }
    // Must stop the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(k) << c.host;
    EXPECT_EQ(k->first, c.kind) << c.host;
    EXPECT_DOUBLE_EQ(k->second, c.prior) << c.host;
  }
  EXPECT_TRUE(is_aggregator_domain("WWW.Bing.com"));
  EXPECT_FALSE(is_aggregator_domain("notbing.com"));
}

TEST(SourceSignals, DomainQualityFromRows) {
  // Works out as 0.65 for authority, 3 / 4 * 0.2 = 0.15 for fetches, 0 for dates without counts
  // and 0.1 for the user's trust: 0.9.
  DomainQualityRecord trusted{.domain = "a.com",
                              .authority_score = 1,
                              .fetch_success_count = 3,
                              .fetch_failure_count = 1,
                              .user_trusted_count = 1};
  // Without any counts authority alone is left: 0.2 * 0.65 = 0.13. It stands before the better
  // row, so the check also shows that the best row is taken, not the first.
  DomainQualityRecord weaker{.domain = "a.com", .authority_score = 0.2};
  DomainQualityRecord other{.domain = "b.com", .authority_score = 1};
  std::vector<DomainQualityRecord> rows{weaker, trusted, other};
  EXPECT_DOUBLE_EQ(domain_quality_score(rows, "a.com", 0.1), 0.9);
  // No row carries this domain, so the base comes back unchanged.
  EXPECT_DOUBLE_EQ(domain_quality_score(rows, "c.com", 0.4), 0.4);
  // 5 * 0.65 = 3.25 is cut to 1.
  DomainQualityRecord over{.domain = "d.com", .authority_score = 5};
  EXPECT_DOUBLE_EQ(domain_quality_score(std::vector{over}, "d.com", 0), 1.0);
  EXPECT_DOUBLE_EQ(domain_quality_score(rows, "A.com", 0), 0);  // exact names only
}

// Each row is judged twice, leniently and strictly. The two answers differ only where
// "date_missing" is the sole flag; "low_content" beside it fails both.
TEST(SourceSignals, ResearchGradeByKindThenFlags) {
  const struct {
    const char* kind;
    std::vector<std::string> flags;
    bool lenient;
    bool strict;
  } cases[] = {
      {"docs", {}, true, true},
      {"media", {"syndicated"}, true, true},
      {"official", {}, true, true},
      {"research", {}, true, true},
      {"docs", {"date_missing"}, true, false},
      {"research", {"aggregator"}, false, false},
      {"official", {"date_missing", "low_content"}, false, false},
      {"media", {"fetch_failed"}, false, false},
      {"blog", {}, false, false},
      {"aggregator", {}, false, false},
      {"Docs", {}, false, false},
  };
  for (const auto& c : cases) {
    const SourceQualityScore s{.source_type = c.kind, .quality_flags = c.flags};
    EXPECT_EQ(is_research_grade_source(s, false), c.lenient) << c.kind;
    EXPECT_EQ(is_research_grade_source(s, true), c.strict) << c.kind;
  }
}

TEST(SourceSignals, PrimaryEvidence) {
  // The match sits exactly on the limit and the kind is acceptable, so the missing date alone
  // decides between the two calls below.
  SourceQualityScore s{
      .source_type = "media", .query_match_score = 0.18, .quality_flags = {"date_missing"}};
  EXPECT_TRUE(is_primary_evidence_candidate(s, false));
  EXPECT_FALSE(is_primary_evidence_candidate(s, true));
  // From here each step breaks one condition at a time: a failed fetch, a match just under the
  // limit, then a kind that is not research grade.
  s.quality_flags = {"fetch_failed"};
  EXPECT_FALSE(is_primary_evidence_candidate(s, false));
  s.quality_flags = {};
  s.query_match_score = 0.17;
  EXPECT_FALSE(is_primary_evidence_candidate(s, false));
  s.query_match_score = 0.5;
  s.source_type = "blog";
  EXPECT_FALSE(is_primary_evidence_candidate(s, false));

  // The list already holds "a", so the first push changes nothing, while "A" counts as another
  // text.
  std::vector<std::string> list{"a"};
  push_unique_text(list, "a");
  push_unique_text(list, "A");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "A"}));
}

// Only an official source stands in for a required research source; the verifier's own
// coverage test goes the other way.
TEST(SourceSignals, OfferedKindMeetsRequiredKind) {
  // Kinds are compared with case, and two empty kinds count as equal. "media" for "official" shows
  // that a news source does not stand in for an official one.
  const struct {
    const char* offered;
    const char* required;
    bool met;
  } cases[] = {
      {"official", "official", true}, {"official", "research", true},
      {"research", "official", false}, {"docs", "docs", true},
      {"media", "official", false},   {"Official", "official", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_kind_satisfies(c.offered, c.required), c.met)
        << c.offered << " for " << c.required;
  }
}

TEST(SourceSignals, ResultProjections) {
  // The first result has a blank reference and the third repeats the first one's source name, so
  // skipping and repeats are both covered.
  std::vector<NormalizedSearchResult> results(3);
  results[0].evidence_ref = " \t";
  results[0].source_name = "a.example";
  results[1].evidence_ref = "search_result:brave:2";
  results[1].source_name = "b.example";
  results[2].evidence_ref = "search_result:brave:3";
  results[2].source_name = "a.example";
  EXPECT_EQ(first_evidence_ref(results), "search_result:brave:2");
  // A span of only the blank result gives nothing, the same answer as an empty list.
  EXPECT_EQ(first_evidence_ref(std::span(results).first(1)), std::nullopt);
  EXPECT_EQ(first_evidence_ref({}), std::nullopt);
  // Blank references play no part here: the first result still gets its entry, and the output
  // stays aligned with the input by position.
  EXPECT_EQ(source_graph_refs(results),
            (std::vector<std::string>{"source_graph:a.example", "source_graph:b.example",
                                      "source_graph:a.example"}));
  EXPECT_TRUE(source_graph_refs({}).empty());
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
