// The one-time move of the runs in the legacy "runs.json" into the execution ledger; every
// store operation calls it first, and once the file is archived it returns at once.
#pragma once

#include <cstdint>

#include "utils/error.h"

namespace nuvra::domain::workflow {

// The number of runs inserted. A file whose digest was imported before inserts nothing.
Result<std::uint64_t> import_legacy_workflow_runs_json();

}  // namespace nuvra::domain::workflow
