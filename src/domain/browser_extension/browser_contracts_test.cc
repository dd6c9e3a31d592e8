// The bridge's published documents: the receipt contract's field lists, the permission matrix,
// and the catalogue projections, as the readiness record carries them.
#include "domain/browser_extension/browser_contracts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_extension/capability_catalog.h"
#include "utils/json_writer.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

// Checks the receipt contract in both forms: the record's text is compared whole, which pins key
// order, while the JSON value is checked by list sizes and its opening characters.
TEST(BrowserContractsTest, ReceiptContractKeepsItsFieldsInOrder) {
  // The record keeps its declared order; its JSON value form writes the keys sorted.
  EXPECT_EQ(to_json_text(browser_action_receipt_contract()),
            R"({"artifactKind":"browser_action_receipt","schemaVersion":1,)"
            R"("requiredFields":["action","domain","url","riskLevel","confirmedBy","confirmedAt",)"
            R"("reviewSummary","result","relatedRun"],)"
            R"("optionalFields":["title","beforeSnapshot","afterSnapshot","beforeScreenshot",)"
            R"("afterScreenshot","approvalRecordId","rollbackHints","postActionVerification",)"
            R"("relatedProject","fileTransfer"],)"
            R"("generatedFor":["browser.submit_form","browser.upload_file",)"
            R"("browser.download_file","browser.click"],)"
            R"("productCopy":"Every external browser action leaves a receipt."})");
  const bj::value value = browser_action_receipt_contract_json();
  EXPECT_EQ(value.at("requiredFields").as_array().size(), 9u);
  EXPECT_EQ(value.at("optionalFields").as_array().size(), 10u);
  // The first 56 characters end just after the colon of the second key. That key is generatedFor,
  // although the record declares schemaVersion second, which shows the sorting.
  EXPECT_EQ(json::write(value).substr(0, 56),
            R"({"artifactKind":"browser_action_receipt","generatedFor":)");
}

// Lookups go through at, which throws on an absent key, so a renamed key fails the test as surely
// as a changed value.
TEST(BrowserContractsTest, PermissionMatrixAndDescriptorContract) {
  const bj::value center = browser_permission_center_contract();
  // Keys are expected sorted, so blockedOrHandoff precedes requiresConfirmation although the
  // builder lists them the other way round. The arrays inside keep the builder's order.
  EXPECT_EQ(json::write(center.at("permissionMatrix")),
            R"({"allowed":["observe","screenshot","scroll","type_draft","download_file"],)"
            R"("blockedOrHandoff":["payment","purchase","account_settings","password",)"
            R"("credit_card","otp"],"requiresConfirmation":["click","submit_form","upload_file",)"
            R"("publish","order_update"]})");
  EXPECT_EQ(center.at("name"), "Browser Permissions");
  const bj::value descriptor = element_target_descriptor_contract();
  EXPECT_EQ(descriptor.at("schemaVersion"), 2);
  EXPECT_EQ(descriptor.at("preferredInputKey"), "targetDescriptor");
  // Adding or removing a descriptor field means changing this count too.
  EXPECT_EQ(descriptor.at("fields").as_object().size(), 15u);
  EXPECT_EQ(descriptor.at("fields").at("inputName"), "input name/id");
  // This reference points into descriptor, which has to stay alive while priority is used.
  const bj::array& priority = descriptor.at("resolutionPriority").as_array();
  // Only the two ends of the priority list are pinned; a swap among the middle entries would pass
  // here.
  EXPECT_EQ(priority.front(), "observationId and elementId");
  EXPECT_EQ(priority.back(), "ask user to confirm");
}

TEST(BrowserContractsTest, CatalogueProjections) {
  // The array is held by value because the returned document is a temporary; a reference into it
  // would dangle after this statement.
  const bj::array levels = browser_risk_levels_json().as_array();
  // ASSERT rather than EXPECT, since the test has to stop before levels[4] is read from a shorter
  // array.
  ASSERT_EQ(levels.size(), 5u);
  // The last of the five entries sits at index 4 and also carries level 4, so position and level
  // number agree here.
  EXPECT_EQ(json::write(levels[4]),
            R"({"defaultPolicy":"block_or_handoff","description":"Actions Nuvra should block or )"
            R"(hand back to the user.","label":"blocked_or_handoff","level":4,"productCopy":)"
            R"("Nuvra hands payment, passwords, 2FA, and account security work back to you."})");
  const bj::array capabilities = browser_capability_contracts_json().as_array();
  ASSERT_EQ(capabilities.size(), 9u);
  // The first and last ids fix the ends of the catalogue's order; together with the size of nine,
  // an entry added or dropped shows up.
  EXPECT_EQ(capabilities[0].at("capabilityId"), "browser.navigate");
  EXPECT_EQ(capabilities[8].at("capabilityId"), "browser.submit_form");
  // A capability without artifacts still writes the key, with an empty array, so readers need not
  // handle its absence.
  EXPECT_EQ(json::write(capabilities[3].at("producesArtifacts")), "[]");
}

TEST(BrowserContractsTest, RunTimelineSchemaAndDemoWorkflows) {
  EXPECT_EQ(json::write(browser_run_timeline_schema()),
            R"({"artifactKinds":["browser_page_snapshot","browser_screenshot",)"
            R"("browser_file_transfer","browser_action_receipt"],"eventFields":["time",)"
            R"("capabilityId","action","url","riskLevel","confirmation","result","artifactId",)"
            R"("error","handoffStatus"],"name":"Browser Run Timeline"})");
  const bj::array demos = browser_demo_workflows().as_array();
  ASSERT_EQ(demos.size(), 3u);
  // One workflow is compared whole as a sample. Its capabilities use prefixed ids such as
  // browser.download_file, while its timeline holds plain step names such as download_file.
  EXPECT_EQ(json::write(demos[1]),
            R"({"capabilities":["browser.observe","browser.click","browser.download_file"],)"
            R"("description":"Use an existing authenticated tab, inspect export controls, confirm )"
            R"(the export click, and record the downloaded file.","id":)"
            R"("browser-demo-report-downloader","name":"Back-office Report Downloader",)"
            R"("output":"downloaded_report_artifact","requires":["current_page_read",)"
            R"("current_page_interaction","file_transfer"],"stage":"demo-ready-contract",)"
            R"("timeline":["claim_tab","observe_page","confirm_export_click","download_file",)"
            R"("record_file_transfer"]})");
  for (const bj::value& d : demos) EXPECT_EQ(d.at("stage"), "demo-ready-contract");
  // The same string is the receipt contract's artifactKind and an entry in the timeline schema's
  // artifactKinds, so renaming it affects expectations in more than one test.
  EXPECT_EQ(demos[2].at("output"), "browser_action_receipt");
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
