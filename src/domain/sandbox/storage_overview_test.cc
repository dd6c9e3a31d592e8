// The storage overview's walk: roles when a name matches two slots, and the entry budget.
#include "domain/sandbox/storage_overview.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;

class StorageOverviewTest : public nuvra::testing::TestEnvironment {};

TEST_F(StorageOverviewTest, OneRolePerImageAndABoundedWalk) {
  const fs::path store = temp_path() / "runtime" / "sandbox-vm";
  const std::string id(64, 'd');
  // Twenty files of one byte each, so the image's size equals the number of files counted.
  for (int i = 0; i < 20; ++i)
    nuvra::testing::write_file(store / "images" / "x86_64" / id / ("f" + std::to_string(i)), "x");
  ImageStoreSummary summary;
  summary.current = SandboxImageSlot{SandboxImageArchitecture::kX86_64, id, 3};
  // Both slots now name the same image, which must appear once, with the role of the slot that is
  // compared first.
  summary.last_known_good = summary.current;
  summary.has_partial = true;
  nuvra::testing::write_file(store / "downloads" / "x86_64" / (id + ".partial"), "pp");
  const auto full = sandbox_vm_storage_overview(store, summary);
  ASSERT_EQ(full.images.size(), 1u);
  EXPECT_EQ(full.images[0].role, "current");
  EXPECT_EQ(full.images[0].bytes, 20u);
  EXPECT_EQ(full.reclaimable_bytes, 0u);  // the kept download stays out
  EXPECT_EQ(full.total_bytes, 22u);
  EXPECT_FALSE(full.partial);
  // The image folder takes one entry of the budget and nine files take the rest, so 9 of the 20
  // bytes are counted. Nothing is left for the downloads, which therefore report 0.
  const auto cut = sandbox_vm_storage_overview(store, summary, 10);
  EXPECT_TRUE(cut.partial);
  EXPECT_LT(cut.images[0].bytes, 20u);
  EXPECT_EQ(cut.downloads_bytes, 0u);
  // A missing store is empty, not partial: its absent folders add nothing and the budget is far
  // from spent.
  const auto empty = sandbox_vm_storage_overview(temp_path() / "nothing", std::nullopt);
  EXPECT_TRUE(empty.images.empty());
  EXPECT_EQ(empty.total_bytes, 0u);
  EXPECT_FALSE(empty.partial);
}

TEST(SandboxVersionOrder, StateRankFirstThenName) {
  auto entry = [](std::string role, std::string name) {
    return SandboxVmImageEntry{.identity = std::move(name), .role = std::move(role)};
  };
  // In the first three cases the names sort the opposite way to the roles, so comparing names
  // first would fail. "Current" with a capital is not a known role and ranks last. "old" and
  // "unknown" share that last rank, so there the name decides, and "img" comes before "img-2" as
  // its prefix.
  const struct {
    SandboxVmImageEntry a, b;
    std::strong_ordering order;
  } cases[] = {
      {entry("current", "z"), entry("candidate", "a"), std::strong_ordering::less},
      {entry("candidate", "z"), entry("last_known_good", "a"), std::strong_ordering::less},
      {entry("last_known_good", "z"), entry("old", "a"), std::strong_ordering::less},
      {entry("Current", "a"), entry("current", "z"), std::strong_ordering::greater},
      {entry("old", "b"), entry("unknown", "a"), std::strong_ordering::greater},
      {entry("old", "img"), entry("old", "img-2"), std::strong_ordering::less},
      {entry("current", "a"), entry("current", "a"), std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.role + "/" + c.a.identity + " vs " + c.b.role + "/" + c.b.identity);
    EXPECT_TRUE(sandbox_version_order(c.a, c.b) == c.order);
  }
}

}  // namespace
}  // namespace nuvra::sandbox
