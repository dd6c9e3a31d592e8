// The registration platform gate.
#include "domain/video_editor/project_delivery_evidence/registration_gate.h"

#include <string>

#include "platform/registration_platform.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

// Turns the platform's availability into a Status, so callers can stop early with one fixed error
// code where registration is not supported.
Status require_registration_platform() {
  if (!platform::registration_platform_available()) {
    return fail(std::string(kRegistrationPlatformUnsupported));
  }
  return ok();
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
