// The dossier's fallback lists from search results.
#include "domain/nuvra_search/research_fallbacks.h"

#include <gtest/gtest.h>

namespace nuvra::domain::nuvra_search {
namespace {

// The title and reference come first because each record needs them; a claim or summary left out
// stays unset, which differs from the blank texts some tests pass.
NormalizedSearchResult result(std::string title, std::string ref, std::string snippet = "",
                              std::optional<std::string> claim = {},
                              std::optional<std::string> summary = {}) {
  NormalizedSearchResult r;
  r.title = std::move(title);
  r.snippet = std::move(snippet);
  r.claim = std::move(claim);
  r.summary = std::move(summary);
  r.evidence_ref = std::move(ref);
  return r;
}

TEST(ResearchFallbacks, ListsCountRecordsNotValues) {
  // Blank and empty values sit between the good ones, so a limit that counted values would give
  // longer lists than one that counts records.
  const std::vector<NormalizedSearchResult> records = {
      result("A", "search_result:p:1"), result("  ", ""),   result(" B ", "search_result:p:3"),
      result("", ""),                   result("C", "r:5"), result("D", "r:6"),
  };
  // The first five records hold three references, and "r:6" of the sixth is not pulled in to fill
  // up the list.
  EXPECT_EQ(first_evidence_refs(records, 5),
            (std::vector<std::string>{"search_result:p:1", "search_result:p:3", "r:5"}));
  EXPECT_EQ(first_evidence_refs(records, 3),
            (std::vector<std::string>{"search_result:p:1", "search_result:p:3"}));
  // Blank titles are left out; the others come untrimmed.
  EXPECT_EQ(first_result_titles(records, 4), (std::vector<std::string>{"A", " B "}));
  // A limit far above the six records is harmless and gives every title that is not blank.
  EXPECT_EQ(first_result_titles(records, 100), (std::vector<std::string>{"A", " B ", "C", "D"}));
  EXPECT_TRUE(first_evidence_refs({}, 5).empty());
  EXPECT_TRUE(first_result_titles({}, 4).empty());
  EXPECT_TRUE(fallback_key_findings({}, 3).empty());
}

TEST(ResearchFallbacks, FirstNonBlankTextIsTrimmed) {
  struct Case {
    std::vector<std::optional<std::string>> texts;
    std::optional<std::string> expected;
  };
  // The third text starts with U+3000, the ideographic space, so trimming must cover more than
  // ASCII blanks. An empty list gives nullopt just as a list of unset and blank texts does.
  const Case cases[] = {
      {{std::nullopt, "  ", "\u3000 x y \n", "z"}, "x y"},
      {{std::nullopt, " \t"}, std::nullopt},
      {{}, std::nullopt},
      {{"first", "second"}, "first"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_non_blank_text(c.texts), c.expected);
}

TEST(ResearchFallbacks, KeyFindingsTakeTheFirstUsableTextAsTheirClaim) {
  // The rows step through the choice of claim: a blank summary yields to the claim, a real summary
  // beats the claim, a record with nothing usable keeps its title, and a record with no other text
  // uses its title.
  const std::vector<NormalizedSearchResult> records = {
      result("Title", "r:1", "Snippet", " the claim ", "   "),
      result("Title 2", "r:2", "Snippet 2", "claim 2", "summary 2"),
      result("  ", "", " ", std::nullopt, ""),
      result("T4", "r:4", "", std::nullopt, std::nullopt),
      result("T5", "r:5"),
  };
  // Five records with a limit of four: "T5" must not appear.
  const std::vector<KeyFinding> findings = fallback_key_findings(records, 4);
  const std::vector<KeyFinding> expected = {
      {"the claim", "Snippet", "", "", std::nullopt, {"r:1"}},
      {"summary 2", "Snippet 2", "", "", std::nullopt, {"r:2"}},
      // Every candidate blank: the title exactly as stored.
      {"  ", " ", "", "", std::nullopt, {""}},
      {"T4", "", "", "", std::nullopt, {"r:4"}},
  };
  EXPECT_EQ(findings, expected);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
