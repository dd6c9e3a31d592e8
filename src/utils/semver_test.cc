// Version precedence as update offers compare them.
#include "utils/semver.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

// Runs the version comparison and the validity check over tables of literal texts. The comparison
// rows pair a candidate with a reference, covering trimming, leading letters, numeric order,
// pre-releases and build metadata, and a failing row prints both texts. The second test holds the
// validity check to the same reading of a text.
TEST(IsNewerVersion, PrecedenceTable) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool newer;
  };
  const Case cases[] = {
      {"2.9.31", "2.9.30", true},
      {" v2.9.31 ", "2.9.30", true},
      {"vv2.9.31", "2.9.30", true},
      {"V2.9.31", "2.9.30", false},
      {"2.9.30", "2.9.30", false},
      {"2.9.29", "2.9.30", false},
      {"2.10.0", "2.9.30", true},
      {"2.10", "2.9.30", false},
      {"2.09.31", "2.9.30", false},
      {"2.9.31-beta.1", "2.9.31", false},
      {"2.9.31", "2.9.31-beta.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0+build.2", "1.0.0+build.1", false},
      {"1.0.1+x", "1.0.0", true},
      {"1.0.0-01", "0.9.0", false},
      {"garbage", "1.0.0", false},
      {"1.0.0", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.reference), c.newer)
        << c.candidate << " vs " << c.reference;
  }
}

TEST(IsSemanticVersion, ReadLikeTheComparison) {
  for (const char* ok : {"2.9.31", " v2.9.31 ", "1.0.0-rc.1+b.7", "0.0.0"}) {
    EXPECT_TRUE(is_semantic_version(ok)) << ok;
  }
  // The hyphen and the plus each promise at least one identifier, so a text that ends right after
  // either is refused.
  for (const char* bad :
       {"", "v", "2.9", "02.9.31", "1.0.0-", "1.0.0-01", "1.0.0-a_b", "V1.0.0", "1.0.0+"}) {
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvra
