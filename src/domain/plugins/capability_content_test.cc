// A plugin capability's chat context text: the lookups and their texts, paths held inside the
// plugin's folder (links too), the byte limit and the whole-file digest.
#include "domain/plugins/capability_content.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "domain/plugins/managed_packages.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

class FakeSources : public PluginContentSources {
 public:
  Result<std::vector<PluginContentRecord>> installed_plugins() const override { return plugins; }
  Result<fs::path> codex_plugin_cache_dir(std::string_view reference) const override {
    if (reference == "known") return codex_dir;
    return PluginContentSources::codex_plugin_cache_dir(reference);
  }
  std::vector<PluginContentRecord> plugins;
  fs::path codex_dir;
};

class PluginContentTest : public testing::TestEnvironment {
 protected:
  // Builds one plugin whose source is a plain folder, with a capability for each outcome: guide
  // can be read, runner has a readable file but the wrong kind, and docs has the right kind but no
  // path.
  void SetUp() override {
    TestEnvironment::SetUp();
    // Placed beside the data directory, so root_'s parent is still inside the test's own area and
    // can hold the files that links lead out to.
    root_ = data_dir().parent_path() / "plugin-root";
    fs::create_directories(root_ / "skills");
    write(root_ / "skills" / "guide.md", "# Guide\nhello");
    PluginContentRecord plugin{"acme.tools", root_.string(), {}};
    plugin.runtime_capabilities = {
        {"guide", "skill", "Guide", "skills/guide.md", boost::json::object{{"k", 1}}},
        {"runner", "tool", "Runner", "skills/guide.md", nullptr},
        {"docs", "documentation", "Docs", std::nullopt, nullptr},
    };
    sources_.plugins = {plugin};
  }
  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Leaving max out passes no limit, so the read falls back to its default.
  Result<PluginRuntimeCapabilityContent> read(std::string plugin, std::string capability,
                                              std::optional<std::uint64_t> max = std::nullopt) {
    return read_plugin_runtime_capability_content(sources_, {plugin, capability, max});
  }
  // The lockfile's only plugin, with one skill capability "guide" at skills/guide.md.
  static void store_guide_plugin(const std::string& source) {
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      lockfile.plugins["acme.tools"] = boost::json::object{
          {"pluginId", "acme.tools"},
          {"source", source},
          {"runtimeCapabilities",
           boost::json::array{boost::json::object{{"capabilityId", "guide"},
                                                  {"capabilityKind", "skill"},
                                                  {"displayName", "Guide"},
                                                  {"sourcePath", "skills/guide.md"},
                                                  {"metadataJson", nullptr}}}}};
      return ok();
    }));
  }
  // Changes guide, the first capability, and leaves the other two as they were.
  void source_path(std::string path) {
    sources_.plugins[0].runtime_capabilities[0].source_path = std::move(path);
  }

  fs::path root_;
  FakeSources sources_;
};

TEST_F(PluginContentTest, ReadsTheTextWithItsRecord) {
  // The spaces around both ids are trimmed before the lookup, and the answer carries the stored
  // ids.
  auto got = read(" acme.tools ", "  guide ");
  ASSERT_TRUE(got) << got.error().text();
  // The whole JSON text is compared, which also fixes the member names and their order.
  EXPECT_EQ(to_json_text(*got),
            R"({"schemaVersion":1,"pluginId":"acme.tools","capabilityId":"guide",)"
            R"("capabilityKind":"skill","displayName":"Guide","sourcePath":"skills/guide.md",)"
            R"("contentMarkdown":"# Guide\nhello","digest":"sha256:)" +
                sha256_hex_of_bytes("# Guide\nhello") +
                R"(","truncated":false,"metadataJson":{"k":1}})");
}

