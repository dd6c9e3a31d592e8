// Completing the extension's browser target: generated ids, the page's domain, and the profile
// found by the extension's instance id in a fake user-data tree.
#include "domain/browser_extension/target_descriptor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;

class TargetDescriptorTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_CHROME_PROFILE_ROOTS");
    env_.set("LOCALAPPDATA", (temp_path() / "local").string());
  }
  // A profile whose extension storage holds the instance id.
  static void profile(const fs::path& root, const std::string& name, std::string_view holds) {
    nuvra::testing::write_file(
        root / name / "Local Extension Settings" / "extabc" / "000003.log",
        fmt::format("\x01\x02key{}\x00tail", holds));
  }
  static BrowserTargetDescriptor target(std::optional<std::string> instance = "inst-42") {
    BrowserTargetDescriptor d;
    d.extension_id = "extabc";
    d.extension_instance_id = std::move(instance);
    d.window_id = 7;
    d.provider_id = " ";
    return d;
  }
  nuvra::testing::ScopedEnv env_;
};

TEST_F(TargetDescriptorTest, IdsDefaultsAndTheUnresolvedOutcome) {
  struct Case {
    std::optional<std::string> instance;
    std::optional<std::int64_t> window;
    std::optional<std::uint64_t> tab;
    std::string id;
  };
  const std::vector<Case> cases = {{"Ab.c", 7, std::nullopt, "btd-Ab-c-7-tab"},
                                   {std::nullopt, -5, 12, "btd-extension--5-12"},
                                   {"--x_y", std::nullopt, std::nullopt, "btd-x_y-window-tab"},
                                   // A character of several bytes is one "-".
                                   {"a\xC3\xA9"
                                    "b",
                                    1, 2, "btd-a-b-1-2"}};
  for (const auto& c : cases) {
    BrowserTargetDescriptor d;
    d.provider_id = "";
    d.extension_instance_id = c.instance;
    d.window_id = c.window;
    d.tab_id = c.tab;
    d.url = "https://Mail.Example.com/inbox";
    const auto done = complete_target_descriptor(d);
    EXPECT_EQ(done.target_id, c.id);
    EXPECT_EQ(done.provider_id, "nuvra-chrome-extension");
    EXPECT_EQ(done.domain, std::optional<std::string>("mail.example.com"));
    EXPECT_TRUE(done.connected);
    EXPECT_TRUE(done.last_seen_at);
    EXPECT_FALSE(done.profile_resolved);
    EXPECT_EQ(done.profile_resolution_source, std::optional<std::string>("unresolved"));
    EXPECT_EQ(done.profile_resolution_error,
              std::optional<std::string>(
                  "Extension instance was not found in local Chrome profile storage."));
  }
  // A given id and domain stay.
  BrowserTargetDescriptor kept = target();
  kept.target_id = "mine";
  kept.domain = "given";
  kept.url = "https://other.example/";
  const auto done = complete_target_descriptor(kept);
  EXPECT_EQ(done.target_id, "mine");
  EXPECT_EQ(done.domain, std::optional<std::string>("given"));
}

TEST_F(TargetDescriptorTest, TheProfileHoldingTheInstanceIdIsFound) {
  const fs::path chrome = temp_path() / "local" / "Google" / "Chrome" / "User Data";
  nuvra::testing::write_file(
      chrome / "Local State",
      R"({"profile":{"info_cache":{"Profile 1":{"name":"  Work  "},"Profile 2":{"name":" ",)"
      R"("shortcut_name":"Ignored"}}}})");
  profile(chrome, "Profile 1", "other-instance");
  profile(chrome, "Profile 2", "inst-42");
  const auto done = complete_target_descriptor(target());
  ASSERT_TRUE(done.profile_resolved) << done.profile_resolution_error.value_or("");
  EXPECT_EQ(done.profile_directory, std::optional<std::string>("Profile 2"));
  // The first key present decides: a blank name falls back to the folder name.
  EXPECT_EQ(done.profile_display_name, std::optional<std::string>("Profile 2"));
  EXPECT_EQ(done.browser_display_name, std::optional<std::string>("Google Chrome"));
  EXPECT_EQ(done.profile_resolution_source,
            std::optional<std::string>("chrome_local_extension_settings"));
  EXPECT_FALSE(done.profile_resolution_error);
  EXPECT_TRUE(done.resolved_at);

  // A resolved descriptor is not searched again; it only gains resolvedAt.
  BrowserTargetDescriptor resolved = target("not-anywhere");
  resolved.profile_resolved = true;
  resolved.profile_directory = "Kept";
  const auto again = complete_target_descriptor(resolved);
  EXPECT_EQ(again.profile_directory, std::optional<std::string>("Kept"));
  EXPECT_TRUE(again.resolved_at);
}

