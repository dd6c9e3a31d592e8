// The registration platform: the operating-system facility that opens and writes trusted
// delivery files. Windows has none, so the stand-in reports it absent unless
// NUVRA_STANDIN_REGISTRATION_PLATFORM is "1" (tests that exercise the steps behind it).
#pragma once

namespace nuvra::platform {

bool registration_platform_available();

}  // namespace nuvra::platform
