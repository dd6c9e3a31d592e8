// `nuvra completions <SHELL>`: a completion script for bash, elvish, fish, powershell or zsh,
// generated from the whole command tree so it always lists what the parser accepts.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct CompletionsArgs {
  std::string shell;
};

// The script for `shell` over the tree below `root`; empty for an unknown shell.
std::string completion_script(const CLI::App& root, std::string_view shell);

void add_completions_command(CLI::App& root, CompletionsArgs& args);

}  // namespace nuvra::aux_bins::cli
