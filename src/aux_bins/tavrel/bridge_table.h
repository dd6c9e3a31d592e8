// The names the command bridge's read-only allow-list accepts: the commands that run, the
// write families that are always refused with their texts, and the names without an arm.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace nuvra::tavrel {

struct BridgeFamily {
  std::string_view refusal;
  std::vector<std::string_view> commands;
};

std::span<const std::string_view> bridge_run_commands();
const std::vector<BridgeFamily>& bridge_refused_families();
std::span<const std::string_view> bridge_no_arm_commands();

}  // namespace nuvra::tavrel
