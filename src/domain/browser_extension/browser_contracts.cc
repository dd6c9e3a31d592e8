/*
 * Builds the bridge's descriptive documents as Boost.JSON values that the caller owns. Two are
 * written out as literals; the rest pass records from the capability catalogue through
 * to_json_value, singly or one by one into an array. Only the capability list is kept between
 * calls, the others being assembled afresh. No policy is enforced here: editing a literal changes
 * what clients read, not what this code permits.
 */
#include "domain/browser_extension/browser_contracts.h"

#include <utility>

#include <boost/json.hpp>

#include "domain/browser_extension/capability_catalog.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

// Each item is copied into a JSON string, so the result does not depend on the views afterwards.
// Order and duplicates are kept, and an empty list gives [].
bj::array texts(std::initializer_list<std::string_view> items) {
  bj::array out;
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

}  // namespace

// The matrix is literal text, not derived from the catalogue, so a new capability does not appear
// here by itself. Entries are bare action names such as submit_form, where the catalogue's id is
// browser.submit_form.
bj::value browser_permission_center_contract() {
  return bj::object{
      {"name", "Browser Permissions"},
      {"permissionMatrix",
       bj::object{
           {"allowed", texts({"observe", "screenshot", "scroll", "type_draft", "download_file"})},
           {"requiresConfirmation",
            texts({"click", "submit_form", "upload_file", "publish", "order_update"})},
           {"blockedOrHandoff", texts({"payment", "purchase", "account_settings", "password",
                                       "credit_card", "otp"})}}},
      {"surfaces", texts({"App Connections", "Workflow Run", "Browser extension popup"})},
      {"fields", texts({"domain", "grantType", "permissionCategory", "capabilityContracts",
                        "recentActions", "workflowsUsingDomain", "revoke"})}};
}

// The order of resolutionPriority carries meaning, from the observed element reference down to
// asking the user, so it has to be an array: object keys come out sorted when written.
bj::value element_target_descriptor_contract() {
  return bj::object{
      {"schemaVersion", 2},
      {"name", "Element Target Descriptor"},
      {"description",
       "Stable, human-readable target description used before falling back to raw selectors."},
      {"preferredInputKey", "targetDescriptor"},
      {"fields",
       bj::object{
           {"observationId",
            "ephemeral browser.observe snapshot reference; re-observe after navigation or "
            "expiration"},
           {"elementId",
            "opaque control reference from the same observation; stale references fail without "
            "selector fallback"},
           {"frameTarget",
            "frameId, documentId and URL from browser.observe(includeFrames=true); embedded and "
            "ancestor origins need active grants; navigation invalidates the document binding"},
           {"intent", "machine-readable action intent, for example click_save_button"},
           {"humanLabel", "user-visible label, for example Save button"},
           {"selector", "stable CSS selector when available"},
           {"selectors", "ordered stable selector candidates"},
           {"text", "visible text to match"},
           {"role", "ARIA role or inferred control role"},
           {"ariaLabel", "aria-label value"},
           {"nearbyText", "visible text near the target"},
           {"inputName", "input name/id"},
           {"placeholder", "input placeholder"},
           {"visualPosition", "coarse visual fallback such as bottom-right"},
           {"riskLevel", "browser action risk level hint"}}},
      {"resolutionPriority",
       texts({"observationId and elementId", "stable selector", "aria label and role",
              "input name, placeholder, or label", "visible text", "nearby text",
              "form structure", "visual position", "ask user to confirm"})},
      {"productCopy",
       "Nuvra describes page targets in human terms before using technical selectors."}};
}

// The receipt record is the capability catalogue's.
bj::value browser_action_receipt_contract_json() {
  return to_json_value(browser_action_receipt_contract());
}

bj::value browser_risk_levels_json() {
  bj::array out;
  for (const BrowserPolicyLevel& level : browser_policy_levels()) {
    // Catalogue order becomes array order, which readers that index by position rely on.
    out.push_back(to_json_value(level));
  }
  return out;
}

bj::value browser_capability_contracts_json() {
  // Built once from the fixed catalog: every readiness read (each catalog listing among them)
  // writes it, and a copy costs a fraction of going through the records again.
  static const bj::value* const kContracts = [] {
    bj::array out;
    for (const BrowserCapabilityDescriptor& d : browser_capability_catalog()) {
      out.push_back(to_json_value(d));
    }
    // The array's storage is moved into a heap value that is never deleted, so it stays valid even
    // while other statics are destroyed at exit.
    return new bj::value(std::move(out));
  }();
  // Returns a copy, so a caller may change its result without touching the shared value.
  return *kContracts;
}

}  // namespace nuvra::domain::browser_extension