TEST_F(PluginContentTest, LookupRefusals) {
  // An id made of spaces is empty after trimming and is refused before any plugin is looked up.
  EXPECT_EQ(read("acme.tools", "   ").error().text(), "plugin id and capability id are required");
  EXPECT_EQ(read("other", "guide").error().text(), "plugin is not installed");
  EXPECT_EQ(read("acme.tools", "nope").error().text(), "plugin runtime capability was not found");
  // runner points at the same existing file as guide, so the refusal can come only from its kind.
  EXPECT_EQ(read("acme.tools", "runner").error().text(),
            "runtime capability runner does not expose readable chat context");
  EXPECT_EQ(read("acme.tools", "docs").error().text(),
            "plugin runtime capability has no readable source path");
  sources_.plugins[0].install_source_ref = (root_ / "missing").string();
  EXPECT_EQ(read("acme.tools", "guide").error().text(),
            "plugin runtime capability content source is not readable");
  sources_.plugins[0].install_source_ref = "codex-plugin://unknown";
  EXPECT_TRUE(read("acme.tools", "guide").error().text().starts_with(
      "read Codex plugin config failed: "));
  // The same plugin now reads through the cache lookup, which shows that the prefix is removed
  // before the key is passed on.
  sources_.codex_dir = root_;
  sources_.plugins[0].install_source_ref = "codex-plugin://known";
  EXPECT_TRUE(read("acme.tools", "guide"));
  // The built-in sources know no plugin at all without a lockfile.
  EXPECT_EQ(read_plugin_runtime_capability_content(plugin_content_sources(),
                                                   {"acme.tools", "guide", std::nullopt})
                .error()
                .text(),
            "plugin is not installed");
}

TEST_F(PluginContentTest, TheBuiltInSourcesReadTheInstalledPluginsFromTheLockfile) {
  store_guide_plugin(root_.string());
  auto got = read_plugin_runtime_capability_content(plugin_content_sources(),
                                                    {"acme.tools", "guide", std::nullopt});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->content_markdown, "# Guide\nhello");
  EXPECT_EQ(got->display_name, "Guide");
  // A lockfile that cannot be read is the read's error, not an empty plugin list.
  write(data_dir() / "state" / "plugins" / "lockfile.json", "{");
  EXPECT_TRUE(read_plugin_runtime_capability_content(plugin_content_sources(),
                                                     {"acme.tools", "guide", std::nullopt})
                  .error()
                  .text()
                  .starts_with("parse plugin lockfile failed: "));
}

TEST_F(PluginContentTest, TheBuiltInSourcesFindManagedPackagesAndCodexCaches) {
  // An installed managed package: its record names the version folder that holds the files.
  storage_plane::reset_caches_for_testing();
  const std::string digest(64, 'd');
  const fs::path package = managed_package_root() / "agent" / "tools";
  // The files sit in a folder named by the digest below the package folder, and the source record
  // written below carries the same digest so that the two can be matched.
  fs::create_directories(package / digest / "skills");
  write(package / digest / "skills" / "guide.md", "# Managed");
  SourceRecord record;
  record.package.install_id = "tools";
  record.package.ecosystem = "agent";
  record.digest = digest;
  ASSERT_TRUE(write_managed_package_source(package, record));
  // And a Codex plugin of this computer's cache.
  testing::ScopedEnv env;
  const fs::path codex = data_dir().parent_path() / "codex";
  // Must be set before the reads below, as the Codex lookup finds its config and cache under this
  // folder.
  env.set("CODEX_HOME", codex.string());
  fs::create_directories(codex / "plugins/cache/mk/notes/1.0.0/.codex-plugin");
  fs::create_directories(codex / "plugins/cache/mk/notes/1.0.0/skills");
  // The plugin key is "name@marketplace": notes@mk belongs to the cache folder mk/notes, with the
  // version as a further level.
  write(codex / "config.toml", "[plugins.\"notes@mk\"]\nenabled = true\n");
  write(codex / "plugins/cache/mk/notes/1.0.0/.codex-plugin/plugin.json", "{}");
  write(codex / "plugins/cache/mk/notes/1.0.0/skills/guide.md", "# Cached");

  // Returns either the text or the error text, so successes and refusals can be compared in the
  // same way. Each call stores the plugin again with another source.
  const auto read_from = [&](std::string source) -> std::string {
    store_guide_plugin(source);
    auto got = read_plugin_runtime_capability_content(plugin_content_sources(),
                                                      {"acme.tools", "guide", std::nullopt});
    return got ? got->content_markdown : got.error().text();
  };
  EXPECT_EQ(read_from("nuvra-package://agent/tools"), "# Managed");
  // The package was written under agent, so the same name under another ecosystem finds nothing.
  EXPECT_EQ(read_from("nuvra-package://codex/tools"), "plugin_package_unavailable");
  EXPECT_EQ(read_from("codex-plugin://notes@mk"), "# Cached");
  // Refused because the config has no entry for the key, before any cached file matters.
  EXPECT_EQ(read_from("codex-plugin://other@mk"), "Codex plugin is not registered in config.toml");
}

