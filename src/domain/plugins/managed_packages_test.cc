// The managed package store: install ids, source.json records, listing in ecosystem order,
// discarding staged packages, package references and their removal.
#include "domain/plugins/managed_packages.h"

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

const std::string kDigest(64, 'a');

SourceRecord record(std::string id, std::string ecosystem) {
  SourceRecord r;
  r.package.install_id = std::move(id);
  r.package.ecosystem = std::move(ecosystem);
  r.package.name = "tools";
  r.package.origin.url = "https://github.com/acme/tools";
  r.package.origin.commit = std::string(40, 'c');
  r.digest = kDigest;
  return r;
}

class ManagedPackagesTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  fs::path install(const SourceRecord& r) {
    const fs::path folder = managed_package_root() / r.package.ecosystem / r.package.install_id;
    fs::create_directories(folder / r.digest);
    EXPECT_TRUE(write_managed_package_source(folder, r));
    return folder;
  }
};

TEST_F(ManagedPackagesTest, InstallIds) {
  for (const std::string_view id : {"a", "acme-tools-1f2e", "0-9"}) {
    EXPECT_TRUE(validate_managed_package_id(id)) << id;
  }
  const std::string longest(96, 'a');
  EXPECT_TRUE(validate_managed_package_id(longest));
  for (const std::string& id : {std::string(), std::string(97, 'a'), std::string("Acme"),
                                std::string("a_b"), std::string("a.b"), std::string("a/b"),
                                std::string(".."), std::string("é")}) {
    auto checked = validate_managed_package_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().text(), "plugin_package_unavailable");
  }
  EXPECT_EQ(managed_package_url("codex", "acme-tools"), "nuvra-package://codex/acme-tools");
}

TEST_F(ManagedPackagesTest, SourceRecordsListAndResolve) {
  const fs::path codex = install(record("tools", "codex"));
  install(record("tools", "agent"));
  install(record("other", "claude"));
  // An unreadable record is left out of the list and counts as absent.
  fs::create_directories(managed_package_root() / "claude" / "broken");
  testing::write_file(managed_package_root() / "claude" / "broken" / "source.json", "{");

  const std::string written = testing::read_file(codex / "source.json");
  EXPECT_TRUE(written.starts_with("{\n  \"package\": {\n    \"installId\": \"tools\",")) << written;
  EXPECT_FALSE(fs::exists(codex / "source.json.tmp"));

  const auto listed = list_managed_packages();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].ecosystem, "codex");
  EXPECT_EQ(listed[1].ecosystem, "claude");
  EXPECT_EQ(listed[2].ecosystem, "agent");

  auto found = find_installed_managed_package("tools");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, codex) << "codex is searched first";
  EXPECT_FALSE(find_installed_managed_package("broken"));
  EXPECT_FALSE(find_installed_managed_package("../codex/tools"));

  auto content = resolve_managed_package_url("nuvra-package://codex/tools");
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(**content, codex / kDigest);
  auto plain = resolve_managed_package_url("/home/me/plugin");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
  for (const char* bad : {"nuvra-package://codex", "nuvra-package://codex/Tools",
                          "nuvra-package://other/tools", "nuvra-package://claude/broken",
                          "nuvra-package://claude/missing"}) {
    auto refused = resolve_managed_package_url(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "plugin_package_unavailable");
  }
  // A digest that is not one cannot lead the content folder elsewhere.
  SourceRecord sly = record("sly", "codex");
  sly.digest = "../../../outside";
  fs::create_directories(managed_package_root() / "codex" / "sly");
  ASSERT_TRUE(write_managed_package_source(managed_package_root() / "codex" / "sly", sly));
  EXPECT_FALSE(resolve_managed_package_url("nuvra-package://codex/sly"));
}

TEST_F(ManagedPackagesTest, DiscardAndRemoval) {
  const fs::path staged = managed_package_root() / "staging" / "tools";
  testing::write_file(staged / "package" / "a.md", "a");
  EXPECT_TRUE(discard_staged_managed_package("tools"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(discard_staged_managed_package("tools")) << "nothing staged is no error";
  EXPECT_EQ(discard_staged_managed_package("../x").error().text(), "plugin_package_unavailable");

  const fs::path codex = install(record("tools", "codex"));
  const fs::path agent = install(record("tools", "agent"));
  for (const char* ignored : {"/home/me/plugin", "nuvra-package://codex", "nuvra-package://x/tools",
                              "nuvra-package://codex/../agent", "nuvra-package://codex/"}) {
    remove_managed_package_for_source(ignored);
  }
  EXPECT_TRUE(fs::exists(codex));
  EXPECT_TRUE(fs::exists(agent));
  remove_managed_package_for_source("nuvra-package://agent/tools");
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_TRUE(fs::exists(codex));
}

}  // namespace
}  // namespace nuvra::domain::plugins
