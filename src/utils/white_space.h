// Folding white space in text: runs of Unicode white space become one space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// Runs of Unicode white space become one space; leading and trailing runs are dropped.
std::string collapse_white_space(std::string_view text);
// The pieces between runs of Unicode white space.
std::vector<std::string_view> split_white_space_words(std::string_view text);

}  // namespace nuvra
