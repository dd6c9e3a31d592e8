// RVML authoring as the web interface asks for it: when the managed gateway no longer accepts
// the device's credential, the cloud credentials are refreshed once and the authoring tried
// once more.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/capability_runtime/video_auto_edit/rvml_authoring.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

// Whether an authoring failure is the managed gateway refusing the credential: the provider is
// "velkora", or none is named and the error names it; and the error reads as a 401.
bool is_managed_credential_auth_error(const std::optional<std::string>& provider_id,
                                      std::string_view error);

struct RvmlAuthoringServices {
  std::function<video_auto_edit::PlanText<video_auto_edit::VideoRvmlAuthoringResult>(
      const video_auto_edit::VideoRvmlAuthoringInput&)>
      author;
  std::function<Status()> refresh_credentials;
};
RvmlAuthoringServices default_rvml_authoring_services();

// One attempt, and after a credential refresh one more; the second answer is final.
Result<video_auto_edit::VideoRvmlAuthoringResult> author_video_rvml_with_refresh(
    const video_auto_edit::VideoRvmlAuthoringInput& input, const RvmlAuthoringServices& services);

}  // namespace nuvra::commands::capability_runtime
