// `nuvra provider-auth` (alias `providers`): the provider sign-in diagnostics and smoke harness
// for the OpenAI (Codex) account, over the desktop's provider auth service and its callback
// listener on 127.0.0.1:1455.
#pragma once

#include <string>

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct ProviderAuthArgs {
  std::string variant;
  std::string provider = "openai";
  std::string message = "qa forced token expiration";
  bool open_browser = false, dry_run = false, confirm = false;
};

void add_provider_auth_command(CLI::App& root, ProviderAuthArgs& args);
void read_provider_auth_subcommand(const CLI::App& command, ProviderAuthArgs& args);
int run_provider_auth_command(const ProviderAuthArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
