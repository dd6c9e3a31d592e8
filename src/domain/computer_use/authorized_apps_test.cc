// Authorized apps: the app key, the loaded list's normalisation, process-bound bundle ids,
// targets judged by their owner or their metadata, and a broken file that authorizes nothing.
#include "domain/computer_use/authorized_apps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::computer_use {
namespace {

class AuthorizedAppsTest : public testing::TestEnvironment {
 protected:
  void store(std::string_view text) {
    std::filesystem::create_directories(computer_use_authorized_apps_path().parent_path());
    std::ofstream(computer_use_authorized_apps_path(), std::ios::trunc) << text;
  }
};

TEST(ComputerUseAppKey, PreferenceAndCase) {
  EXPECT_EQ(computer_use_app_key(" Com.Example.App ", "Example", "/x"), "bundle:com.example.app");
  EXPECT_EQ(computer_use_app_key("  ", "Example", " C:\\Apps\\X.EXE "), "path:c:\\apps\\x.exe");
  EXPECT_EQ(computer_use_app_key(std::nullopt, " Élan ", std::nullopt), "name:élan");
  EXPECT_EQ(computer_use_app_key(std::nullopt, std::nullopt, std::nullopt), "name:unknown");
}

TEST_F(AuthorizedAppsTest, EntriesAuthorizeByTheirOwnKey) {
  store(R"({"schemaVersion":1,"apps":[
    {"appName":"Editor","bundleId":" COM.Editor ","path":"/opt/editor","authorized":true},
    {"appName":"Editor twin","bundleId":"com.editor","authorized":false},
    {"appName":"Viewer","path":"/opt/viewer","authorized":false},
    {"appName":" Notepad ","bundleId":"windows:pid:4242","authorized":true},
    {"appName":"","bundleId":"","path":"","authorized":true},
    {"appName":"","path":" /bin/tool ","authorized":true}]})");
  const auto apps = load_computer_use_authorized_apps();
  ASSERT_EQ(apps.apps.size(), 4u);
  // Sorted by key.
  EXPECT_EQ(apps.apps[2].app_name, "/bin/tool");
  EXPECT_EQ(apps.apps[3].app_name, "Viewer");

  // The later entry for the same app replaces the earlier one.
  EXPECT_FALSE(is_computer_use_app_authorized("bundle:com.editor", std::nullopt));
  EXPECT_EQ(apps.apps[0].app_name, "Editor twin");
  // Matched through the bundle id only.
  EXPECT_FALSE(is_computer_use_app_authorized("path:/opt/editor", std::nullopt));
  EXPECT_FALSE(is_computer_use_app_authorized("path:/opt/viewer", std::nullopt));
  EXPECT_FALSE(is_computer_use_app_authorized("bundle:windows:pid:4242", std::nullopt));
  EXPECT_FALSE(is_computer_use_app_authorized("bundle:windows:pid:4242", "Calc"));
  EXPECT_TRUE(is_computer_use_app_authorized("bundle:windows:pid:4242", " NOTEPAD"));
  EXPECT_TRUE(is_computer_use_app_authorized("path:/bin/tool", std::nullopt));
}

TEST_F(AuthorizedAppsTest, TargetsByOwnerOrMetadata) {
  store(R"({"schemaVersion":1,"apps":[
    {"appName":"Editor","bundleId":"com.editor","authorized":true},
    {"appName":"Shell","path":"/bin/sh","authorized":true}]})");
  ComputerUseTarget owned{true, " Com.Editor ", std::nullopt, nullptr};
  EXPECT_TRUE(is_computer_use_target_authorized(owned));
  ComputerUseTarget by_meta{true, std::nullopt, std::nullopt,
                            *json::parse(R"({"path":"/BIN/SH","app":"Shell"})")};
  EXPECT_TRUE(is_computer_use_target_authorized(by_meta));
  // A kind without an owner is judged by its metadata alone.
  ComputerUseTarget screen{false, "com.editor", std::nullopt, *json::parse(R"({"app":7})")};
  EXPECT_FALSE(is_computer_use_target_authorized(screen));
  screen.metadata = *json::parse(R"({"bundleId":"com.editor"})");
  EXPECT_TRUE(is_computer_use_target_authorized(screen));
  EXPECT_FALSE(is_computer_use_target_authorized({true, std::nullopt, std::nullopt, nullptr}));
}

