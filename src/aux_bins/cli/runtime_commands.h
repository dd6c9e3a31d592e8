// `nuvra runtime`: doctor, canonical-events, warm-acceptance and serve (the agent runtime
// worker of the desktop program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct RuntimeArgs {
  enum class Sub { kDoctor, kCanonicalEvents, kWarmAcceptance, kServe };
  Sub sub = Sub::kDoctor;
  std::string session_id;
  std::string turn_id;
  std::string run_id;
  std::uint64_t cursor = 0;
  std::uint64_t limit = 64;
  std::optional<std::string> session_key;
  std::string protocol = "acp";
  bool stdio = false;
  std::string mode = "echo";
  std::string fixture = "text";
};

// Declares `runtime` and its four subcommands on the root; the parsed values land in `args`.
CLI::App* add_runtime_command(CLI::App& root, RuntimeArgs& args);
// After a successful parse: which subcommand was chosen.
void read_runtime_subcommand(const CLI::App& runtime, RuntimeArgs& args);

int run_runtime_command(const RuntimeArgs& args, const OutputContext& ctx);

// Error texts that go into the warm-acceptance report: words split at white space, "sk-" and
// "rk-" words replaced, rejoined with single blanks, raw prompt field names replaced.
std::string sanitize_projection_error(std::string_view text);

}  // namespace nuvra::aux_bins::cli
