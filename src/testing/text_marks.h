// Expected texts written with marks ("$WS") that stand for paths known only when a test runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nuvra::testing {

using TextMarks = std::vector<std::pair<std::string, std::string>>;

// Every occurrence of each mark replaced by its value, marks taken in order.
std::string replace_marks(std::string text, const TextMarks& marks);

}  // namespace nuvra::testing
