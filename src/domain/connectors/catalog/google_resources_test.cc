// Google item ids from what users paste: links of Docs, Sheets and Drive, bare ids, and the
// placeholders that name nothing.
#include "domain/connectors/catalog/google_resources.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::catalog {
namespace {

TEST(GoogleResourceIds, LinksIdsAndPlaceholders) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  1AbC_d-9  ", "1AbC_d-9"},
      {"1AbC?usp=sharing#x", "1AbC"},
      {"manual", std::nullopt},
      {" default ", std::nullopt},
      {"https://docs.google.com/document/d/DocB/edit", "DocB"},
      {"https://docs.google.com/spreadsheets/d/S1/edit#gid=0", "S1"},
      {"https://drive.google.com/open?id=F1%2Bx&id=F2", "F1+x"},
      {"https://drive.google.com/open?usp=x&id=F2", "F2"},
      // The first id parameter decides, even when it names nothing.
      {"https://drive.google.com/open?id=&id=F2", std::nullopt},
      {"https://drive.google.com/open?id=manual", std::nullopt},
      {"https://docs.google.com/document/d/", std::nullopt},
      {"https://example.com/document/d/X/edit", std::nullopt},
      {"HTTPS://docs.google.com/document/d/X", "HTTPS://docs.google.com/document/d/X"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(normalize_google_resource_id(text), want) << text;
  }
  EXPECT_EQ(google_id_from_source_ref("google/sheets/S1"), "S1");
  EXPECT_EQ(google_id_from_source_ref(" google/calendar/primary "), "primary");
  EXPECT_EQ(google_id_from_source_ref("google/docs/manual"), std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
