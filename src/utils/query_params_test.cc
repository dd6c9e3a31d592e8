// The three query parameter filters and the kept-pair step.
#include "utils/query_params.h"

#include <vector>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

// Checks the three name filters side by side on the same names, then the splitting of a query and
// the kept-pair step on top of it.
TEST(QueryParams, TheThreeFilters) {
  struct Case {
    const char* name;
    // True means the filter keeps the name: "code" is dropped as sensitive but kept by the other
    // two.
    bool tracking, sensitive, secret;
  };
  const Case cases[] = {
      {"UTM_Source", false, true, true},   {"utm", true, true, true},
      {"gclid", false, true, true},        {"Access_Token", true, false, false},
      {"access_token_hint", true, true, false}, {"code", true, false, true},
      {"X-Amz-Signature", true, true, false},   {"page", true, true, true},
      {"apiKey", true, true, false},       {"KEY", true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_non_tracking_param(c.name), c.tracking) << c.name;
    EXPECT_EQ(keep_non_sensitive_param(c.name), c.sensitive) << c.name;
    EXPECT_EQ(keep_non_secret_param(c.name), c.secret) << c.name;
  }
}

// The "&&" yields no pair, "b" yields an empty value, and "x+y%21" decodes to "x y!".
TEST(QueryParams, PairsAreFormDecodedAndFiltered) {
  QueryPairs all("a=1&&b&c=x+y%21&utm_source=z");
  std::vector<std::pair<std::string, std::string>> got;
  while (auto p = all.next()) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", ""}, {"c", "x y!"}, {"utm_source", "z"}}));
  QueryPairs kept("utm_medium=m&q=video&fbclid=f");
  auto first = next_kept_query_pair(kept, keep_non_tracking_param);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "q");
  // The search resumes after "q", drops "fbclid" and reaches the end, so it answers nothing.
  EXPECT_FALSE(next_kept_query_pair(kept, keep_non_tracking_param));
  QueryPairs empty("");
  EXPECT_FALSE(empty.next());
}

}  // namespace
}  // namespace nuvra
