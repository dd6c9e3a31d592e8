// The placeholder browser's answers, one per capability family.
#include "domain/connectors/adapters/browser_automation/fake_provider.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;

// Answers browser actions with fixed data and opens nothing. run_fake_browser_provider() first
// derives the URL and title from the input and fills the fields common to every answer, then one
// branch per capability family adds a single step, a message, details and, where it fits, an
// observation or an artifact description. The result depends on the capability id and the input
// alone, with no state kept between calls. A navigation without a URL and an unknown capability
// are the two failures.
BrowserSessionOptions fake_session_options() {
  return BrowserSessionOptions{std::string(kFakeBrowserProviderId), "temporary", true, false,
                               false};
}

// The references @e1 to @e3 are the same on every call, so one taken from an observation can be
// used as the elementRef of a later interaction.
std::vector<BrowserObservedElement> fake_observed_elements() {
  return {{"@e1", "heading", "Mock page heading", true},
          {"@e2", "link", "Example link", true},
          {"@e3", "button", "Example action", true}};
}

std::optional<std::string> browser_target_url(const bj::value& input) {
  boost::system::error_code ec;
  // The order is the precedence: the input's own url comes before the nested ones.
  for (std::string_view pointer : {"/url", "/target/url", "/page/url"}) {
    const bj::value* v = input.find_pointer(pointer, ec);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view url = trim(v->get_string());
    // A blank string ends the search instead of falling through. With "   " in url and a good
    // target.url the answer is still none.
    if (url.empty()) return std::nullopt;
    return std::string(url);
  }
  return std::nullopt;
}

// No URL and an explicit about:blank lead to the same title, because the caller replaces a missing
// URL with about:blank first.
std::string fake_page_title(std::string_view url) {
  if (url == "about:blank") return "Blank Page";
  return "Mock page for " + std::string(url);
}

