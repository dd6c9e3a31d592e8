// Which controlled command policies a command node may use, from its capability and target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::workflow {

// Empty when the pair is not known or either side is absent; comparisons are exact.
std::vector<std::string> allowed_command_policies(std::optional<std::string_view> capability_id,
                                                  std::optional<std::string_view> target_id);

}  // namespace nuvra::domain::workflow
