// The gate every trusted delivery-evidence operation passes first.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kRegistrationPlatformUnsupported =
    "video_project_registration_platform_unsupported";

// "video_project_registration_platform_unsupported" where the platform is absent.
Status require_registration_platform();

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
