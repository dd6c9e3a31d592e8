// The registration platform gate.
#include "domain/video_editor/project_delivery_evidence/registration_gate.h"

#include <string>

#include "platform/registration_platform.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

Status require_registration_platform() {
  if (!platform::registration_platform_available()) {
    return fail(std::string(kRegistrationPlatformUnsupported));
  }
  return ok();
}

Result<boost::json::value> read_silent_delivery(std::string_view, std::string_view) {
  NUVRA_TRY(require_registration_platform());
  // Behind the gate: the accepted candidate evidence is not part of this build.
  return fail(std::string(
      "video_project_delivery_readback_unavailable: the silent delivery readback is not part of "
      "this build"));
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
