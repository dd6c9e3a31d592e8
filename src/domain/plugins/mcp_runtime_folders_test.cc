// The folders of an activated plugin MCP server: the package folder by source, a working
// folder and a "./" command held inside it (links too), the placeholders and the environment.
#include "domain/plugins/mcp_runtime_folders.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/plugins/capability_content.h"
#include "platform/override.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Knows one key for each scheme and fails for others with a distinct message, so the test can tell
// that such an error reaches the caller unchanged.
class FakeCaches : public PluginContentSources {
 public:
  Result<fs::path> codex_plugin_cache_dir(std::string_view key) const override {
    if (key == "tools@mk") return codex;
    return fail("Codex plugin is not registered in config.toml");
  }
  Result<fs::path> claude_plugin_cache_dir(std::string_view key) const override {
    if (key == "kit@mk") return claude;
    return fail("Claude plugin is not registered in installed_plugins.json");
  }
  fs::path codex;
  fs::path claude;
};

// Gives a readable marker on success, so an unexpected success shows up as a plain text mismatch
// and the error of a successful result is not read.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error().text();
}

class McpRuntimeFoldersTest : public testing::TestEnvironment {
 protected:
  // Lays out a package with nested folders, a script and a plain file. A second folder beside the
  // package is reached through the link "out", which is lexically inside the root but really
  // outside it.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    root_ = temp_path() / "pkg";
    testing::write_file(root_ / "sub" / "deep" / "keep.txt", "x");
    testing::write_file(root_ / "bin" / "run", "#!/bin/sh\n");
    testing::write_file(root_ / "file.txt", "x");
    testing::write_file(temp_path() / "outside" / "run", "#!/bin/sh\n");
    fs::create_symlink(temp_path() / "outside", root_ / "out");
  }
  // The temporary folder may itself be reached through a link, so expected values are built from
  // the canonical root and not from `root_`.
  fs::path canonical_root() const { return fs::canonical(root_); }
  fs::path root_;
};

TEST_F(McpRuntimeFoldersTest, ThePackageFolderComesFromTheSource) {
  FakeCaches caches;
  caches.codex = temp_path() / "codex-cache";
  caches.claude = temp_path() / "claude-cache";
  // The content sources are looked up as a const facility.
  platform::ScopedOverride<const PluginContentSources> installed(caches);
  struct Case {
    std::string source;
    std::string folder;  // empty: refused with `error`
    std::string error;
  };
  // The rows cover both cache schemes, a cache error, a managed reference whose own error comes
  // through, and two sources that match no form. A plain folder path is refused even though that
  // folder exists.
  for (const Case& c : std::vector<Case>{
           {"codex-plugin://tools@mk", caches.codex.string(), ""},
           {"claude-plugin://kit@mk", caches.claude.string(), ""},
           {"codex-plugin://other", "", "Codex plugin is not registered in config.toml"},
           {"nuvra-package://codex/none", "", "plugin_package_unavailable"},
           {root_.string(), "", "provider_package_unavailable"},
           {"", "", "provider_package_unavailable"},
       }) {
    auto root = resolve_plugin_package_root(bj::object{{"source", c.source}});
    if (c.folder.empty()) {
      EXPECT_EQ(error_of(root), c.error) << c.source;
    } else {
      ASSERT_TRUE(root) << c.source << ": " << root.error().text();
      EXPECT_EQ(root->string(), c.folder);
    }
  }
}

TEST_F(McpRuntimeFoldersTest, TheWorkingFolderStaysInsideThePackage) {
  struct Case {
    std::optional<std::string> cwd;
    std::string folder;  // relative to the root; empty: refused with `error`
    std::string error;
  };
  // Only the final place counts: "../pkg/sub" leaves the package and comes back, so it is accepted
  // as "sub". "out" is refused because its link target lies elsewhere, and "file.txt" shares the
  // escape code because it is inside but not a folder.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, ".", ""},
           {".", ".", ""},
           {"./sub/deep", "sub/deep", ""},
           {"sub/deep/..", "sub", ""},
           {"../pkg/sub", "sub", ""},
           {"..", "", "plugin_mcp_working_directory_escape"},
           {"sub/../..", "", "plugin_mcp_working_directory_escape"},
           {"/tmp", "", "plugin_mcp_working_directory_escape"},
           {"out", "", "plugin_mcp_working_directory_escape"},
           {"file.txt", "", "plugin_mcp_working_directory_escape"},
           {"missing", "", "plugin_mcp_working_directory_unavailable"},
       }) {
    auto folder = resolve_plugin_mcp_working_directory(root_, c.cwd);
    if (c.folder.empty()) {
      EXPECT_EQ(error_of(folder), c.error) << c.cwd.value_or("<none>");
    } else {
      ASSERT_TRUE(folder) << c.cwd.value_or("<none>") << ": " << folder.error().text();
      // Both sides are canonical, so the comparison holds even where the temporary path contains
      // links.
      EXPECT_EQ(*folder, fs::canonical(root_ / c.folder));
    }
  }
  // With no `cwd` given, the failure can only come from the package root having no canonical form.
  EXPECT_EQ(error_of(resolve_plugin_mcp_working_directory(temp_path() / "gone", std::nullopt)),
            "plugin_mcp_working_directory_unavailable");
}

