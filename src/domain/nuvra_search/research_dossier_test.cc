// The research dossier assembled from results, or taken from a dossier object and copied back
// into the results it cites.
#include "domain/nuvra_search/research_dossier.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

NormalizedSearchResult dossier_result(std::string ref, std::string title, std::string snippet) {
  NormalizedSearchResult r;
  r.evidence_ref = std::move(ref);
  r.title = std::move(title);
  r.snippet = std::move(snippet);
  return r;
}

// Language stays unset, which lets the tests reach the plan's language and the look at the query's
// characters.
SearchRequest dossier_request(std::string query) {
  SearchRequest r;
  r.query = std::move(query);
  return r;
}

TEST(ResearchDossier, LanguageAndOverviewTexts) {
  SearchPlan plan;
  // The plan starts without a language, so the query decides: its first character is U+5149,
  // inside the ideograph range. Once the plan says "de", the same script in the query no longer
  // matters.
  EXPECT_EQ(resolve_dossier_language(dossier_request("光伏 价格"), plan), "zh-CN");
  EXPECT_EQ(resolve_dossier_language(dossier_request("solar"), plan), "en");
  plan.language = "de";
  EXPECT_EQ(resolve_dossier_language(dossier_request("光伏"), plan), "de");
  SearchRequest asked = dossier_request("x");
  asked.language = "fr";
  EXPECT_EQ(resolve_dossier_language(asked, plan), "fr");
  EXPECT_EQ(fallback_dossier_overview(dossier_request("solar"), 1),
            "solar gathered 1 source; AI synthesis was not available, so downstream surfaces "
            "should treat this as normalized evidence rather than a model-written dossier.");
  EXPECT_TRUE(fallback_dossier_overview(dossier_request("solar"), 2)
                  .starts_with("solar gathered 2 sources;"));
  EXPECT_EQ(fallback_dossier_overview(dossier_request("solar"), 0),
            "No search evidence was available for solar.");
}

TEST(ResearchDossier, WithoutADossierObjectTheResultsMakeIt) {
  // Six results go past each of the limits of three findings, four titles and five references. The
  // blank title and snippet of the second and the empty reference of the third show what each list
  // skips or keeps.
  std::vector<NormalizedSearchResult> results = {
      dossier_result("r1", "First", "snippet one"), dossier_result("r2", "  ", "  "),
      dossier_result("", "Third", "snippet three"), dossier_result("r4", "Fourth", ""),
      dossier_result("r5", "Fifth", ""), dossier_result("r6", "Sixth", "")};
  results[0].summary = "  a summary ";
  const std::vector<NormalizedSearchResult> before = results;
  // The input is an object but has none of the dossier keys, so the results make up the dossier.
  const ResearchDossier d = assemble_research_dossier(dossier_request("solar"), SearchPlan{},
                                                      results, bj::parse(R"({"engine":"x"})"));
  EXPECT_EQ(d.status, "fallback");
  EXPECT_EQ(d.language, "en");
  ASSERT_EQ(d.key_findings.size(), 3u);
  EXPECT_EQ(d.key_findings[0].claim, "a summary");
  // The summary is the snippet, not the result's own summary, which went into the claim.
  EXPECT_EQ(d.key_findings[0].summary, "snippet one");
  EXPECT_EQ(d.key_findings[1].claim, "  ");  // everything blank: the title as it is
  // A finding keeps the empty reference of its result, while the dossier's list further down
  // leaves it out.
  EXPECT_EQ(d.key_findings[2].evidence_refs, std::vector<std::string>{""});
  EXPECT_EQ(d.presentation_hints.headline, "solar");
  // Four results are looked at and one title is blank, which leaves three; "Fifth" is not taken in
  // its place.
  EXPECT_EQ(d.presentation_hints.sections, (std::vector<std::string>{"First", "Third", "Fourth"}));
  // The first five results hold four non-empty references, and r6 lies past the limit.
  EXPECT_EQ(d.evidence_refs, (std::vector<std::string>{"r1", "r2", "r4", "r5"}));
  EXPECT_EQ(d.provider, std::nullopt);
  EXPECT_EQ(results[0].claim, before[0].claim);
  std::vector<NormalizedSearchResult> none;
  // A null input is accepted as well, and with no results the status is "empty" instead of
  // "fallback".
  EXPECT_EQ(assemble_research_dossier(dossier_request("solar"), SearchPlan{}, none, bj::value())
                .status,
            "empty");
}

TEST(ResearchDossier, ADossierObjectIsTakenAndItsFindingsAnnotateTheResults) {
  std::vector<NormalizedSearchResult> results = {dossier_result("r1", "First", "one"),
                                                 dossier_result("r2", "Second", "two")};
  results[1].observation = "old observation";
  // The number under "aiDossier" is passed over for the object under "researchDossier". The
  // findings cover a title used as claim, a blank impact, a reference to no result, a blank
  // reference and an element with neither claim nor title.
  const bj::value input = bj::parse(R"({"aiDossier": 3, "researchDossier": {
      "locale": " de ", "overview": "  ", "summary": "Short.", "model": "m-1",
      "keyFindings": [
        {"title": "Prices fell", "impact": " ", "risk": "supply", "evidence_refs": ["r2", "zz", " "]},
        {"summary": "no claim"},
        {"claim": "Demand rose", "description": "d", "observation": "o", "evidenceRefs": ["r1"]}],
      "presentationHints": {"title": "Solar", "sections": ["A", " ", 3]}}})");
  const ResearchDossier d =
      assemble_research_dossier(dossier_request("solar"), SearchPlan{}, results, input);
  EXPECT_EQ(d.status, "ready");
  EXPECT_EQ(d.language, "de");
  EXPECT_EQ(d.overview, "Short.");
  EXPECT_EQ(d.provider, "m-1");
  // The element that has a summary but no claim or title is dropped, so three elements give two
  // findings.
  ASSERT_EQ(d.key_findings.size(), 2u);
  EXPECT_EQ(d.key_findings[0].summary, "Prices fell");
  EXPECT_EQ(d.key_findings[0].impact, "");
  EXPECT_EQ(d.presentation_hints.headline, "Solar");
  EXPECT_EQ(d.presentation_hints.sections, std::vector<std::string>{"A"});
  // The list is sorted, and "zz" stays although no result has it; the blank reference was removed
  // when the finding was read.
  EXPECT_EQ(d.evidence_refs, (std::vector<std::string>{"r1", "r2", "zz"}));
  EXPECT_EQ(results[1].claim, "Prices fell");
  EXPECT_EQ(results[1].risk, "supply");
  // The blank impact was read as empty and is therefore not copied, so the result's impact stays
  // unset.
  EXPECT_EQ(results[1].impact, std::nullopt);
  EXPECT_EQ(results[1].observation, std::nullopt);  // the finding has none: cleared
  EXPECT_EQ(results[1].language, "de");
  EXPECT_EQ(results[0].claim, "Demand rose");
  EXPECT_EQ(results[0].summary, "d");
  EXPECT_EQ(results[0].observation, "o");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
