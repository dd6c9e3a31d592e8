// `nuvra ui`: the terminal snapshot of the workspace (runtime, projects, Workflow runs,
// deliveries and one run's detail), read from app.db without writing, printed as JSON or as
// text; the run summary and the terminal's cancel of a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"
#include "domain/company/deliverables.h"
#include "domain/company/records.h"
#include "domain/workflow/run_records.h"
#include "utils/error.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

boost::json::object artifact_reference_summary(const boost::json::value& artifact);
boost::json::array workflow_node_rows(const std::vector<domain::workflow::WorkflowRunNode>& nodes);
boost::json::object workflow_run_summary(const domain::workflow::WorkflowRunDetail& detail);

struct TerminalCancelOutcome {
  bool error = false;
  std::string message;
};
TerminalCancelOutcome cancel_workflow_run_from_terminal(const std::string& run_id,
                                                        const std::optional<std::string>& scope);
// The run's cancel as the desktop makes it, its follow-ups (summary memory, triage, Inbox task,
// event rules) included; on the blocking pool.
Result<bool> cancel_workflow_run_as_desktop(const std::string& run_id);

boost::json::array terminal_run_rows(const std::vector<domain::workflow::WorkflowRun>& runs);
boost::json::array terminal_deliverable_rows(const std::vector<domain::company::Deliverable>& items,
                                             std::size_t limit);
struct TerminalProject {
  std::string id, name, status;
  std::optional<std::string> workspace_root;
};
boost::json::array terminal_project_rows(const std::vector<TerminalProject>& projects,
                                         const std::optional<std::string>& scope);

boost::json::object build_terminal_snapshot(const std::optional<std::string>& project_id,
                                            const std::optional<std::string>& run_id);
std::vector<std::string> run_detail_lines(const boost::json::value& snapshot);
std::vector<std::string> snapshot_text_lines(const boost::json::value& snapshot);

struct UiArgs {
  std::optional<std::string> project_id;
  std::optional<std::string> run_id;
  bool once = false;
};
CLI::App* add_ui_command(CLI::App& root, UiArgs& args);
// The exit status: snapshot mode (--once, --json), or the interactive terminal.
int run_terminal_home(const UiArgs& args, const OutputContext& ctx, bool stdout_is_terminal);

}  // namespace nuvra::aux_bins::cli
