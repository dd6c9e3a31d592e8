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

// How the bridge reads a member before the body runs.
enum class BridgeArgumentKind {
  kText,           // a string
  kTextList,       // an array of strings
  kWholeNumber,    // a non-negative integer of 64 bits
  kWholeNumber32,  // an integer from 0 to 4294967295
  kRecord,         // an object, read by the command's own record
};

struct BridgeArgument {
  std::string_view key;
  BridgeArgumentKind kind;
  bool optional;
};

// A command that runs: its members in reading order, or, for the commands whose runner reads
// its own arguments, the whole arguments value.
struct BridgeRunCommand {
  std::string_view name;
  std::span<const BridgeArgument> arguments;
  bool whole_arguments = false;
};

std::span<const BridgeRunCommand> bridge_run_table();
const BridgeRunCommand* find_bridge_run_command(std::string_view name);
std::span<const std::string_view> bridge_run_commands();
const std::vector<BridgeFamily>& bridge_refused_families();
std::span<const std::string_view> bridge_no_arm_commands();

}  // namespace nuvra::tavrel
