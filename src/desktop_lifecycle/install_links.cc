/*
 * Turns a parsed install link into a wake intent that opens the matching workspace page with the
 * install details as its JSON payload. The host picks the kind of install, then required query
 * values are read, identities are checked, and the intent is built. The result has three forms:
 * not an install link, an install link that is refused, or an intent. Nothing is installed here;
 * the intent only carries the request. Work packs from the cloud take one more step, where the
 * account state may redirect the user to the settings page.
 */
#include "desktop_lifecycle/install_links.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "platform/override.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle::deep_link";

// Keeps the key in the payload with an explicit null when the value is absent, so the object has
// the same keys either way.
boost::json::value or_null(const std::optional<std::string>& value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

NuvraWakeIntent install_intent(std::string page, std::optional<std::string> tab, std::string mode,
                               boost::json::object payload) {
  return NuvraWakeIntent{.source = NuvraWakeSource::kDeepLink,
                         .target = NuvraWakeTarget::kWorkspace,
                         .page = std::move(page),
                         .tab = std::move(tab),
                         .mode = std::move(mode),
                         .payload = boost::json::value(std::move(payload)),
                         .focus = true};
}

}  // namespace

CloudAccountSettings load_cloud_account_with_migration() {
  // A function-local static, so the reference passed as the fallback stays valid after this call.
  static const CloudAccountSettingsReader signed_out;
  return platform::current_or<const CloudAccountSettingsReader>(signed_out)
      .load_cloud_account_with_migration();
}

std::optional<std::string> hub_login_required_error(const CloudAccountSettings& account) {
  // Sign-in is tested before the device: a signed-out account with no device token gets the login
  // reason, and the device reason appears only once an account key is present.
  if (!account.signed_in || is_blank(account.account_key)) return std::string(kHubLoginRequired);
  if (is_blank(account.device_token)) return std::string(kHubDeviceRequired);
  return std::nullopt;
}

bool is_safe_install_identity(std::string_view text) {
  // "." and ".." consist of allowed characters, so the check below would pass them; as path
  // segments they would mean a folder, not a name.
  if (text.empty() || char_count(text) > 160 || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Each part between slashes must pass the identity check, so "acme/tools" is accepted while
// "acme//tools", "acme/" and "../tools" are not. The 160 limit here covers the whole text, slashes
// included.
bool is_safe_package_id(std::string_view text) {
  if (char_count(text) > 160) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash leaves an empty last part, and empty text gives one empty part; both are
    // refused here.
    if (!is_safe_install_identity(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

InstallLinkOutcome install_link_intent(const ParsedUrl& url) {
  // The path must match exactly, so "/install/" is not taken as an install link.
  if (url.path != "/install" || !url.host) return NotAnInstallLink{};
  const std::string& host = *url.host;
  if (host == "workflow") {
    auto template_id = url_query_value(url, "templateId");
    auto version = url_query_value(url, "version");
    // A blank value counts as missing, because url_query_value returns nothing for it.
    if (!template_id || !version) return RefusedInstallLink{};
    auto item = url_query_value(url, "itemId");
    // The optional itemId is checked only when present; a blank one reads as absent and becomes
    // null in the payload.
    if (!is_safe_install_identity(*template_id) || !is_safe_install_identity(*version) ||
        (item && !is_safe_install_identity(*item))) {
      NUVRA_LOG_WARN(kLog, "[DeepLink] ignored Workflow install URL with unsafe template identity");
      return RefusedInstallLink{};
    }
    return install_intent("workflows", "library", "workflow-install",
                          {{"workflowInstall", boost::json::object{{"templateId", *template_id},
                                                                   {"version", *version},
                                                                   {"itemId", or_null(item)},
                                                                   {"source", "deep_link"}}}});
  }
  if (host == "work-pack") {
    auto package = url_query_value(url, "packageId");
    auto version = url_query_value(url, "version");
    if (!package || !version) return RefusedInstallLink{};
    // A link without a source, or with a blank one, is labelled "deep_link" and so skips the
    // account check below.
    const std::string source = url_query_value(url, "source").value_or("deep_link");
    auto item = url_query_value(url, "itemId");
    if (!is_safe_package_id(*package) || !is_safe_install_identity(*version) ||
        (item && !is_safe_install_identity(*item))) {
      NUVRA_LOG_WARN(kLog, "[DeepLink] ignored Work Pack install URL with unsafe package identity");
      return RefusedInstallLink{};
    }
    boost::json::object install{{"packageId", *package},
                                {"version", *version},
                                {"itemId", or_null(item)},
                                {"source", source}};
    // Runs after the identity checks, so a malformed link is refused whatever the account state.
    if (source == "cloud") {
      if (auto reason = hub_login_required_error(load_cloud_account_with_migration())) {
        // The whole install request travels inside the login payload next to the reason. Moving it
        // is fine because this branch returns, leaving the object intact for the normal path
        // below.
        return install_intent(
            "settings", "cloud", "hub-work-pack-login-required",
            {{"hubInstallLoginRequired",
              boost::json::object{{"reason", *reason}, {"workPackInstall", std::move(install)}}}});
      }
    }
    return install_intent("workflows", "delivery_packs", "work-pack-install",
                          {{"workPackInstall", std::move(install)}});
  }
  if (host == "team-template" || host == "assistant-template") {
    const std::string kind = host == "team-template" ? "team_template" : "assistant_template";
    // Here itemId is required and packageId optional, the reverse of a work pack.
    auto item = url_query_value(url, "itemId");
    auto version = url_query_value(url, "version");
    if (!item || !version) return RefusedInstallLink{};
    auto package = url_query_value(url, "packageId");
    if (!is_safe_install_identity(*item) || !is_safe_install_identity(*version) ||
        (package && !is_safe_package_id(*package))) {
      NUVRA_LOG_WARN(kLog, "[DeepLink] ignored {} install URL with unsafe identity", kind);
      return RefusedInstallLink{};
    }
    // Both template hosts share this mode and page, so only "kind" in the payload tells them
    // apart.
    return install_intent(
        "personalAgent", std::nullopt, "hub-template-install",
        {{"hubTemplateInstall", boost::json::object{{"kind", kind},
                                                    {"itemId", *item},
                                                    {"packageId", or_null(package)},
                                                    {"version", *version}}}});
  }
  // An unknown host gets the same answer as a wrong path, not a refusal: "/install" alone does not
  // make a link an install link.
  return NotAnInstallLink{};
}

}  // namespace nuvra::desktop_lifecycle
