// Runtime plugins installed from the resources: first install, unchanged, repaired, updated, a
// newer user install kept, dependencies completed by npm, and the lock written whole.
#include "tool_launch/runtime_plugins.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/runtime_root.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::tool_launch {
namespace {

namespace fs = std::filesystem;

class RuntimePluginTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(temp_path() / "bin");
    env_.set("PATH", (temp_path() / "bin").string() + ":/usr/bin:/bin");
    env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "ProgramFiles").string());
  }

  fs::path bundles() const { return temp_path() / "runtime-plugins"; }
  fs::path target() const { return storage::runtime_root() / "runtime" / "extensions" / "feishu"; }

  // A bundle of plugin "feishu" at `version`, its dependency present or left for npm.
  void bundle(std::string version, bool with_dependency = true, std::string source = "") {
    const fs::path dir = bundles() / "feishu";
    fs::remove_all(dir);
    std::string manifest = R"({"id":" feishu ","version":")" + version + R"(","packageDir":"pkg")";
    if (!source.empty()) manifest += R"(,"source":")" + source + "\"";
    nuvra::testing::write_file(dir / "manifest.json", manifest + "}");
    nuvra::testing::write_file(
        dir / "pkg" / "package.json",
        R"({"name":"feishu","version":")" + version +
            R"(","bundledDependencies":["left-pad"],"bundleDependencies":{"left-pad":"1","ws":"2"}})");
    nuvra::testing::write_file(dir / "pkg" / "openclaw.plugin.json", "{}");
    nuvra::testing::write_file(dir / "pkg" / "index.js", "// " + version);
    if (with_dependency) {
      nuvra::testing::write_file(dir / "pkg" / "node_modules" / "left-pad" / "index.js", "");
      nuvra::testing::write_file(dir / "pkg" / "node_modules" / "ws" / "index.js", "");
    }
  }

  std::string install() {
    auto outcome = install_resource_runtime_plugin(bundles(), "feishu");
    if (!outcome) return "error: " + outcome.error().text();
    return std::visit(
        [](const auto& o) -> std::string {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, PluginInstalled>) return "installed " + o.version;
          if constexpr (std::is_same_v<O, PluginRepaired>) return "repaired " + o.version;
          if constexpr (std::is_same_v<O, PluginUnchanged>) return "unchanged " + o.version;
          if constexpr (std::is_same_v<O, PluginUpdated>)
            return "updated " + o.previous.version + " -> " + o.version;
        },
        *outcome);
  }
};

TEST_F(RuntimePluginTest, InstallUnchangedRepairedAndUpdated) {
  bundle("2.0.0");
  EXPECT_EQ(install(), "installed 2.0.0");
  EXPECT_EQ(nuvra::testing::read_file(target() / "index.js"), "// 2.0.0");
  auto lock = read_plugins_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->at("feishu").source, "bundled");
  EXPECT_EQ(nuvra::testing::read_file(runtime_plugins_lock_path()).substr(0, 16),
            "{\n  \"feishu\": {\n");

  nuvra::testing::write_file(target() / "marker", "kept");
  EXPECT_EQ(install(), "unchanged 2.0.0");
  EXPECT_TRUE(fs::exists(target() / "marker")) << "nothing copied";

  fs::remove_all(target() / "node_modules" / "ws");
  EXPECT_EQ(install(), "repaired 2.0.0");
  EXPECT_TRUE(fs::exists(target() / "node_modules" / "ws"));

  bundle("2.1.0");
  EXPECT_EQ(install(), "updated 2.0.0 -> 2.1.0");
  EXPECT_EQ(nuvra::testing::read_file(target() / "index.js"), "// 2.1.0");
  for (const auto& entry : fs::directory_iterator(target().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "feishu") << "no staging or old folder left";
  }
}

TEST_F(RuntimePluginTest, ANewerUserInstallIsKeptAndTheEqualVersionRuleComesFirst) {
  bundle("2.1.0");
  ASSERT_EQ(install(), "installed 2.1.0");
  ASSERT_TRUE(write_plugin_lockfile("feishu", "2.1.0", "user"));
  bundle("2.0.9");
  EXPECT_EQ(install(), "unchanged 2.1.0");
  bundle("2.1.0");
  EXPECT_EQ(install(), "unchanged 2.1.0");
  bundle("2.2");
  EXPECT_EQ(install(), "updated 2.1.0 -> 2.2");
}

