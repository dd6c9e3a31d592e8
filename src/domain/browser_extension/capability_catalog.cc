// The catalogues are compiled-in constants; they are built once and never change.
#include "domain/browser_extension/capability_catalog.h"

#include <boost/json.hpp>

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

bj::array texts(std::initializer_list<std::string_view> items) {
  bj::array out;
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

bj::value demo(std::string_view id, std::string_view name, std::string_view description,
               bj::array capabilities, bj::array requires_, bj::array timeline,
               std::string_view output) {
  return bj::object{{"id", id},
                    {"name", name},
                    {"stage", "demo-ready-contract"},
                    {"description", description},
                    {"capabilities", std::move(capabilities)},
                    {"requires", std::move(requires_)},
                    {"timeline", std::move(timeline)},
                    {"output", output}};
}

const std::vector<std::string>& restricted_url_schemes() {
  static const std::vector<std::string> schemes = {
      "chrome:", "chrome-extension:", "file:", "javascript:", "about:"};
  return schemes;
}

struct Flags {
  std::uint32_t risk_level;
  bool confirmation;
  bool review_summary;
  bool handoff;
  bool auto_retry;
  bool background;
  bool external_effect;
  bool target_descriptor;
};

BrowserCapabilityDescriptor descriptor(std::string id, std::string display, std::string label,
                                       std::string input, std::string output, std::string category,
                                       std::string policy, Flags f,
                                       std::vector<std::string> artifacts) {
  BrowserCapabilityDescriptor d;
  d.capability_id = std::move(id);
  d.display_name = std::move(display);
  d.product_label = std::move(label);
  d.input_kind = std::move(input);
  d.output_kind = std::move(output);
  d.risk_level = f.risk_level;
  d.permission_category = std::move(category);
  d.requires_domain_grant = true;
  d.requires_confirmation = f.confirmation;
  d.requires_review_summary = f.review_summary;
  d.produces_artifacts = std::move(artifacts);
  d.supports_handoff = f.handoff;
  d.auto_retry = f.auto_retry;
  d.background_allowed = f.background;
  d.external_effect = f.external_effect;
  d.target_descriptor_required = f.target_descriptor;
  d.blocked_fields = sensitive_field_kinds();
  d.blocked_url_schemes = restricted_url_schemes();
  d.default_policy = std::move(policy);
  return d;
}

}  // namespace

const std::vector<std::string>& sensitive_field_kinds() {
  static const std::vector<std::string> kinds = {"password", "credit_card", "otp", "captcha"};
  return kinds;
}

const std::vector<BrowserPolicyLevel>& browser_policy_levels() {
  static const std::vector<BrowserPolicyLevel> levels = {
      {0, "read_only", "Read-only browser actions with no external effect.", "auto_execute_and_log",
       "Nuvra can observe the page and record what it saw."},
      {1, "draft_assist", "Low-risk assistive actions that do not submit or commit changes.",
       "execute_when_reversible_or_unsubmitted",
       "Nuvra can prepare draft input without submitting it."},
      {2, "page_operation",
       "Medium browser operations that change page state or start a file transfer.",
       "domain_grant_plus_contextual_confirmation",
       "Nuvra may ask before changing the page state."},
      {3, "external_effect",
       "High-risk actions that submit, publish, send, save, or update external systems.",
       "review_summary_and_user_confirmation_required",
       "High-risk browser actions always require review and confirmation."},
      {4, "blocked_or_handoff", "Actions Nuvra should block or hand back to the user.",
       "block_or_handoff",
       "Nuvra hands payment, passwords, 2FA, and account security work back to you."},
  };
  return levels;
}

