// The registration platform stand-in: absent by default, as on Windows.
#include "platform/registration_platform.h"

#include "platform/environment.h"

namespace nuvra::platform {

bool registration_platform_available() {
  return env_text("NUVRA_STANDIN_REGISTRATION_PLATFORM").value_or("") == "1";
}

}  // namespace nuvra::platform
