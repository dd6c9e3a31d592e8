// Runtime plugin status rows over a real extensions folder: each of the five texts, the allow
// list and entries read strictly, and a lock entry that stands for the installation.
#include "tool_launch/runtime_plugin_status.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::tool_launch {
namespace {

namespace bj = boost::json;

// Holds the inputs of a row as members. row() reads them at the time of the call, so a test can
// replace the configuration halfway and ask again.
class RuntimePluginStatusTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    extensions_ = temp_path() / "extensions";
    nuvra::testing::write_file(extensions_ / "complete" / "package.json", "{}");
    nuvra::testing::write_file(extensions_ / "complete" / "openclaw.plugin.json", "{}");
    // Lacks openclaw.plugin.json, so this folder must not count as installed.
    nuvra::testing::write_file(extensions_ / "half" / "package.json", "{}");
  }
  LocalRuntimePluginStatus row(std::string_view name) {
    return local_runtime_plugin_status_row(name, allow_, entries_, lock_, extensions_);
  }
  std::filesystem::path extensions_;
  // The number 7 checks that an item which is no string is passed over without an error.
  bj::value allow_ = bj::array{"only-allowed", "allowed-off", "stringy", 7};
  // "stringy" and "stringy-out" have the same entry with a string where a boolean belongs. Only
  // the first is in the allow list, so it alone ends up enabled.
  bj::value entries_ = bj::object{{"allowed-off", bj::object{{"enabled", false}}},
                                  {"complete", bj::object{{"enabled", true}}},
                                  {"stringy", bj::object{{"enabled", "true"}}},
                                  {"stringy-out", bj::object{{"enabled", "true"}}},
                                  {"locked", bj::object{{"enabled", false}}},
                                  {"half", "not an object"}};
  // No folder exists for "locked", so its installed flag can come from nowhere but this record.
  RuntimePluginLock lock_ = {{"locked", {"1.2.0", "bundled", "2026-12-01T00:00:00Z"}}};
};

TEST_F(RuntimePluginStatusTest, TheFiveTexts) {
  struct Case {
    std::string name;
    bool enabled, allowed, installed;
    std::string text;
  };
  // "only-allowed" has no entry and is enabled through the allow list alone; "complete" is the
  // reverse, enabled by its entry without being allowed.
  const Case cases[] = {
      {"only-allowed", true, true, false, "已启用，但本地运行时未检测到安装产物"},
      {"complete", true, false, true, "已启用且本地运行时可用"},
      {"allowed-off", false, true, false, "已加入 allow，但当前未显式启用"},
      {"locked", false, false, true, "本地运行时已安装，但当前配置未启用"},
      {"half", false, false, false, "存在配置痕迹，但尚未安装到本地运行时"},
      {"stringy", true, true, false, "已启用，但本地运行时未检测到安装产物"},
      {"stringy-out", false, false, false, "存在配置痕迹，但尚未安装到本地运行时"},
  };
  for (const Case& c : cases) {
    const LocalRuntimePluginStatus r = row(c.name);
    EXPECT_EQ(r.enabled, c.enabled) << c.name;
    EXPECT_EQ(r.allowed, c.allowed) << c.name;
    EXPECT_EQ(r.installed, c.installed) << c.name;
    EXPECT_EQ(r.status_text, c.text) << c.name;
  }
  EXPECT_EQ(row("locked").version, "1.2.0");
  EXPECT_EQ(row("locked").source, "bundled");
  // Found through its folder, which yields no version; that comes from the lock.
  EXPECT_EQ(row("complete").version, std::nullopt);
  // Configuration members of the wrong shape count as empty.
  allow_ = bj::object{};
  // With the entries gone "complete" loses its enabled flag but stays installed, since the folder
  // is judged apart from the configuration.
  entries_ = bj::array{};
  EXPECT_FALSE(row("only-allowed").allowed);
  EXPECT_TRUE(row("complete").installed);
  EXPECT_FALSE(row("complete").enabled);
}

}  // namespace
}  // namespace nuvra::tool_launch
