// The headless provider: capture plan, runner, capture check, adapter result.
#include "domain/connectors/adapters/browser_automation/headless_provider.h"

#include <boost/json.hpp>

#include "domain/connectors/adapters/browser_automation/browser_route.h"
#include "domain/connectors/adapters/browser_automation/capture.h"
#include "domain/connectors/adapters/browser_automation/headless_runtime.h"
#include "runtime_payload/bundled_node.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {
// Runs one browser action through the headless runner and turns the outcome into an adapter
// result. A capture plan is prepared first and handed to the runner, and the capture is stored
// only after the run has succeeded. Every failure met on the way becomes an executor failure
// carrying text, including an exception thrown by the runner. A separate descriptor states what
// the provider supports and needs.
service::ExecutorOutcome failure(std::string text) {
  return std::unexpected(service::ExecutorFailure{std::move(text)});
}
}  // namespace

service::ExecutorOutcome run_headless_provider(const records::ResolvedConnectionRoute& route,
                                               const bj::value& input) {
  // There are three outcomes: an error, a plan, or an empty optional when there is nothing to
  // capture. Only the error stops the run.
  Result<std::optional<fs::path>> plan = prepare_browser_capture(route, input);
  if (!plan) return failure(plan.error().text());
  // The executor already runs on a blocking worker; the runner waits here.
  std::optional<Result<BrowserRunOutput>> ran;
  // An exception is reported by a fixed text without its details, apart from the ordinary errors
  // the runner returns, which keep theirs below.
  try {
    ran = run_headless_runner(route.capability_id, input, *plan);
  } catch (const std::exception&) {
    return failure("browser_headless_worker_failed");
  }
  // The optional has a value here, because the catch branch returns.
  if (!*ran) {
    return failure("browser_headless_failed: " + ran->error().text() +
                   ". providerId=nuvra-headless");
  }
  BrowserRunOutput output = std::move(**ran);
  if (*plan) {
    // A capture that cannot be stored fails the whole call, although the browser action itself has
    // already run.
    Result<bj::object> capture = persist_browser_capture(**plan);
    if (!capture) return failure(capture.error().text());
    // as_object() throws on any other kind of value, so details that are not an object are
    // replaced by an empty one before the capture is added.
    if (!output.detail_json.is_object()) output.detail_json = bj::object{};
    output.detail_json.as_object()["capture"] = std::move(*capture);
  }
  return browser_adapter_result(route, output, headless_route_metadata(route),
                                "序列化 Nuvra headless browser 输出失败: ", true);
}

// The Node version comes from the bundled runtime's constant and so follows it. The capability
// list is written by hand and has to be kept in step with what the runner accepts.
bj::object headless_provider_descriptor() {
  return bj::object{
      {"id", "nuvra-headless"},
      {"displayName", "Nuvra Headless Browser"},
      {"phase", "controlled-playwright-runner"},
      {"optional", true},
      {"default", false},
      {"headless", true},
      {"persistentProfile", false},
      {"supportedCapabilities",
       bj::array{"browser.navigate", "browser.observe", "browser.screenshot", "browser.click",
                 "browser.type", "browser.scroll", "web.fetch", "web.read",
                 "browser.headless.inspect", "browser.headless.repair"}},
      {"readiness", bj::object{{"requiresNode", true},
                               {"requiresPlaywrightPackage", true},
                               {"dependencySource", "managed-core-tools/browser-runtime"},
                               {"nodeVersion", runtime_payload::kBundledNodeVersion},
                               {"loginState", "not-available"},
                               {"rawDomIncluded", false},
                               {"rawScreenshotBytesIncluded", false}}}};
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