namespace {

// The element reference of an interaction: the input's own member decides when it is there,
// else "/target/elementRef"; only a string counts, used as it is.
std::optional<std::string> interaction_element_ref(const bj::value& input) {
  const bj::value* v = nullptr;
  // The test is for presence, not type. With {"elementRef":5,"target":{"elementRef":"@e2"}} the
  // number is chosen, then rejected below, and the result is none rather than @e2.
  if (input.is_object() && input.get_object().contains("elementRef")) {
    v = input.get_object().if_contains("elementRef");
  } else {
    // The error code is not read: a path that does not resolve gives a null pointer, and the check
    // below handles that.
    boost::system::error_code ec;
    v = input.find_pointer("/target/elementRef", ec);
  }
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The index is fixed at 1 because every answer of this provider has exactly one step. A second
// step in an answer would need its own number.
BrowserStep one_step(std::string action, std::string status, std::string message,
                     std::optional<BrowserTarget> target) {
  BrowserStep step;
  step.index = 1;
  step.action = std::move(action);
  step.status = std::move(status);
  step.message = std::move(message);
  step.target = std::move(target);
  return step;
}

// Observing and navigating share this page and differ only in status and summary, so both list the
// same elements.
BrowserObservation mock_observation(const std::string& url, const std::string& title,
                                    std::string status, std::string summary) {
  BrowserObservation o;
  o.url = url;
  o.title = title;
  o.status = std::move(status);
  o.summary = std::move(summary);
  o.elements = fake_observed_elements();
  return o;
}

}  // namespace

Result<BrowserRunOutput> run_fake_browser_provider(std::string_view capability_id,
                                                   const bj::value& input) {
  // Kept apart from url below: once about:blank is filled in, navigation could no longer tell that
  // the caller gave no URL.
  const std::optional<std::string> target_url = browser_target_url(input);
  const std::string url = target_url.value_or("about:blank");
  const std::string title = fake_page_title(url);
  const BrowserTarget page{url, std::nullopt, title};

  // These fields are common to every successful answer. The status is "completed" even where the
  // step says "placeholder", so a reader has to look at the step or detail_json to tell that
  // nothing was done. On the failure paths this partly filled record is dropped.
  BrowserRunOutput out;
  out.capability_id = std::string(capability_id);
  out.provider_id = std::string(kFakeBrowserProviderId);
  out.status = "completed";
  out.session = fake_session_options();
  out.requested_url = url;

  if (capability_id == "browser.type" || capability_id == "browser.click" ||
      capability_id == "browser.scroll") {
    // Unlike page, this target carries the element reference; it stays empty when the input has no
    // usable one, and the interaction still succeeds.
    BrowserTarget target{url, interaction_element_ref(input), title};
    // Cuts the eight characters of "browser." so that browser.click becomes click. The branch
    // condition admits only ids with that prefix, so the cut stays within the text.
    out.steps.push_back(one_step(
        std::string(capability_id.substr(std::string_view("browser.").size())), "placeholder",
        "Returned controlled interaction placeholder for " + std::string(capability_id) + ".",
        std::move(target)));
    out.message = "Fake browser controlled interaction placeholder completed.";
    out.detail_json = bj::object{{"phase", "phase-5-controlled-interaction-placeholder"},
                                 {"realBrowserInteraction", false}};
  } else if (capability_id == "browser.observe") {
    // Works without a URL: the observation is then of about:blank, titled "Blank Page".
    out.observation =
        mock_observation(url, title, "observed",
                         "Mock accessibility tree with stable element refs for Browser Phase 1.");
    out.steps.push_back(
        one_step("observe", "completed", "Returned mock accessibility/tree summary.", page));
    out.message = "Fake browser observation completed.";
    out.detail_json =
        bj::object{{"phase", "phase-1-fake-provider"}, {"treeSource", "mock-accessibility-tree"}};
  } else if (capability_id == "browser.navigate") {
    // Navigation alone insists on a URL. Without this check the answer would report about:blank as
    // a page that was loaded on request.
    if (!target_url) return fail("browser.navigate 需要 url");
    out.observation = mock_observation(
        url, title, "loaded", "Mock page loaded by the Phase 1 Browser Automation fake provider.");
    out.steps.push_back(one_step("navigate", "completed", "Requested navigation to " + url, page));
    out.message = "Fake browser navigation completed.";
    out.detail_json =
        bj::object{{"phase", "phase-1-fake-provider"}, {"realBrowserLaunched", false}};
  } else if (capability_id == "browser.screenshot") {
    // Only a description is filled in, with no picture data. The step keeps the page as its
    // target, unlike the submission and file branches below.
    out.artifact =
        BrowserArtifactPlaceholder{"browser-screenshot-placeholder", "browser_screenshot",
                                   "placeholder", "Browser Screenshot Placeholder",
                                   "Issue 6 owns real screenshot/snapshot artifact persistence."};
    out.steps.push_back(one_step("screenshot", "placeholder",
                                 "Returned screenshot artifact placeholder metadata.", page));
    out.message = "Fake browser screenshot placeholder completed.";
    out.detail_json =
        bj::object{{"phase", "phase-1-fake-provider"}, {"artifactPersistenceDeferredToIssue", 6}};
  } else if (capability_id == "browser.submit_form") {
    out.artifact = BrowserArtifactPlaceholder{
        "browser-external-effect-placeholder", "browser_external_effect_receipt", "placeholder",
        "Browser External Effect Placeholder",
        "Nuvra Chrome Extension owns real external effect receipts."};
    // The step's action is the full capability id here, not the shortened name used for
    // interactions, and it has no target even when the input names a URL.
    out.steps.push_back(one_step(std::string(capability_id), "placeholder",
                                 "Returned external effect receipt placeholder.", std::nullopt));
    out.message = "Fake browser external effect placeholder completed.";
    out.detail_json =
        bj::object{{"phase", "phase-7-external-effect-placeholder"}, {"realExternalEffect", false}};
  } else if (capability_id == "browser.upload_file" || capability_id == "browser.download_file") {
    // Upload and download share everything but the artifact kind, which is chosen from the
    // capability id: browser_upload_handoff for an upload, browser_download otherwise.
    out.artifact = BrowserArtifactPlaceholder{
        "browser-file-transfer-placeholder",
        capability_id == "browser.upload_file" ? "browser_upload_handoff" : "browser_download",
        "placeholder", "Browser File Transfer Placeholder",
        "Nuvra Chrome Extension owns real file transfer capture."};
    out.steps.push_back(one_step(std::string(capability_id), "placeholder",
                                 "Returned file transfer placeholder metadata.", std::nullopt));
    out.message = "Fake browser file transfer placeholder completed.";
    out.detail_json =
        bj::object{{"phase", "phase-6-file-transfer-placeholder"}, {"realFileTransfer", false}};
  } else {
    // Ids are matched exactly, so web.read or browser.headless.repair end here with the id in the
    // error text.
    return fail("Browser Automation fake provider 不支持 capability {}", capability_id);
  }
  return out;
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