TEST_F(RuntimePluginTest, MissingDependenciesAreCompletedWithTheRealNpm) {
  if (!fs::exists("/usr/bin/npm")) FAIL() << "npm is not installed";
  // A dependency npm can install from the plugin's own folder: no registry is asked.
  for (const char* name : {"npm_config_audit", "npm_config_fund", "npm_config_update_notifier"}) {
    env_.set(name, "false");
  }
  env_.set("npm_config_offline", "true");
  bundle("1.0.0", false);
  const fs::path pkg = bundles() / "feishu" / "pkg";
  nuvra::testing::write_file(
      pkg / "package.json",
      R"({"name":"feishu","version":"1.0.0","dependencies":{"localdep":"file:./vendor/localdep"},)"
      R"("bundledDependencies":["localdep"]})");
  nuvra::testing::write_file(pkg / "vendor" / "localdep" / "package.json",
                             R"({"name":"localdep","version":"1.0.0"})");
  EXPECT_EQ(install(), "installed 1.0.0");
  EXPECT_TRUE(fs::exists(target() / "node_modules" / "localdep"));
}

TEST_F(RuntimePluginTest, AnNpmThatLeavesADependencyOutFailsAndKeepsTheOldPlugin) {
  bundle("1.0.0");
  ASSERT_EQ(install(), "installed 1.0.0");
  // The managed Node's folder comes first on the extended PATH.
  const fs::path npm = storage::runtime_root() / "node-runtime" / "bin" / "npm";
  nuvra::testing::write_file(
      npm, "#!/bin/sh\necho \"$@\" > \"$NPM_ARGS\"\nmkdir -p node_modules/left-pad\n");
  ::chmod(npm.c_str(), 0755);
  env_.set("NPM_ARGS", (temp_path() / "npm-args").string());
  bundle("1.1.0", false);
  EXPECT_EQ(install(), "error: 插件目录缺少依赖: ws");
  const std::string args = nuvra::testing::read_file(temp_path() / "npm-args");
  EXPECT_EQ(args.rfind("install --omit=dev --cache ", 0), 0u) << args;
  EXPECT_NE(args.find("nuvra-plugin-npm-cache"), std::string::npos);
  EXPECT_TRUE(verify_plugin_dir(target()));
  EXPECT_EQ(nuvra::testing::read_file(target() / "index.js"), "// 1.0.0");
  EXPECT_EQ(read_plugins_lock()->at("feishu").version, "1.0.0");
}

TEST_F(RuntimePluginTest, ChecksAndTheirTexts) {
  bundle("1.0.0");
  nuvra::testing::write_file(bundles() / "feishu" / "manifest.json",
                             R"({"id":"other","version":"1","packageDir":"pkg"})");
  EXPECT_EQ(install(), "error: 插件 manifest id 不匹配: expected feishu, got other");
  bundle("1.0.0");
  fs::remove(bundles() / "feishu" / "pkg" / "openclaw.plugin.json");
  EXPECT_EQ(install(),
            "error: 插件目录缺少 openclaw.plugin.json: " + (bundles() / "feishu" / "pkg").string());
  nuvra::testing::write_file(runtime_plugins_lock_path(), "{broken");
  EXPECT_EQ(read_plugins_lock().error().text().rfind("解析插件锁文件失败: ", 0), 0u);
  EXPECT_EQ(json_string_list(boost::json::parse(R"({"a":{"x":1,"y":2}})"), "a"),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(compare_plugin_versions({2, 1}, {2, 1, 0}), 0);
  EXPECT_EQ(compare_plugin_versions({2, 1, 1}, {2, 1}), 1);
}

TEST_F(RuntimePluginTest, APluginLeftAsideByAnInterruptedReplaceComesBack) {
  bundle("1.0.0");
  ASSERT_EQ(install(), "installed 1.0.0");
  fs::rename(target(), target().parent_path() / ".old-feishu");
  EXPECT_EQ(install(), "unchanged 1.0.0");
  EXPECT_TRUE(fs::exists(target() / "index.js"));
}

TEST(BundledRuntimePluginManifestForm, SourceMayBeMissingPackageDirMayNot) {
  struct Case {
    std::string text;
    std::optional<BundledRuntimePluginManifest> read;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {R"({"id":"f","version":"1","packageDir":"pkg"})",
       BundledRuntimePluginManifest{"f", "1", std::nullopt, "pkg"}},
      {R"({"packageDir":"pkg","source":"npm","version":"1","id":"f","extra":[]})",
       BundledRuntimePluginManifest{"f", "1", "npm", "pkg"}},
      {R"({"id":"f","version":"1","source":null,"packageDir":"pkg"})",
       BundledRuntimePluginManifest{"f", "1", std::nullopt, "pkg"}},
      // The array form in the table's order: the source before the package folder.
      {R"(["f","1","npm","pkg"])", BundledRuntimePluginManifest{"f", "1", "npm", "pkg"}},
      {R"({"id":"f","version":"1","source":"npm"})", std::nullopt, "missing field `packageDir`"},
      {R"({"id":"f","packageDir":"pkg"})", std::nullopt, "missing field `version`"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<BundledRuntimePluginManifest>(c.text);
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
    }
  }
}

}  // namespace
}  // namespace nuvra::tool_launch
