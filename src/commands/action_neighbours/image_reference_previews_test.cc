// The reference picker's previews: each available picture is granted to the web view; one that
// is not available is left out.
#include <filesystem>

#include <gtest/gtest.h>

#include "commands/action_neighbours/image_reference_commands.h"
#include "invoke/asset_scope_grants.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::action_neighbours {
namespace {

namespace bc = domain::browser_capture;

class ImageReferencePreviewsTest : public nuvra::testing::TestEnvironment {
 protected:
  void TearDown() override {
    // Grants are held outside the fixture, so they are cleared here, before the base teardown, to
    // keep a later test from seeing them.
    invoke::clear_asset_file_grants_for_testing();
    TestEnvironment::TearDown();
  }
};

TEST_F(ImageReferencePreviewsTest, OnlyAvailablePicturesAreGranted) {
  const auto shown = temp_path() / "a.webp";
  const auto hidden = temp_path() / "b.webp";
  // Both files exist on disk, so the missing grant for the second comes from its flag and not from
  // an absent file.
  nuvra::testing::write_file(shown, "x");
  nuvra::testing::write_file(hidden, "x");
  std::vector<bc::ImageReference> items(2);
  items[0].path = shown.string();
  items[0].available = true;
  items[1].path = hidden.string();
  items[1].available = false;
  allow_image_reference_previews(items);
  EXPECT_TRUE(items[0].available);
  // The lookup uses the canonical path because the grant is made on a resolved one; the two would
  // differ if the temporary directory lay behind a symlink.
  EXPECT_TRUE(invoke::asset_file_granted(std::filesystem::canonical(shown)));
  EXPECT_FALSE(items[1].available);
  EXPECT_FALSE(invoke::asset_file_granted(std::filesystem::canonical(hidden)));
}

}  // namespace
}  // namespace nuvra::commands::action_neighbours
