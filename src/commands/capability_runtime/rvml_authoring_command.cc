/*
 * Authoring runs once and, if the failure looks like rejected credentials of the managed provider,
 * the credentials are refreshed and authoring runs once more. Both steps are callables in
 * RvmlAuthoringServices, so the retry logic is the same with the default services or with
 * substitutes. Other authoring failures go back to the caller with their own text.
 */
#include "commands/capability_runtime/rvml_authoring_command.h"

#include "commands/cloud_account/device_session_refresh.h"
#include "utils/redaction.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace ae = video_auto_edit;

namespace {

// Has to be lowercase, because it is also searched for in lowercased error text.
constexpr std::string_view kManagedProvider = "velkora";
constexpr std::size_t kRefreshCauseLimit = 300;

}  // namespace

bool is_managed_credential_auth_error(const std::optional<std::string>& provider_id,
                                      std::string_view error) {
  std::optional<std::string_view> provider;
  // A blank id counts as none, and then the error itself must name the provider: "Velkora: HTTP
  // 401" qualifies, "HTTP 401" alone does not.
  if (provider_id && !is_blank(*provider_id)) provider = trim(std::string_view(*provider_id));
  const std::string lowered = ascii_lowercase(error);
  if (provider && *provider != kManagedProvider) return false;
  if (!provider && lowered.find(kManagedProvider) == std::string::npos) return false;
  for (std::string_view words : {"http 401", "unauthorized", "invalid token"}) {
    if (lowered.find(words) != std::string::npos) return true;
  }
  return false;
}

RvmlAuthoringServices default_rvml_authoring_services() {
  return RvmlAuthoringServices{
      [](const ae::VideoRvmlAuthoringInput& input) { return ae::author_video_rvml(input); },
      []() -> Status {
        NUVRA_TRY(cloud_account::refresh_cloud_credentials_and_projection());
        return ok();
      }};
}

Result<ae::VideoRvmlAuthoringResult> author_video_rvml_with_refresh(
    const ae::VideoRvmlAuthoringInput& input, const RvmlAuthoringServices& services) {
  auto authored = services.author(input);
  if (authored) return std::move(*authored);
  // Once the program's stop has cut the authoring off, nothing more goes to the cloud: no
  // refresh and no second try.
  if (!is_managed_credential_auth_error(input.provider_id, authored.error()) ||
      runtime::Runtime::shared().stopping()) {
    // Passing the text as an argument keeps braces in it from being read as format placeholders.
    return fail("{}", authored.error());
  }
  if (auto refreshed = services.refresh_credentials(); !refreshed) {
    return fail("RVML provider credential refresh failed: {}",
                redact_secrets_and_truncate(refreshed.error().text(), kRefreshCauseLimit));
  }
  // Not a loop: a second 401 is returned as it is, with no further refresh.
  auto again = services.author(input);
  if (!again) return fail("{}", again.error());
  return std::move(*again);
}

}  // namespace nuvra::commands::capability_runtime
