/*
 * Runs source_excerpt_line over a table of excerpts and compares each result with the exact line
 * expected, or with nullopt.
 */
#include "commands/capability_runtime/media_provider/product_profile.h"

#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::media_provider {
namespace {

// Ids and kinds of 90 characters must come back as 80, and a label of 130 as 120.
TEST(SourceExcerptLineTest, CompactsEachMemberAndSkipsBlankIdsOrTexts) {
  // A hundred characters over the limit for the text, so the cut shows.
  const std::string long_text(900, 't');
  const struct {
    ProductProfileSourceExcerpt excerpt;
    std::optional<std::string> expected;
  } cases[] = {
      {{"excerpt-1", "page_text", "Title", "Light\n\n  and   small"},
       "[excerpt-1] page_text / Title: Light and small"},
      {{"   ", "page_text", "Title", "body"}, std::nullopt},
      {{"excerpt-2", "page_text", "Title", " \t\n "}, std::nullopt},
      {{"excerpt-3", "", "", "body"}, "[excerpt-3]  / : body"},
      {{"excerpt-4", "k", "l", long_text}, "[excerpt-4] k / l: " + std::string(800, 't')},
      {{std::string(90, 'i'), std::string(90, 'k'), std::string(130, 'l'), "x"},
       "[" + std::string(80, 'i') + "] " + std::string(80, 'k') + " / " + std::string(120, 'l') +
           ": x"},
      {{"é", "k", "l", std::string(801, 'x') + "é"}, "[é] k / l: " + std::string(800, 'x')},
  };
  // A failed EXPECT_EQ lets the loop go on, so later cases still run.
  for (const auto& c : cases) EXPECT_EQ(source_excerpt_line(c.excerpt), c.expected);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider
