// The OpenClaw gateway's ACP bridge, patched in memory as Node loads it, so that the gateway says
// why a turn ended (error causes and stop reasons as "_meta" members of its answers). Nothing on
// disk changes; a bridge that does not match what the patch expects fails to load instead of
// being patched on a guess.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace nuvra::commands::process {

// The Node loader hook script (an ES module), never written to a file.
std::string_view openclaw_acp_hook_script();

// Appends "--import=data:text/javascript;base64,<script>" to NODE_OPTIONS (after a space when it
// already holds something).
void openclaw_acp_node_options(std::map<std::string, std::string>& env);

}  // namespace nuvra::commands::process