TEST_F(TargetDescriptorTest, FamiliesRootsAndTheDefaultProfile) {
  struct Case {
    std::string family;
    std::vector<std::string> root;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"Brave", {"BraveSoftware", "Brave-Browser", "User Data"}, "Brave"},
      {"opera", {"Google", "Chrome", "User Data"}, "Opera"},
      {"EDGE", {"Microsoft", "Edge", "User Data"}, "Microsoft Edge"},
      {"chromium", {"Chromium", "User Data"}, "Chromium"},
      {"firefox", {"Google", "Chrome", "User Data"}, "Google Chrome"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    fs::remove_all(temp_path() / "local");
    fs::path root = temp_path() / "local";
    for (const auto& part : c.root) root /= part;
    // No Local State at all: "Default" is still tried.
    profile(root, "Default", "inst-42");
    BrowserTargetDescriptor d = target();
    d.browser_family = c.family;
    const auto done = complete_target_descriptor(d);
    ASSERT_TRUE(done.profile_resolved);
    EXPECT_EQ(done.profile_directory, std::optional<std::string>("Default"));
    EXPECT_EQ(done.browser_display_name, std::optional<std::string>(c.display));
  }
}

TEST_F(TargetDescriptorTest, TheRootListReplacesTheFamilyRoot) {
  const fs::path listed = temp_path() / "listed";
  profile(listed, "Default", "inst-42");
  env_.set("NUVRA_CHROME_PROFILE_ROOTS", " ; " + (temp_path() / "none").string() + " ;" +
                                             listed.string() + ";");
  EXPECT_TRUE(complete_target_descriptor(target()).profile_resolved);
  // Only separators and blanks: the family's root, which holds nothing here.
  env_.set("NUVRA_CHROME_PROFILE_ROOTS", " ; ;");
  EXPECT_FALSE(complete_target_descriptor(target()).profile_resolved);
  const fs::path chrome = temp_path() / "local" / "Google" / "Chrome" / "User Data";
  profile(chrome, "Default", "inst-42");
  EXPECT_TRUE(complete_target_descriptor(target()).profile_resolved);
}

TEST_F(TargetDescriptorTest, ByteSearchBudgetAndLargeFiles) {
  const fs::path dir = temp_path() / "tree";
  for (int i = 0; i < 25; ++i) {
    nuvra::testing::write_file(dir / fmt::format("f{:02}", i), "nothing here");
  }
  // The search follows the folder's listing order: put the bytes in its 24th, then 25th file.
  std::vector<fs::path> listed;
  for (const auto& entry : fs::directory_iterator(dir)) listed.push_back(entry.path());
  ASSERT_EQ(listed.size(), 25u);
  EXPECT_FALSE(directory_contains_bytes(dir, "needle", 24));
  nuvra::testing::write_file(listed[23], "xx needle yy");
  EXPECT_TRUE(directory_contains_bytes(dir, "needle", 24));
  nuvra::testing::write_file(listed[23], "nothing here");
  nuvra::testing::write_file(listed[24], "xx needle yy");
  EXPECT_FALSE(directory_contains_bytes(dir, "needle", 24));
  EXPECT_TRUE(directory_contains_bytes(dir, "needle", 25));
  EXPECT_FALSE(directory_contains_bytes(dir, "", 25));
  EXPECT_FALSE(directory_contains_bytes(dir, "needle", 0));
  EXPECT_FALSE(directory_contains_bytes(temp_path() / "missing", "needle", 25));

  const fs::path big = temp_path() / "big";
  nuvra::testing::write_file(big / "large", std::string(2'000'001, 'a') + "needle");
  EXPECT_FALSE(directory_contains_bytes(big, "needle", 24));
  nuvra::testing::write_file(big / "small", "needle");
  EXPECT_TRUE(directory_contains_bytes(big, "needle", 1));  // the large file did not count
  // A sub-folder is searched too.
  nuvra::testing::write_file(temp_path() / "nested" / "a" / "b" / "c", "needle");
  EXPECT_TRUE(directory_contains_bytes(temp_path() / "nested", "needle", 1));
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
