// The product version text of this build, the one source for banners, health answers and
// user agents.
#pragma once

#include <string_view>

namespace nuvra {

inline constexpr std::string_view kProductVersion = "2.9.30";

}  // namespace nuvra