TEST_F(AuthorizedAppsTest, ABrokenFileAuthorizesNothing) {
  for (std::string_view broken :
       {"{", R"({"schemaVersion":1})", R"({"schemaVersion":1,"apps":[{"appName":"X"}]})"}) {
    store(broken);
    EXPECT_TRUE(load_computer_use_authorized_apps().apps.empty()) << broken;
    EXPECT_FALSE(is_computer_use_app_authorized("name:x", std::nullopt)) << broken;
  }
  std::filesystem::remove(computer_use_authorized_apps_path());
  EXPECT_TRUE(load_computer_use_authorized_apps().apps.empty());
}

}  // namespace
}  // namespace nuvra::domain::computer_use

namespace nuvra::domain::computer_use {
namespace {

class AuthorizedAppsSaveTest : public nuvra::testing::TestEnvironment {};

TEST_F(AuthorizedAppsSaveTest, SavesTheNormalisedListSortedByKey) {
  auto saved = save_computer_use_authorized_apps({
      {" Notes ", std::nullopt, std::nullopt, false, std::nullopt},
      {"notes", std::nullopt, std::nullopt, true, std::string(" ")},
      {"", std::nullopt, std::string("/opt/tool"), true, std::nullopt},
      {" ", std::string(" "), std::string(""), true, std::nullopt},
      {"Zed", std::string("dev.zed"), std::nullopt, true, std::string("2026-01-01T00:00:00Z")},
  });
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->apps.size(), 3u);
  EXPECT_EQ(saved->apps[0].app_name, "Zed");  // "bundle:" sorts first
  EXPECT_EQ(saved->apps[1].app_name, "notes");
  EXPECT_TRUE(saved->apps[1].authorized);  // the later item wins
  EXPECT_FALSE(saved->apps[1].authorized_at);
  EXPECT_EQ(saved->apps[2].app_name, "/opt/tool");
  const std::string text = nuvra::testing::read_file(computer_use_authorized_apps_path());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"apps\": [\n")) << text;
  EXPECT_EQ(load_computer_use_authorized_apps().apps.size(), 3u);
  EXPECT_TRUE(is_computer_use_app_authorized(computer_use_app_key("dev.zed", std::nullopt, std::nullopt),
                                             std::nullopt));
}

}  // namespace
}  // namespace nuvra::domain::computer_use

namespace nuvra::domain::computer_use {
namespace {

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AuthorizedAppsReplaceTest : public nuvra::testing::TestEnvironment {};

// The list is never rewritten in place: a writer stopped half-way would leave a cut file that
// reads as no app at all.
TEST_F(AuthorizedAppsReplaceTest, ASaveSwapsInANewFileAndAFailedOneLeavesNoScraps) {
  ASSERT_TRUE(save_computer_use_authorized_apps({{"Old", std::nullopt, std::nullopt, true, {}}}));
  const std::filesystem::path path = computer_use_authorized_apps_path();
  const std::filesystem::path kept = path.parent_path() / "kept-link";
  std::filesystem::create_hard_link(path, kept);
  const std::string before = nuvra::testing::read_file(kept);

  ASSERT_TRUE(save_computer_use_authorized_apps({{"New", std::nullopt, std::nullopt, true, {}}}));
  // The old file's bytes are untouched (its name now holds another file).
  EXPECT_EQ(nuvra::testing::read_file(kept), before);
  ASSERT_EQ(load_computer_use_authorized_apps().apps.size(), 1u);
  EXPECT_EQ(load_computer_use_authorized_apps().apps[0].app_name, "New");
  EXPECT_EQ(folder_names(path.parent_path()),
            (std::vector<std::string>{"authorized-apps.json", "kept-link"}));

  // A target that cannot be replaced: the error names the step, no temporary file stays.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "inside");
  auto refused = save_computer_use_authorized_apps({{"X", std::nullopt, std::nullopt, true, {}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("computer_use_authorized_apps_write_failed: "))
      << refused.error().text();
  EXPECT_EQ(folder_names(path.parent_path()),
            (std::vector<std::string>{"authorized-apps.json", "kept-link"}));
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

}  // namespace
}  // namespace nuvra::domain::computer_use
