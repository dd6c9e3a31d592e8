/*
 * Decides what a link does by matching its scheme, then its host and path, in a fixed order where
 * the first match wins. Most matches become a wake intent handed to the background queue, so the
 * caller does not wait for a window; the sign-in callback also emits an event with its code. The
 * outcome says whether the link was a callback, handled or ignored, and not whether the later work
 * succeeded.
 */
#include "desktop_lifecycle/deep_link.h"

#include <boost/json/object.hpp>

#include "desktop_lifecycle/assistant_panel.h"
#include "desktop_lifecycle/background_notice.h"
#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/deep_link_intents.h"
#include "desktop_lifecycle/deep_link_url.h"
#include "desktop_lifecycle/install_links.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/redaction.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle::deep_link";

// Removes every leading slash, so "//settings" and "/settings" both give "settings" and a path of
// slashes alone gives empty text. The result points into the caller's string and must not outlive
// it.
std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

NuvraWakeIntent link_wake(NuvraWakeTarget target, const ParsedUrl& url) {
  return NuvraWakeIntent{.source = NuvraWakeSource::kDeepLink,
                         .target = target,
                         .text = url_query_value(url, "text"),
                         .focus = true};
}

DeepLinkOutcome auth_callback(const std::shared_ptr<invoke::AppHandle>& app, const ParsedUrl& url) {
  // Queued before the code is checked, so the cloud settings come up even for a callback without a
  // usable code, and the user does not return to a hidden window.
  spawn_background_wake(app, NuvraWakeIntent{.source = NuvraWakeSource::kDeepLink,
                                             .target = NuvraWakeTarget::kWorkspace,
                                             .page = "settings",
                                             .tab = "cloud",
                                             .focus = true});
  auto code = first_query_pair(url, "code");
  if (!code || is_blank(*code)) {
    NUVRA_LOG_WARN(kLog, "[DeepLink] auth callback URL missing 'code' parameter");
    return DeepLinkOutcome::kCallback;
  }
  NUVRA_LOG_INFO(kLog, "[DeepLink] auth callback code received");
  auto state = first_query_pair(url, "state");
  boost::json::object payload{{"code", *code}};
  // The key is present in every payload. A missing or blank state becomes null, so the receiver
  // can tell it from a real value without testing for the key.
  payload["state"] =
      state && !is_blank(*state) ? boost::json::value(*state) : boost::json::value(nullptr);
  // A null application is turned into an ordinary failure, which ends in the same log line as a
  // failed emit. The outcome stays a callback either way.
  if (Status sent = app ? app->emit(kDeviceAuthCallbackEvent, json::write(payload))
                        : Status(fail("the application has ended"));
      !sent) {
    NUVRA_LOG_ERROR(kLog, "[DeepLink] failed to emit device-auth-callback: {}", sent.error());
  }
  return DeepLinkOutcome::kCallback;
}

}  // namespace

DeepLinkOutcome handle_deep_link(std::shared_ptr<invoke::AppHandle> app, std::string_view text) {
  // The sign-in callback carries a one-time code in its query: logged masked.
  NUVRA_LOG_INFO(kLog, "[DeepLink] received URL: {}", redact_secrets_and_truncate(text));
  auto parsed = parse_url(text);
  if (!parsed) {
    NUVRA_LOG_WARN(kLog, "[DeepLink] ignored malformed URL");
    return DeepLinkOutcome::kIgnored;
  }
  const ParsedUrl& url = *parsed;
  if (url.scheme != "nuvra") {
    NUVRA_LOG_WARN(kLog, "[DeepLink] ignored unsupported scheme: {}", url.scheme);
    return DeepLinkOutcome::kIgnored;
  }
  const std::string host = url.host.value_or("");
  // The path must match exactly: "/callback/" does not count as a callback and goes on to the
  // later checks.
  if (url.host && host == "auth" && url.path == "/callback") return auth_callback(app, url);
  if (url.host && host == "wake" && url.path == "/main") {
    spawn_background_wake(app, link_wake(NuvraWakeTarget::kMain, url));
    return DeepLinkOutcome::kHandled;
  }
  if (url.host && host == "wake" && url.path == "/quick") {
    spawn_background_wake(app, link_wake(NuvraWakeTarget::kQuickEntry, url));
    return DeepLinkOutcome::kHandled;
  }
  // The result has more than two forms: an intent is queued, a refused install link ends here as
  // ignored, and anything else means this was no install link, so the checks below go on.
  InstallLinkOutcome install = install_link_intent(url);
  if (auto* intent = std::get_if<NuvraWakeIntent>(&install)) {
    spawn_background_wake(app, std::move(*intent));
    return DeepLinkOutcome::kHandled;
  }
  if (std::holds_alternative<RefusedInstallLink>(install)) return DeepLinkOutcome::kIgnored;
  if (url.host && host == "assistant-panel") {
    toggle_assistant_panel_from_link(app);
    return DeepLinkOutcome::kHandled;
  }
  if (url.host && host == "notice") {
    open_notice_link(app, strip_leading_slashes(url.path));
    return DeepLinkOutcome::kHandled;
  }
  if (url.host && host == "workspace") {
    // For the path "/settings" this gives "settings"; a link with no path, or only slashes and
    // blanks, gives empty text and is refused next. The view points into the parsed link, which
    // lives until the function returns.
    const std::string_view page = trim(strip_leading_slashes(url.path));
    if (page.empty()) {
      NUVRA_LOG_WARN(kLog, "[DeepLink] ignored workspace URL without page");
      return DeepLinkOutcome::kIgnored;
    }
    // The page name comes from outside the program, so it is checked against the known pages
    // before an intent is built from it.
    if (!is_workspace_page(page)) {
      NUVRA_LOG_WARN(kLog, "[DeepLink] ignored unsupported workspace page: {}", page);
      return DeepLinkOutcome::kIgnored;
    }
    spawn_background_wake(app, wake_intent_from_deep_link(page, url));
    return DeepLinkOutcome::kHandled;
  }
  // Prints None for a link without a host and Some("") for an empty one, two cases that the plain
  // host text above would make look alike.
  NUVRA_LOG_WARN(kLog, "[DeepLink] ignored unsupported nuvra URL host={} path={}",
                 url.host ? fmt::format("Some(\"{}\")", *url.host) : std::string("None"), url.path);
  return DeepLinkOutcome::kIgnored;
}

}  // namespace nuvra::desktop_lifecycle