TEST_F(PluginContentTest, PathsStayInsideThePluginFolder) {
  const std::string unsafe = "Foreign projected skill path is not a safe relative path";
  // The second path would resolve inside the folder and the third names the plugin's own file, yet
  // both are refused: the rule is about how the path is written.
  for (const std::string& path :
       {std::string("../outside.md"), std::string("skills/../skills/guide.md"),
        (root_ / "skills" / "guide.md").string()}) {
    source_path(path);
    EXPECT_EQ(read("acme.tools", "guide").error().text(), unsafe) << path;
  }
  // A link inside the folder that leads out of it.
  write(root_.parent_path() / "secret.md", "secret");
  // The path has no ".." and is relative, so it passes the spelling check and is caught only after
  // the link is resolved.
  fs::create_symlink(root_.parent_path() / "secret.md", root_ / "skills" / "link.md");
  source_path("skills/link.md");
  EXPECT_EQ(read("acme.tools", "guide").error().text(),
            "Foreign projected skill path escapes the plugin cache");
  // A sibling folder whose name only begins like the plugin's.
  fs::create_directories(root_.string() + "-evil");
  write(root_.string() + "-evil/x.md", "x");
  // The link resolves to "plugin-root-evil/x.md". A plain string prefix test against "plugin-root"
  // would accept it; comparing whole components does not.
  fs::create_symlink(root_.string() + "-evil/x.md", root_ / "sibling.md");
  source_path("sibling.md");
  EXPECT_EQ(read("acme.tools", "guide").error().text(),
            "Foreign projected skill path escapes the plugin cache");
  // A missing file fails while its path is being resolved, before the containment comparison is
  // reached.
  source_path("skills/none.md");
  EXPECT_TRUE(read("acme.tools", "guide")
                  .error()
                  .text()
                  .starts_with("resolve foreign projected skill path failed: "));
}

TEST_F(PluginContentTest, LimitsAndTheWholeFileDigest) {
  // Larger than the highest limit of 262144, so the cap itself can be observed.
  std::string big(300000, 'a');
  big[1] = static_cast<char>(0xc3);  // "é" cut at a limit of two bytes
  big[2] = static_cast<char>(0xa9);
  write(root_ / "skills" / "guide.md", big);
  const std::string digest = "sha256:" + sha256_hex_of_bytes(big);
  // A limit of 0 is raised to 1, giving one byte of text and not an empty answer.
  auto one = read("acme.tools", "guide", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->content_markdown, "a");
  EXPECT_TRUE(one->truncated);
  EXPECT_EQ(one->digest, digest);
  // Two bytes hold "a" and the first half of "é"; that half comes back as the three-byte
  // replacement character.
  auto cut = read("acme.tools", "guide", 2);
  EXPECT_EQ(cut->content_markdown, "a\xef\xbf\xbd");
  auto capped = read("acme.tools", "guide", 1000000);
  // Sizes match the limits exactly because these cuts keep "é" whole and fall between single-byte
  // characters.
  EXPECT_EQ(capped->content_markdown.size(), kLargestContentLimit);
  EXPECT_EQ(read("acme.tools", "guide")->content_markdown.size(), kDefaultContentLimit);
  write(root_ / "skills" / "guide.md", std::string(100, 'b'));
  // File size and limit are equal, the boundary at which nothing is cut and truncated stays false.
  auto exact = read("acme.tools", "guide", 100);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->content_markdown.size(), 100u);
}

}  // namespace
}  // namespace nuvra::domain::plugins
