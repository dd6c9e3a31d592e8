// Previs asset entries: order, the name checked before the file, the first failure ends it.
#include "domain/shared_helpers/previs_package_assets.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

using workflow::PrevisAssetRef;

// Supplies a fake previs store that notes each call, so the tests can check which references were
// looked at as well as what came back.
class PrevisAssetsTest : public ::testing::Test {
 protected:
  PrevisAssetReader reader() {
    // Each callback notes the path before it decides, so refused references appear in the lists
    // too. An empty path fails the name check, and the digest "bad" fails the load. Both capture
    // the fixture, which must outlive the reader.
    return {[this](const PrevisAssetRef& ref) -> Result<std::string> {
              named_.push_back(ref.relative_path);
              if (ref.relative_path.empty()) return fail("Invalid previs package asset");
              return "assets/" + ref.relative_path;
            },
            [this](const std::filesystem::path&, const PrevisAssetRef& ref) -> Result<std::string> {
              read_.push_back(ref.relative_path);
              if (ref.digest == "bad") return fail("Previs asset unavailable");
              return "bytes of " + ref.relative_path;
            }};
  }
  std::vector<std::string> named_, read_;
};

TEST_F(PrevisAssetsTest, EntriesInReferenceOrder) {
  const std::vector<PrevisAssetRef> refs = {{"d1", "a.png", "image"}, {"d2", "b.glb", "model"}};
  auto entries = collect_previs_package_asset_entries(reader(), "/lib", refs);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_EQ(*entries, (std::vector<PrevisPackageEntry>{{"assets/a.png", "bytes of a.png"},
                                                       {"assets/b.glb", "bytes of b.glb"}}));
  // No references is a success with no entries, not an error.
  EXPECT_TRUE(collect_previs_package_asset_entries(reader(), "/lib", {})->empty());
}

TEST_F(PrevisAssetsTest, TheFirstFailureEndsTheCollection) {
  // The second reference is valid, so a collector that carried on after the bad name would show up
  // as a second entry in named_.
  const std::vector<PrevisAssetRef> bad_name = {{"d1", "", "image"}, {"d2", "b.png", "image"}};
  auto named = collect_previs_package_asset_entries(reader(), "/lib", bad_name);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "Invalid previs package asset");
  EXPECT_TRUE(read_.empty()) << "no file is read for an invalid name";
  EXPECT_EQ(named_.size(), 1u);

  // Without this, the empty path noted in the first half would still be in the list compared at
  // the end.
  named_.clear();
  const std::vector<PrevisAssetRef> bad_file = {{"bad", "a.png", "image"},
                                                {"d2", "b.png", "image"}};
  auto loaded = collect_previs_package_asset_entries(reader(), "/lib", bad_file);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "Previs asset unavailable");
  // The name of "a.png" was checked before its load failed, and "b.png" was not reached.
  EXPECT_EQ(named_, (std::vector<std::string>{"a.png"}));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
