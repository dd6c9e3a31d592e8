// The one-time move of the runs in the legacy "runs.json" into the execution ledger; every
// store operation calls it first, and once the file is archived it returns at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/workflow/run_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// The number of runs inserted. A file whose digest was imported before inserts nothing.
Result<std::uint64_t> import_legacy_workflow_runs_json();

// The runs of one legacy file (its digest "sha256:<hex>") into the ledger in one BEGIN IMMEDIATE
// transaction: none when the digest was imported before, else each run whose execution run does
// not exist yet, each marked with the digest; a refused run imports nothing.
Result<std::uint64_t> import_legacy_workflow_runs(const std::vector<WorkflowRunDetail>& runs,
                                                  std::string_view source_digest);

}  // namespace nuvra::domain::workflow
