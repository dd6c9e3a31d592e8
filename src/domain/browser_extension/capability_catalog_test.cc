// The compiled-in capability catalogue: lookups, the risk and category of each capability, and
// the written form of one descriptor.
#include "domain/browser_extension/capability_catalog.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::domain::browser_extension {
namespace {

// The table holds nine ids that must be found and four near misses that must not: a capital
// letter, a missing prefix, a trailing space and an id from another family. They show that the
// lookup neither folds case, trims nor completes what it is given.
TEST(CapabilityCatalogTest, LookupIsExactAndCarriesRiskAndCategory) {
  struct Case {
    std::string_view id;
    // An empty risk also marks the row as an id the lookup must not find; its category is then
    // never compared.
    std::optional<std::uint32_t> risk;
    std::string_view category;
  } cases[] = {
      {"browser.navigate", 2, "current_domain_read"},
      {"browser.observe", 0, "current_page_read"},
      {"browser.screenshot", 0, "current_page_screenshot"},
      {"browser.scroll", 0, "current_page_interaction"},
      {"browser.type", 1, "current_page_interaction"},
      {"browser.click", 2, "current_page_interaction"},
      {"browser.download_file", 2, "file_transfer"},
      {"browser.upload_file", 3, "file_transfer"},
      {"browser.submit_form", 3, "external_effect"},
      {"Browser.observe", std::nullopt, ""},
      {"observe", std::nullopt, ""},
      {"browser.observe ", std::nullopt, ""},
      {"web.read", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto found = find_browser_capability(c.id);
    // This has to stop the test on a mismatch: an id found against an empty risk would otherwise
    // reach the dereference of c.risk below.
    ASSERT_EQ(found.has_value(), c.risk.has_value()) << c.id;
    if (!found) continue;
    EXPECT_EQ(found->risk_level, *c.risk) << c.id;
    EXPECT_EQ(found->permission_category, c.category) << c.id;
    // The blocked fields do not depend on the risk: browser.scroll at 0 and browser.submit_form at
    // 3 must both carry the one shared list.
    EXPECT_EQ(found->blocked_fields, sensitive_field_kinds()) << c.id;
    // Only the count is checked here; the five schemes and their order are spelled out in the
    // descriptor text of the next test.
    EXPECT_EQ(found->blocked_url_schemes.size(), 5u) << c.id;
    EXPECT_TRUE(found->requires_domain_grant) << c.id;
  }
  // Nine matches the number of rows with a risk, so a capability added to the catalogue fails here
  // until the count, and with it a row above, is added.
  EXPECT_EQ(browser_capability_catalog().size(), 9u);
  EXPECT_EQ(browser_capability_catalog().front().capability_id, "browser.navigate");
}

TEST(CapabilityCatalogTest, ADescriptorIsWrittenWithEveryFlag) {
  // The whole text is compared, so a renamed, added or dropped member fails. Members come sorted
  // by key, from autoRetry to targetDescriptorRequired, while arrays keep their own order, as
  // password before credit_card shows.
  EXPECT_EQ(
      json::write(to_json_value(*find_browser_capability("browser.upload_file"))),
      R"({"autoRetry":false,"backgroundAllowed":false,"blockedFields":["password","credit_card",)"
      R"("otp","captcha"],"blockedUrlSchemes":["chrome:","chrome-extension:","file:",)"
      R"("javascript:","about:"],"capabilityId":"browser.upload_file","defaultPolicy":)"
      R"("file_chooser_handoff_required; no silent local file upload","displayName":)"
      R"("Browser Upload File","externalEffect":true,"inputKind":"artifact-ref+upload-intent",)"
      R"("outputKind":"handoff+file-transfer-artifact","permissionCategory":"file_transfer",)"
      R"("producesArtifacts":["browser_file_transfer","browser_action_receipt"],)"
      R"("productLabel":"Prepare upload handoff","requiresConfirmation":true,)"
      R"("requiresDomainGrant":true,"requiresReviewSummary":false,"riskLevel":3,)"
      R"("schemaVersion":1,"supportsHandoff":true,"targetDescriptorRequired":true})");
  // A capability without artifacts writes an empty array, not null.
  EXPECT_EQ(
      json::write(to_json_value(find_browser_capability("browser.scroll")->produces_artifacts)),
      "[]");
  const auto& levels = browser_policy_levels();
  // Stops the test before index 4 is read from a shorter list.
  ASSERT_EQ(levels.size(), 5u);
  // The label and the policy of the last level differ by two letters, blocked against block, so
  // neither can be used for the other.
  EXPECT_EQ(levels[4].label, "blocked_or_handoff");
  EXPECT_EQ(levels[4].default_policy, "block_or_handoff");
}

// Written as free values: members sorted by key, whatever the table's order.
TEST(CapabilityCatalogTest, ContractsAreWrittenAsSortedValues) {
  struct Case {
    std::string name;
    boost::json::value value;
    std::string written;
  };
  // The product copy of the lowest level is taken from the record itself, so its wording may
  // change without failing this test; the other members are fixed text.
  const Case cases[] = {
      {"receipt", to_json_value(browser_action_receipt_contract()),
       R"({"artifactKind":"browser_action_receipt","generatedFor":["browser.submit_form",)"
       R"("browser.upload_file","browser.download_file","browser.click"],"optionalFields":)"
       R"(["title","beforeSnapshot","afterSnapshot","beforeScreenshot","afterScreenshot",)"
       R"("approvalRecordId","rollbackHints","postActionVerification","relatedProject",)"
       R"("fileTransfer"],"productCopy":"Every external browser action leaves a receipt.",)"
       R"("requiredFields":["action","domain","url","riskLevel","confirmedBy","confirmedAt",)"
       R"("reviewSummary","result","relatedRun"],"schemaVersion":1})"},
      {"lowest category", to_json_value(browser_policy_levels().front()),
       R"({"defaultPolicy":"auto_execute_and_log","description":"Read-only browser actions )"
       R"(with no external effect.","label":"read_only","level":0,"productCopy":)" +
           json::write(to_json_value(browser_policy_levels().front().product_copy)) + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(c.value), c.written) << c.name;
  // In record order when written as text.
  EXPECT_EQ(to_json_text(browser_action_receipt_contract()).substr(0, 58),
            R"({"artifactKind":"browser_action_receipt","schemaVersion":1)");
  // Comparing the collected policies as one vector fixes their number and their order, from
  // automatic execution at the front to blocking at the end.
  std::vector<std::string> levels;
  for (const auto& level : browser_policy_levels()) levels.push_back(level.default_policy);
  EXPECT_EQ(levels, (std::vector<std::string>{"auto_execute_and_log",
                                              "execute_when_reversible_or_unsubmitted",
                                              "domain_grant_plus_contextual_confirmation",
                                              "review_summary_and_user_confirmation_required",
                                              "block_or_handoff"}));
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
