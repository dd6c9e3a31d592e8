// Evidence quality: flags in their order, the scores and their clamping, originality, and the
// "unknown" source type when the classifier knows none.
#include "commands/chat/search_evidence.h"

#include <limits>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::commands::chat {
namespace {

using Flags = std::vector<std::string>;

// An item that raises no flag even when freshness is required. Each case below changes only what
// it names, so the flags it expects come from that change.
NormalizedSearchResult dated_item() {
  NormalizedSearchResult item;
  item.evidence_ref = "ev-1";
  item.source_name = "Example";
  item.url = "https://example.com/a";
  // Forty characters is the shortest snippet that is not thin; the thin cases use 39.
  item.snippet = std::string(40, 's');
  item.freshness = "fresh";
  item.published_at = "2026-12-01";
  return item;
}

// Lower-cased texts come in; "news.agg" is an aggregator.
std::optional<std::string> test_classifier(std::string_view name, std::string_view url) {
  // The address is looked at before the name, so an official body published on the aggregator
  // counts as an aggregator.
  if (url.find("news.agg") != std::string_view::npos) return std::string("aggregator");
  if (name == "official body") return std::string("official");
  return std::nullopt;
}

// The flags are compared as whole lists, so a wrong order or an extra flag fails as surely as a
// missing one.
TEST(SearchEvidenceTest, FlagsInTheirOrder) {
  struct Case {
    const char* what;
    void (*change)(NormalizedSearchResult&);
    bool freshness_required;
    Flags flags;
  } cases[] = {
      {"clean", [](NormalizedSearchResult&) {}, true, {}},
      {"stale", [](NormalizedSearchResult& i) { i.freshness = "stale"; }, false, {"stale"}},
      {"undated, freshness wanted",
       [](NormalizedSearchResult& i) { i.published_at.reset(); },
       true,
       {"date_missing", "fresh_source_missing"}},
      {"undated",
       [](NormalizedSearchResult& i) { i.published_at.reset(); },
       false,
       {"date_missing"}},
      {"dated by its extraction",
       [](NormalizedSearchResult& i) {
         // The date found on the page stands in for the item's own, so neither date_missing nor
         // fresh_source_missing is raised.
         i.published_at.reset();
         i.extracted = ExtractedPage{.status = "ok", .published_at = "2026-11-30"};
       },
       true,
       {}},
      {"aggregator duplicate",
       [](NormalizedSearchResult& i) {
         // The classifier searches for lower-case text only, so this address matches only if it
         // was lower-cased before the call.
         i.url = "https://NEWS.AGG/x";
         i.ranking_signals.duplicate_count = 2;
       },
       false,
       {"duplicate", "syndicated", "aggregator"}},
      {"aggregator, freshness wanted",
       [](NormalizedSearchResult& i) { i.url = "https://news.agg/"; },
       true,
       {"aggregator", "fresh_source_secondary"}},
      {"fetch failed",
       [](NormalizedSearchResult& i) {
         // The 40-character snippet is enough content by itself, so the failed fetch is the only
         // flag.
         i.extracted = ExtractedPage{.status = "failed", .preview = std::string(200, 'p')};
       },
       false,
       {"fetch_failed"}},
      {"thin snippet, thin preview",
       [](NormalizedSearchResult& i) {
         // With its spaces the snippet has 41 characters and would pass; it is thin because the
         // outer spaces do not count. The preview is one short of the 120 it needs.
         i.snippet = " " + std::string(39, 's') + " ";
         i.extracted = ExtractedPage{.status = "ok", .preview = std::string(119, 'p')};
       },
       false,
       {"low_content"}},
      {"thin snippet, full preview",
       [](NormalizedSearchResult& i) {
         // One sufficient text is enough: a preview of exactly 120 characters makes up for the
         // 39-character snippet.
         i.snippet = std::string(39, 's');
         i.extracted = ExtractedPage{.status = "ok", .preview = std::string(120, 'p')};
       },
       false,
       {}},
      {"thin snippet, no extraction",
       [](NormalizedSearchResult& i) { i.snippet = "short"; },
       false,
       {"low_content"}},
  };
  for (const Case& c : cases) {
    // A new item for each case, so that changes do not add up.
    NormalizedSearchResult item = dated_item();
    c.change(item);
    EXPECT_EQ(assess_search_source(item, c.freshness_required, test_classifier).quality_flags,
              c.flags)
        << c.what;
  }
}

TEST(SearchEvidenceTest, ScoresAndSourceTypes) {
  NormalizedSearchResult item = dated_item();
  // In order: query match, freshness, authority, provider score and duplicate count. The first two
  // lie outside 0 to 1 on purpose: 1.7 must come back as 1.0 and -0.2 as 0.0.
  item.ranking_signals = {1.7, -0.2, 0.5, 0.9, 0};
  auto a = assess_search_source(item, false, test_classifier);
  EXPECT_EQ(a.evidence_ref, "ev-1");
  EXPECT_EQ(a.source_type, "unknown");
  // The score is not the raw signal: an authority of 0.5 already gives 1.0.
  EXPECT_DOUBLE_EQ(a.authority_score, 1.0);
  EXPECT_DOUBLE_EQ(a.freshness_score, 0.0);
  EXPECT_DOUBLE_EQ(a.query_match_score, 1.0);
  EXPECT_DOUBLE_EQ(a.originality_score, 1.0);

  item.ranking_signals.authority = 0.2;
  item.ranking_signals.duplicate_count = 1;
  // The mixed case matches the classifier's "official body" only after lower-casing.
  item.source_name = "Official Body";
  a = assess_search_source(item, false, test_classifier);
  // Compared with a tolerance because the score is calculated, and its last bits need not equal
  // those of the literal.
  EXPECT_NEAR(a.authority_score, 0.44, 1e-12);
  // One duplicate takes originality from 1.0 down to 0.35; on an aggregator the same item drops
  // further, to 0.25.
  EXPECT_DOUBLE_EQ(a.originality_score, 0.35);
  EXPECT_EQ(a.source_type, "official");

  item.url = "https://news.agg/";
  // The result is not stored, so a still holds the official assessment that the JSON check at the
  // end reads.
  EXPECT_DOUBLE_EQ(assess_search_source(item, false, test_classifier).originality_score, 0.25);
  // The built-in classifier is the search feature's domain list.
  EXPECT_EQ(assess_search_source(item, false).source_type, "unknown");
  item.source_name = "Reuters.com";
  item.url = "https://www.reuters.com/world/x";
  EXPECT_EQ(assess_search_source(item, false).source_type, "media");
  // Stops before the digits of the authority score, whose printed form depends on rounding.
  EXPECT_TRUE(to_json_text(a).starts_with(
      R"({"evidenceRef":"ev-1","sourceType":"official","authorityScore":)"))
      << to_json_text(a);
}

TEST(SearchRecordsTest, EveryKeyIsWrittenInOrderWithNullForWhatIsAbsent) {
  SearchHit result{.title = "T", .url = "https://a.example/", .snippet = "s"};
  EXPECT_EQ(search_result_to_json(result),
            R"({"title":"T","url":"https://a.example/","snippet":"s","score":null,)"
            R"("publishedAt":null,"source":null,"metadata":null})");
  // JSON has no way to write NaN, so the text must be the same as for an absent score.
  result.score = std::numeric_limits<double>::quiet_NaN();
  // Inserted as b, a but expected as a, b: free JSON is written with sorted keys, while the
  // record's own keys keep their fixed order.
  result.metadata = boost::json::object{{"b", 1}, {"a", 2}};
  EXPECT_EQ(search_result_to_json(result),
            R"({"title":"T","url":"https://a.example/","snippet":"s","score":null,)"
            R"("publishedAt":null,"source":null,"metadata":{"a":2,"b":1}})");
  result.score = 0.5;
  // The closing comma belongs to the search text, so a longer number such as 0.55 would not match.
  EXPECT_NE(search_result_to_json(result).find(R"("score":0.5,)"), std::string::npos);

  // Fields left out here show the two kinds of absence: plain texts such as title are written as
  // "", optional ones such as claim as null.
  NormalizedSearchResult evidence{.id = "e1",
                                  .source_name = "Src",
                                  .provider = "p",
                                  .rank = 3,
                                  .freshness = "fresh",
                                  .evidence_ref = "ev-1"};
  // Expected as 0.25 beside untouched signals written as 0.0, while the duplicate count, a whole
  // number, is written as 0.
  evidence.ranking_signals.freshness = 0.25;
  EXPECT_EQ(
      search_evidence_to_json(evidence),
      R"({"id":"e1","title":"","url":"","snippet":"","claim":null,"summary":null,"impact":null,)"
      R"("risk":null,"observation":null,"language":null,"publishedAt":null,"sourceName":"Src",)"
      R"("sourceType":"","author":null,"organization":null,"evidencePreview":null,)"
      R"("provider":"p","rank":3,"freshness":"fresh","contentType":"","evidenceRef":"ev-1",)"
      R"("extracted":null,"rankingSignals":{"queryMatch":0.0,"freshness":0.25,"authority":0.0,)"
      R"("providerScore":0.0,"duplicateCount":0}})");
  // The search text covers the extracted object from its first key to its closing brace, so a
  // missing, added or moved key inside it fails the test.
  evidence.extracted = ExtractedPage{.status = "ok", .schema_org_detected = true};
  EXPECT_NE(search_evidence_to_json(evidence).find(
                R"("extracted":{"status":"ok","title":null,"description":null,)"
                R"("publishedAt":null,"updatedAt":null,"author":null,"siteName":null,)"
                R"("canonicalUrl":null,"contentType":null,"schemaOrgDetected":true,)"
                R"("openGraphDetected":false,"preview":null,"error":null},)"),
            std::string::npos)
      << search_evidence_to_json(evidence);
}

}  // namespace
}  // namespace nuvra::commands::chat