const std::vector<BrowserCapabilityDescriptor>& browser_capability_catalog() {
  //                              risk  confirm review handoff retry  backgr extern target
  static const std::vector<BrowserCapabilityDescriptor> catalog = {
      descriptor("browser.navigate", "Browser Navigate", "Open approved URL", "approved-url",
                 "browser-observation", "current_domain_read",
                 "open_approved_url_with_domain_grant; block sensitive schemes and capture "
                 "post-navigation snapshot",
                 {2, true, false, true, false, false, false, false}, {"browser_page_snapshot"}),
      descriptor("browser.observe", "Browser Observe", "Read current page", "url-or-session",
                 "browser-observation", "current_page_read",
                 "execute_with_active_grant_and_sensitive_dom_block",
                 {0, false, false, false, true, true, false, false}, {"browser_page_snapshot"}),
      descriptor("browser.screenshot", "Browser Screenshot", "Capture page screenshot",
                 "url-or-session", "artifact-ref", "current_page_screenshot",
                 "execute_with_screenshot_grant_and_activity_indicator",
                 {0, false, false, false, true, true, false, false}, {"browser_screenshot"}),
      descriptor("browser.scroll", "Browser Scroll", "Scroll page", "tab-or-session",
                 "browser-step", "current_page_interaction", "execute_and_log",
                 {0, false, false, false, true, true, false, false}, {}),
      descriptor("browser.type", "Browser Type", "Fill draft field", "element-target+text",
                 "browser-step", "current_page_interaction",
                 "confirmed_draft_only; never type into sensitive fields",
                 {1, true, false, true, false, false, false, true}, {}),
      descriptor("browser.click", "Browser Click", "Click approved element", "element-target",
                 "browser-step", "current_page_interaction",
                 "confirmed_element_click; escalate suspected submit/publish/payment controls",
                 {2, true, false, true, false, false, false, true}, {}),
      descriptor("browser.download_file", "Browser Download File", "Download approved file",
                 "url+download-intent", "file-transfer-artifact", "file_transfer",
                 "confirmed_download_with_file_policy",
                 {2, true, false, true, false, false, false, false}, {"browser_file_transfer"}),
      descriptor("browser.upload_file", "Browser Upload File", "Prepare upload handoff",
                 "artifact-ref+upload-intent", "handoff+file-transfer-artifact", "file_transfer",
                 "file_chooser_handoff_required; no silent local file upload",
                 {3, true, false, true, false, false, true, true},
                 {"browser_file_transfer", "browser_action_receipt"}),
      descriptor("browser.submit_form", "Browser Submit Form", "Submit reviewed form",
                 "element-target+review-summary", "browser-action-receipt", "external_effect",
                 "review_summary_and_approval_receipt_required",
                 {3, true, true, true, false, false, true, true},
                 {"browser_action_receipt", "approval_record"}),
  };
  return catalog;
}

std::optional<BrowserCapabilityDescriptor> find_browser_capability(std::string_view capability_id) {
  for (const BrowserCapabilityDescriptor& d : browser_capability_catalog()) {
    if (d.capability_id == capability_id) return d;
  }
  return std::nullopt;
}

const BrowserArtifactContract& browser_action_receipt_contract() {
  static const BrowserArtifactContract contract = {
      "browser_action_receipt",
      1,
      {"action", "domain", "url", "riskLevel", "confirmedBy", "confirmedAt", "reviewSummary",
       "result", "relatedRun"},
      {"title", "beforeSnapshot", "afterSnapshot", "beforeScreenshot", "afterScreenshot",
       "approvalRecordId", "rollbackHints", "postActionVerification", "relatedProject",
       "fileTransfer"},
      {"browser.submit_form", "browser.upload_file", "browser.download_file", "browser.click"},
      "Every external browser action leaves a receipt."};
  return contract;
}

bj::value browser_run_timeline_schema() {
  return bj::object{{"name", "Browser Run Timeline"},
                    {"eventFields", texts({"time", "capabilityId", "action", "url", "riskLevel",
                                           "confirmation", "result", "artifactId", "error",
                                           "handoffStatus"})},
                    {"artifactKinds", texts({"browser_page_snapshot", "browser_screenshot",
                                             "browser_file_transfer", "browser_action_receipt"})}};
}

bj::value browser_demo_workflows() {
  return bj::array{
      demo("browser-demo-competitor-monitor", "Competitor Page Monitor",
           "Open an approved competitor page, observe visible content, capture evidence, and "
           "produce a change report artifact.",
           texts({"browser.navigate", "browser.observe", "browser.screenshot"}),
           texts({"approved_url", "current_domain_read", "current_page_screenshot"}),
           texts({"open_approved_url", "observe_page", "capture_screenshot", "summarize_changes"}),
           "competitor_change_report_artifact"),
      demo("browser-demo-report-downloader", "Back-office Report Downloader",
           "Use an existing authenticated tab, inspect export controls, confirm the export click, "
           "and record the downloaded file.",
           texts({"browser.observe", "browser.click", "browser.download_file"}),
           texts({"current_page_read", "current_page_interaction", "file_transfer"}),
           texts({"claim_tab", "observe_page", "confirm_export_click", "download_file",
                  "record_file_transfer"}),
           "downloaded_report_artifact"),
      demo("browser-demo-crm-entry", "CRM Lead Entry Review",
           "Fill reviewed lead fields in a CRM tab, stop for confirmation, submit, and generate an "
           "action receipt.",
           texts({"browser.observe", "browser.type", "browser.submit_form"}),
           texts({"current_page_read", "current_page_interaction", "external_effect"}),
           texts({"claim_tab", "observe_form", "fill_draft_fields", "review_summary",
                  "confirm_submit", "generate_receipt"}),
           "browser_action_receipt"),
  };
}

}  // namespace nuvra::domain::browser_extension
