// Folding white space in text: runs of Unicode white space become one space.
#pragma once

#include <string>
#include <string_view>

namespace nuvra {

// Runs of Unicode white space become one space; leading and trailing runs are dropped.
std::string collapse_white_space(std::string_view text);

}  // namespace nuvra
