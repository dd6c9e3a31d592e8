// `nuvra domain-packs release-evidence`: runs the spreadsheet pack's production path end to
// end (create, check the workbook, inspect it again) and prints a redacted receipt.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"
#include "utils/error.h"

namespace CLI {
class App;
}

namespace nuvra::commands::workflow {
struct SpreadsheetDomainPackExecuteInput;
struct SpreadsheetDomainPackExecuteResult;
}  // namespace nuvra::commands::workflow

namespace nuvra::aux_bins::cli {

struct DomainPacksArgs {
  std::string pack = "all";
};

using SpreadsheetExecute = Result<commands::workflow::SpreadsheetDomainPackExecuteResult> (*)(
    const commands::workflow::SpreadsheetDomainPackExecuteInput&);

// The receipts (one) or the failure text; `execute` is the pack's bridge.
Result<boost::json::value> run_domain_pack_release_evidence(SpreadsheetExecute execute);

void add_domain_packs_command(CLI::App& root, DomainPacksArgs& args);
int run_domain_packs_command(const DomainPacksArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
