// Company slugs and their numeric suffixes.
#include "domain/company/company_slug.h"

#include <gtest/gtest.h>

namespace nuvra::domain::company {
namespace {

// Checks suffixes, the fallback and the spelling of names through the company version.
TEST(CompanySlug, SuffixesAndNames) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string slug;
  };
  // In the last row the leading blanks and hyphens add nothing, Ü becomes "udc", ï becomes "uef",
  // and the dot and closing hyphens leave no trace.
  const std::vector<Case> cases = {
      {"Acme Labs", {}, "acme-labs"},
      {"Acme Labs", {"acme-labs"}, "acme-labs-2"},
      {"Acme Labs", {"acme-labs", "acme-labs-2"}, "acme-labs-3"},
      {"Acme Labs", {"acme-labs", "acme-labs-3"}, "acme-labs-2"},
      {"Acme Labs", {"acme-labs-2"}, "acme-labs"},
      {"!!!", {}, "company"},
      {"!!!", {"company"}, "company-2"},
      {"Acme", {"ACME"}, "acme"},
      {"\xE5\x8C\x97\xE4\xBA\xAC", {}, "u5317-u4eac"},
      {"  --Ünïcode  Co.--", {}, "udc-n-uef-code-co"},
  };
  for (const Case& c : cases) EXPECT_EQ(unique_company_slug(c.name, c.taken), c.slug) << c.name;
}

}  // namespace
}  // namespace nuvra::domain::company
