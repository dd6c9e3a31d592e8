// `nuvra workflow`: workflow definitions and runs of the data directory, and one run read,
// waited for (exit 0/1/3), cancelled or exported as a redacted view. It never starts a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"
#include "domain/workflow/run_records.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct WorkflowArgs {
  std::string variant;  // "list", "get", "runs", "run get", "run wait", ...
  std::uint32_t limit = 50;
  std::uint32_t runs_limit = 20;
  std::string workflow_id, run_id;
  std::optional<std::string> filter_workflow_id, status, output;
  std::uint32_t timeout = 60;
  bool confirm = false, dry_run = false;
};

// The redacted view of a run: no raw inputs, outputs, logs or error texts.
boost::json::value build_workflow_run_view(const domain::workflow::WorkflowRunDetail& detail);
std::vector<std::string> workflow_run_view_lines(const boost::json::value& view);
// The first artifact path of the view's nodes (path, else manifestPath, else manifest_path).
std::optional<std::string> first_run_artifact_path(const boost::json::value& nodes);

void add_workflow_command(CLI::App& root, WorkflowArgs& args);
void read_workflow_subcommand(const CLI::App& command, WorkflowArgs& args);
int run_workflow_command(const WorkflowArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
