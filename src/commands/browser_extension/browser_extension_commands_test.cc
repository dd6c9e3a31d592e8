// The settings and domain commands through the real command table: exact texts as cases, and
// grants made and revoked by the commands as the bridge state keeps them.
#include "commands/browser_extension/browser_extension_commands.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_extension/domain_grants.h"
#include "domain/browser_extension/offline_package.h"
#include "domain/browser_extension/page_snapshots.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace bx = domain::browser_extension;

class BrowserExtensionCommandsTest : public testing::CommandTest {};

TEST_F(BrowserExtensionCommandsTest, Cases) {
  run_cases(fs::path(NUVRA_BROWSER_EXTENSION_TESTDATA) / "browser_extension.cases");
}

TEST_F(BrowserExtensionCommandsTest, AllowedDomainsAreGrantedPerCategoryAndRevokedByDomain) {
  auto all = call("add_browser_extension_allowed_domain", R"({"domain":"Shop.com"})");
  ASSERT_TRUE(all.ok) << all.error();
  auto grants = json::parse(all.json);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->as_array().size(), 6u);
  EXPECT_EQ(grants->as_array()[5].at("permissionCategory"), "external_effect");

  auto one = call("add_browser_extension_allowed_domain",
                  R"({"domain":"https://shop.com/x","permissionCategory":"current_page_read"})");
  ASSERT_TRUE(one.ok) << one.error();
  auto refreshed = json::parse(one.json);
  // The same domain and category again is the grant already there.
  EXPECT_EQ(refreshed->as_array().at(0).at("id"), grants->as_array()[1].at("id"));
  EXPECT_EQ(bx::load_extension_bridge_state().grants.size(), 6u);

  auto revoked = call("revoke_browser_extension_allowed_domain",
                      R"({"domain":"WWW.SHOP.COM","permissionCategory":"file_transfer"})");
  ASSERT_TRUE(revoked.ok) << revoked.error();
  auto list = json::parse(revoked.json);
  ASSERT_EQ(list->as_array().size(), 1u);
  EXPECT_TRUE(list->as_array()[0].at("revokedAt").is_string());
  // The current_domain_read grant still covers the revoked category.
  EXPECT_TRUE(bx::find_domain_grant_for_url("https://shop.com/", "file_transfer"));
  auto rest = call("revoke_browser_extension_allowed_domain", R"({"domain":"shop.com"})");
  ASSERT_TRUE(rest.ok);
  EXPECT_EQ(json::parse(rest.json)->as_array().size(), 5u);
  EXPECT_FALSE(bx::find_domain_grant_for_url("https://shop.com/", "current_page_read"));
}

TEST_F(BrowserExtensionCommandsTest, RunsAreListedNewestFirstAndTheLatestIsReadFromItsFile) {
  EXPECT_EQ(call("list_browser_extension_runs").json, "[]");
  EXPECT_EQ(call("get_latest_browser_extension_run").json, "null");
  for (int i = 0; i < 21; ++i) {
    bx::BrowserCapabilityRunRecord run;
    run.run_id = "bxr:" + std::to_string(i);
    run.capability_id = "browser.page.read";
    run.started_at =
        "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
    testing::write_file(bx::extension_run_file_path(run.run_id), to_json_text(run));
  }
  testing::write_file(bx::extension_run_file_path("broken"), "{oops");
  auto listed = json::parse(call("list_browser_extension_runs").json);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->as_array().size(), 20u);
  EXPECT_EQ(listed->as_array().front().at("runId"), "bxr:20");
  EXPECT_EQ(listed->as_array().back().at("runId"), "bxr:1");

  // The state names the latest run; a deleted run file answers null.
  ASSERT_TRUE(bx::update_extension_bridge_state([](bx::ExtensionBridgeState& s) -> Status {
    s.latest_run = bj::object{{"runId", "bxr:7"}};
    return ok();
  }));
  auto latest = json::parse(call("get_latest_browser_extension_run").json);
  ASSERT_TRUE(latest && latest->is_object());
  EXPECT_EQ(latest->at("runId"), "bxr:7");
  fs::remove(bx::extension_run_file_path("bxr:7"));
  EXPECT_EQ(call("get_latest_browser_extension_run").json, "null");
}

class OfflinePackageCommandsTest : public testing::CommandTest {
 protected:
  // A shipped package of `version` under `folder` of the resource directory.
  void ship(const fs::path& folder, const std::string& version) {
    const std::string manifest = R"({"key":"k","version":")" + version + R"("})";
    testing::write_file(folder / "package" / "manifest.json", manifest);
    testing::write_file(folder / "offline-manifest.json",
                        R"({"version":")" + version + R"(","files":{"manifest.json":")" +
                            sha256_hex_of_bytes(manifest) + R"("}})");
  }
  fs::path resources() { return temp_path() / "app"; }
  std::string status_text(const std::string& bundled, const std::string& installed) {
    return R"({"bundledVersion":)" + bundled + R"(,"installedVersion":)" + installed +
           R"(,"path":)" +
           boost::json::serialize(bj::value(bx::offline_package_folder().string())) + "}";
  }
};

TEST_F(OfflinePackageCommandsTest, InstallStatusAndRemoveAnswerTheStatusRecord) {
  env_.set("NUVRA_RESOURCE_DIR", resources().string());
  auto none = call("browser_extension_offline_install");
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error(), "offline_package_unavailable");
  EXPECT_EQ(call("browser_extension_offline_status").json, status_text("null", "null"));

  // Both layouts hold a package: resources/browser-extension is the one shipped.
  ship(resources() / "browser-extension", "0.5.0");
  ship(resources() / "resources" / "browser-extension", "1.2.0");
  auto installed = call("browser_extension_offline_install");
  ASSERT_TRUE(installed.ok) << installed.error();
  EXPECT_EQ(installed.json, status_text(R"("1.2.0")", R"("1.2.0")"));

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(call("browser_extension_offline_remove").error(),
            "当前处于只读模式，已阻止写操作: browser.extension.offline.remove");
  EXPECT_TRUE(fs::exists(bx::offline_package_folder() / "manifest.json"));
  fs::remove(data_dir() / "state" / "operations" / "system-mode.json");

  auto removed = call("browser_extension_offline_remove");
  ASSERT_TRUE(removed.ok) << removed.error();
  EXPECT_EQ(removed.json, status_text(R"("1.2.0")", "null"));
  EXPECT_FALSE(fs::exists(bx::offline_package_folder()));
}

TEST_F(OfflinePackageCommandsTest, TheStartUpUpdateOnlyReplacesAnOlderInstalledCopy) {
  env_.set("NUVRA_RESOURCE_DIR", resources().string());
  ship(resources() / "browser-extension", "1.10.0");
  // Nothing installed: the update never makes a first installation.
  ASSERT_TRUE(start_offline_package_update());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(bx::offline_package_folder()));

  ship(temp_path() / "old", "1.9.9");
  ASSERT_TRUE(bx::install_offline_package(temp_path() / "old", bx::offline_package_folder()));
  ASSERT_TRUE(start_offline_package_update());
  EXPECT_TRUE(testing::eventually([] {
    return bx::installed_offline_version(bx::offline_package_folder()) ==
           std::optional<std::string>("1.10.0");
  }));
}

}  // namespace
}  // namespace nuvra::commands::browser_extension
