// `nuvra live-artifacts`: the subcommands of the grammar mapped onto the live artifact store
// the desktop uses, with its locks, the confirmation gates and the result shapes.
#pragma once

#include "aux_bins/cli/command_grammar.h"
#include "aux_bins/cli/output.h"

namespace nuvra::aux_bins::cli {

int run_live_artifacts_command(const LiveArtifactsCommand& command, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