TEST_F(McpRuntimeFoldersTest, CommandsPlaceholdersAndEnvironment) {
  // Several levels deep and not created beforehand, so the call has to make the parents as well.
  const fs::path data_folder = temp_path() / "state" / "plugins" / "data" / "acme";
  auto dirs = prepare_plugin_mcp_dirs(root_, data_folder);
  ASSERT_TRUE(dirs) << dirs.error().text();
  EXPECT_EQ(dirs->root, canonical_root());
  EXPECT_EQ(dirs->data, data_folder);
  EXPECT_TRUE(fs::is_directory(dirs->data));
  EXPECT_EQ(error_of(prepare_plugin_mcp_dirs(temp_path() / "gone", data_folder)),
            "plugin_mcp_working_directory_unavailable");
  EXPECT_EQ(error_of(prepare_plugin_mcp_dirs(root_, std::nullopt)),
            "plugin_mcp_data_directory_failed");
  // A data folder that cannot be made (a file stands in its way).
  EXPECT_EQ(error_of(prepare_plugin_mcp_dirs(root_, root_ / "file.txt" / "data")),
            "plugin_mcp_data_directory_failed");

  // Taken from the canonical root because the expansion inserts `dirs.root`, which is canonical,
  // while the data folder is inserted just as it was passed in.
  const std::string root = canonical_root().string();
  const std::string data = dirs->data.string();
  // Uses the four placeholders in one text, the first with a path suffix, to show that the
  // surrounding characters are kept.
  EXPECT_EQ(expand_plugin_path_placeholders(
                "${PLUGIN_ROOT}/a:${CLAUDE_PLUGIN_ROOT}:${PLUGIN_DATA}:${CLAUDE_PLUGIN_DATA}", *dirs),
            root + "/a:" + root + ":" + data + ":" + data);
  struct Case {
    std::string command;
    std::string resolved;  // empty: refused with `error`
    std::string error;
  };
  // Commands beginning with "./" must exist and end up in the package after links and ".." are
  // resolved: "./out/run" exists but lands in the outside folder. A bare "node" comes back
  // unchanged and is not looked up.
  for (const Case& c : std::vector<Case>{
           {"node", "node", ""},
           {"./bin/run", root + "/bin/run", ""},
           // The placeholder form is taken as written: no existence or containment test.
           {"${PLUGIN_ROOT}/../elsewhere", root + "/../elsewhere", ""},
           {"./bin/missing", "", "plugin_mcp_command_unavailable"},
           {"./out/run", "", "plugin_mcp_command_escape"},
           {"./../outside/run", "", "plugin_mcp_command_escape"},
       }) {
    auto resolved = resolve_plugin_mcp_command(*dirs, c.command);
    if (c.resolved.empty()) {
      EXPECT_EQ(error_of(resolved), c.error) << c.command;
    } else {
      ASSERT_TRUE(resolved) << c.command << ": " << resolved.error().text();
      EXPECT_EQ(*resolved, c.resolved);
    }
  }
  // Compares the whole map, so an additional variable would fail the test just as a missing one
  // would.
  EXPECT_EQ(plugin_mcp_env(*dirs), (std::map<std::string, std::string>{{"CLAUDE_PLUGIN_DATA", data},
                                                                        {"CLAUDE_PLUGIN_ROOT", root},
                                                                        {"PLUGIN_DATA", data},
                                                                        {"PLUGIN_ROOT", root}}));
}

}  // namespace
}  // namespace nuvra::domain::plugins
