// The gate every trusted delivery-evidence operation passes first, and the readback of a
// completed silent delivery that starts at it.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kRegistrationPlatformUnsupported =
    "video_project_registration_platform_unsupported";

// "video_project_registration_platform_unsupported" where the platform is absent.
Status require_registration_platform();

// The body of `video_editor_verify_delivery` after the company project is loaded.
Result<boost::json::value> read_silent_delivery(std::string_view project_id,
                                                std::string_view deliverable_id);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
