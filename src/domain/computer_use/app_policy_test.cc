// App policy tiers and path component texts against their cases.
#include "domain/computer_use/app_policy.h"

#include <gtest/gtest.h>

namespace nuvra::domain::computer_use {
namespace {

TEST(AppPolicyTest, Tiers) {
  struct Case {
    AppPolicySubject subject;
    std::string tier;
  };
  const Case cases[] = {
      {{"C:\\Program Files\\KeePassXC\\KeePassXC.exe", {}, {}}, "read"},
      {{"Banking Helper", {}, {}}, "read"},
      {{"Bankingo", {}, {}}, "full"},
      {{"Notes", {}, std::string("我的钱包 - Notes")}, "read"},
      {{"Notes", {}, std::string("My PASSWORD list")}, "read"},
      {{"Notes", {}, std::string("passwordless login")}, "full"},
      {{"Windows PowerShell", std::string("powershell.exe"), {}}, "full"},
      {{"pwsh.exe", {}, {}}, "click"},
      {{"Visual Studio Code", {}, {}}, "click"},
      {{"Cursor", {}, {}}, "click"},
      {{"Google Chrome", std::string("com.google.Chrome"), {}}, "read"},
      {{"Microsoft Edge", {}, {}}, "read"},
      {{"msedge.exe", {}, {}}, "read"},
      {{"explorer.exe", {}, {}}, "read"},
      {{"Finder", std::string("com.apple.finder"), {}}, "read"},
      {{"Pathfinder", {}, {}}, "full"},
      {{{}, {}, {}}, "full"},
      {{{}, {}, std::string("支付宝")}, "read"},
      {{"支付宝", {}, {}}, "read"},
      {{"Calculator", std::string("com.apple.calculator"), {}}, "full"},
      // A terminal that handles payments stays read-only: sensitivity comes first.
      {{"Payment Terminal", {}, {}}, "read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_policy_tier(c.subject), c.tier)
        << c.subject.app_name.value_or("-") << " / " << c.subject.window_title.value_or("-");
  }
}

TEST(AppPolicyTest, SystemSettingsExecutablesThatAreSensitiveAreNotSettings) {
  EXPECT_TRUE(is_system_settings_app({"SystemSettings.exe", {}, {}}));
  EXPECT_FALSE(is_system_settings_app({"explorer.exe", {}, std::string("bank statements")}));
  EXPECT_TRUE(is_system_settings_app({"System Settings", {}, {}}));
  EXPECT_FALSE(is_system_settings_app({"Settings Sync", {}, {}}));
}

TEST(AppPolicyTest, PathComponentTexts) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"C:\\a\\..\\b.txt", {"C:", "\\", "a", "..", "b.txt"}},
      {"C:rel\\x", {"C:", "rel", "x"}},
      {"\\\\server\\share\\dir\\f", {"\\\\server\\share", "\\", "dir", "f"}},
      {".\\a//b", {".", "a", "b"}},
      {"/root/x", {"\\", "root", "x"}},
      {"a\\b\xFF\\c", {"a"}},
      {"\xFF\\c", {}},
      {"", {}},
  };
  for (const auto& [path, texts] : cases) EXPECT_EQ(path_component_texts(path), texts) << path;
}

}  // namespace
}  // namespace nuvra::domain::computer_use
