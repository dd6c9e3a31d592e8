/*
 * Checks how a cached update package is handed out by running saves and takes against a real cache
 * file in the test environment. The first test follows the file through its life: absent, saved,
 * taken once, then gone. The second builds damaged copies from the bytes of one good file and
 * expects each to be refused with its own error while the file stays as it was.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "domain/shared_helpers/neighbour_checks.h"
#include "domain/shared_helpers/update_cache_files.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;

class TakeCachedUpdateTest : public testing::TestEnvironment {
 protected:
  const ReleaseIdentity identity_{"2.0.0", "1.0.0", "windows-x86_64", "https://u/p", "sig"};
  fs::path cache() const { return update_package_cache_path(); }
};

TEST_F(TakeCachedUpdateTest, TakesThePackageOnceThenAsksForADownload) {
  const std::string missing = "The update package is missing. Download it again.";
  EXPECT_EQ(take_cached_update_package(identity_).error().text(), missing);

  ASSERT_TRUE(save_app_update_cache(cache(), identity_, "package-bytes"));
  auto taken = take_cached_update_package(identity_);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, "package-bytes");
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(take_cached_update_package(identity_).error().text(), missing);

  // Another release's cache is no package for this one, and it goes too.
  ReleaseIdentity other = identity_;
  // Only the signature differs, so the whole identity has to match for a hit, not just the
  // version.
  other.signature = "sig2";
  ASSERT_TRUE(save_app_update_cache(cache(), other, "other-bytes"));
  EXPECT_EQ(take_cached_update_package(identity_).error().text(), missing);
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(TakeCachedUpdateTest, ADamagedCacheIsReportedAndKept) {
  ASSERT_TRUE(save_app_update_cache(cache(), identity_, "package-bytes"));
  const std::string good = testing::read_file(cache());
  std::string flipped = good;
  flipped.back() ^= 0x01;
  std::string long_header = good;
  // Bytes 0 and 1 belong to the 8-byte header length. In either byte order the length becomes at
  // least 65,535, more than a header may have.
  long_header[0] = '\xff';
  long_header[1] = '\xff';
  std::string bad_json = good;
  // Byte 8 is the first of the JSON header, right after the length, so the length still holds and
  // only the parsing fails.
  bad_json[8] = '[';
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {flipped, "Cached update checksum changed"},
      {good + "x", "Invalid cached update size"},
      {good.substr(0, good.size() - 1), "Invalid cached update size"},
      {good.substr(0, 5), "Invalid update cache file"},
      {long_header, "Invalid update cache header"},
      {bad_json, "Invalid update cache header"},
  };
  for (const Case& c : cases) {
    testing::write_file(cache(), c.bytes);
    auto taken = take_cached_update_package(identity_);
    ASSERT_FALSE(taken) << c.want;
    EXPECT_EQ(taken.error().text(), c.want);
    EXPECT_EQ(testing::read_file(cache()), c.bytes) << "a damaged cache stays for inspection";
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
