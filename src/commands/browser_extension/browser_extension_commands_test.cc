// The settings and domain commands through the real command table: exact texts as cases, and
// grants made and revoked by the commands as the bridge state keeps them.
#include "commands/browser_extension/browser_extension_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_extension/domain_grants.h"
#include "testing/commands/command_cases.h"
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

}  // namespace
}  // namespace nuvra::commands::browser_extension
