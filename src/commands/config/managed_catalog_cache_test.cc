// The managed media catalog cache with a stand-in source and clock.
#include "commands/config/managed_catalog_cache.h"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/config/config_paths.h"
#include "platform/override.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Drives the catalog cache through a fake source whose sign-in state, token, failure flag and
// clock are set by each test. The fake puts its fetch count into sourceId, so a repeated id such
// as "s1" proves a cache hit and a new one proves a fetch. The fixture installs the fake through a
// scoped override and empties the process-wide cache around each test, because leftovers would
// change the ids seen.
class FakeCatalogSource : public ManagedCatalogSource {
 public:
  std::optional<Credentials> credentials() const override {
    if (!signed_in) return std::nullopt;
    return Credentials{" https://gw ", token};
  }
  Result<CatalogOutcome> fetch() const override {
    ++fetches;
    if (!signed_in) return CatalogOutcome();
    if (failing) return fail("managed_media_catalog_timeout");
    return CatalogOutcome(bj::object{{"modelDefaults", bj::object{{"image.generate", "gw-img"}}},
                                     {"sourceId", "s" + std::to_string(fetches)}});
  }
  std::chrono::steady_clock::time_point now() const override { return clock; }

  bool signed_in = true;
  bool failing = false;
  std::string token = "tok";
  // Moves only when a test adds to it, so window edges are hit exactly and without waiting.
  std::chrono::steady_clock::time_point clock{};
  mutable int fetches = 0;
};

class CatalogCacheTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_managed_catalog_cache_for_testing();
  }
  void TearDown() override { reset_managed_catalog_cache_for_testing(); }
  // Folds the three outcomes, error, no catalog and catalog, into one text that a single
  // comparison can check.
  std::string source_id() {
    auto outcome = managed_media_catalog_cached();
    if (!outcome) return "error: " + outcome.error().text();
    if (!*outcome) return "none";
    return std::string((*outcome)->at("sourceId").as_string());
  }

  // Must stay declared before override_, which is constructed from it.
  FakeCatalogSource source_;
  platform::ScopedOverride<const ManagedCatalogSource> override_{source_};
};

TEST_F(CatalogCacheTest, OwnerKeyIsTwelveDigestBytesOfTheTrimmedPair) {
  EXPECT_EQ(managed_catalog_owner_key(" https://gw ", " tok "),
            managed_catalog_owner_key("https://gw", "tok"));
  EXPECT_EQ(managed_catalog_owner_key("https://gw", "tok").size(), 24u);
  EXPECT_NE(managed_catalog_owner_key("https://gw", "tok"),
            managed_catalog_owner_key("https://gw", "tok2"));
}

// The count also rises on failed fetches. Fetch 3 fails at age 21599 s and s2 is served; fetch 4
// fails at 21600 s and the error comes through. The next success is therefore s5, not s3.
TEST_F(CatalogCacheTest, FreshForTwoMinutesStaleForSixHoursAndPerOwner) {
  EXPECT_EQ(source_id(), "s1");
  source_.clock += 119s;
  EXPECT_EQ(source_id(), "s1");
  source_.clock += 1s;
  EXPECT_EQ(source_id(), "s2");
  // The gateway fails: the last good catalog is served for just under six hours.
  source_.failing = true;
  source_.clock += 21599s;
  EXPECT_EQ(source_id(), "s2");
  source_.clock += 1s;
  EXPECT_EQ(source_id(), "error: managed_media_catalog_timeout");
  // Another token never sees the cached catalog.
  source_.failing = false;
  EXPECT_EQ(source_id(), "s5");
  source_.token = "other";
  EXPECT_EQ(source_id(), "s6");
  // Signed out: no catalog, and the cache is emptied.
  source_.signed_in = false;
  EXPECT_EQ(source_id(), "none");
}

TEST_F(CatalogCacheTest, UserDefaultsReplaceTheCatalogDefaults) {
  std::filesystem::create_directories(runtime_state_dir());
  std::ofstream(runtime_state_dir() / "nuvra-media-model-defaults.json")
      << R"({"video.generate":"mine"})";
  // The fake catalog names image.generate, yet the result holds just the user's video.generate,
  // which shows replacement rather than merging.
  auto outcome = get_media_catalog_with_defaults();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(json::write((*outcome)->at("modelDefaults")), R"({"video.generate":"mine"})");
  std::ofstream(runtime_state_dir() / "nuvra-media-model-defaults.json") << "[";
  // The catalog itself is still cached and fresh here, so the failure comes from the broken
  // defaults file alone.
  EXPECT_FALSE(get_media_catalog_with_defaults());
}

}  // namespace
}  // namespace nuvra::commands::config
