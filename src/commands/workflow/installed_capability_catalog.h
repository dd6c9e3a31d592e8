// The capability catalogue as it stands on this computer now: the built-in one with what the
// installed plugins contribute. Built anew on every call; nothing of it is kept.
#pragma once

#include "domain/workflow_capabilities/capability_catalog.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

// Registers the native contributions (the built-in connectors' and those of every enabled
// installed plugin) and lists the installed plugins' workflow projections, then builds the
// catalogue from them. A contribution conflict, an unreadable plugin list or two backed
// projections of one id are the catalogue's error. Blocking: it reads the plugin records.
Result<domain::workflow_capabilities::CapabilityCatalog> build_capability_catalog();

}  // namespace nuvra::commands::workflow
