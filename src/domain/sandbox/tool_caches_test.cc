// The VM tool cache registry and its caches over real folders: registration, the 500-entry
// cap, the order of the list, folders that are links, and the clear that never follows a link.
#include "domain/sandbox/tool_caches.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

class ToolCachesTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path registry() const { return temp_path() / "state" / "sandbox-tool-caches.json"; }
  std::string project(const std::string& name, std::size_t bytes) {
    const fs::path root = temp_path() / "projects" / name;
    write_file(root / ".nuvra" / "vm-cache" / "npm" / "blob", std::string(bytes, 'x'));
    register_tool_cache_root(registry(), root.string());
    return root.string();
  }
  fs::path storage() const { return temp_path() / "storage"; }
  fs::path data() const { return temp_path() / "data"; }
};

TEST_F(ToolCachesTest, RegistrationKeepsEachFolderOnceAndTheNewest500) {
  write_file(registry(), "{not json");
  EXPECT_TRUE(load_tool_cache_roots(registry()).empty());
  register_tool_cache_root(registry(), "/p/one");
  register_tool_cache_root(registry(), "/p/one");
  EXPECT_EQ(read_file(registry()), "{\n  \"roots\": [\n    \"/p/one\"\n  ]\n}");
  for (int i = 0; i < 500; ++i) register_tool_cache_root(registry(), "/p/" + std::to_string(i));
  const auto roots = load_tool_cache_roots(registry());
  ASSERT_EQ(roots.size(), 500u);
  EXPECT_EQ(roots.front(), "/p/0");
  EXPECT_EQ(roots.back(), "/p/499");
  EXPECT_EQ(nuvra::testing::names_in(registry().parent_path()),
            (std::set<std::string>{"sandbox-tool-caches.json", "sandbox-tool-caches.json.lock"}));
}

TEST_F(ToolCachesTest, ListingOrdersBySizeThenFolderAndDropsLinkedFolders) {
  const std::string b = project("b", 10);
  const std::string a = project("a", 10);
  const std::string big = project("big", 50);
  const fs::path linked = temp_path() / "projects" / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(temp_path() / "projects" / "a" / ".nuvra", linked / ".nuvra");
  register_tool_cache_root(registry(), linked.string());
  // A link inside a cache counts as itself, not as what it points to.
  write_file(temp_path() / "huge" / "f", std::string(100000, 'h'));
  fs::create_directory_symlink(temp_path() / "huge", fs::path(big) / ".nuvra" / "vm-cache" / "h");
  const auto listed = list_tool_caches(registry());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].root, big);
  EXPECT_GT(listed[0].bytes, 50u);
  EXPECT_LT(listed[0].bytes, 1000u);
  // Equal sizes: the folders in ascending order.
  EXPECT_EQ(listed[1], (SandboxToolCache{a, 10}));
  EXPECT_EQ(listed[2], (SandboxToolCache{b, 10}));
  EXPECT_EQ(load_tool_cache_roots(registry()), (std::vector<std::string>{b, a, big}));
}

TEST_F(ToolCachesTest, ClearRefusesUnknownFoldersAndRunningCommandsAndKeepsLinkTargets) {
  const std::string a = project("a", 10);
  write_file(temp_path() / "outside" / "keep", "keep");
  fs::create_directory_symlink(temp_path() / "outside", fs::path(a) / ".nuvra" / "vm-cache" / "out");
  const fs::path upper = fs::path(a).parent_path() / "A";
  EXPECT_EQ(clear_tool_cache(registry(), upper.string(), storage(), data()).error().text(),
            "[sandbox_tool_cache_unknown] That folder has no VM tool cache.");
  write_file(storage() / "runtime" / "sandbox-vm" / "runs" / "run-1" / "x", "");
  EXPECT_EQ(clear_tool_cache(registry(), a, storage(), data()).error().text(),
            "[sandbox_storage_busy] A command is running in the VM.");
  fs::remove_all(storage());
  write_file(data() / "runtime" / "vm-egress" / "e", "");
  EXPECT_EQ(clear_tool_cache(registry(), a, storage(), data()).error().text(),
            "[sandbox_storage_busy] A command is running in the VM.");
  EXPECT_TRUE(fs::exists(fs::path(a) / ".nuvra" / "vm-cache" / "npm" / "blob"));
  fs::remove_all(data());
  auto freed = clear_tool_cache(registry(), a, storage(), data());
  ASSERT_TRUE(freed.has_value()) << freed.error().text();
  EXPECT_GE(*freed, 10u);
  EXPECT_FALSE(fs::exists(fs::path(a) / ".nuvra" / "vm-cache"));
  EXPECT_EQ(read_file(temp_path() / "outside" / "keep"), "keep");
  // Already gone: 0 bytes; the next list drops the root.
  EXPECT_EQ(clear_tool_cache(registry(), a, storage(), data()), 0u);
  EXPECT_TRUE(list_tool_caches(registry()).empty());
  EXPECT_TRUE(load_tool_cache_roots(registry()).empty());
}

}  // namespace
}  // namespace nuvra::sandbox
