// Workflow documents too large for a ledger column: written once to a content-addressed file
// in the run's projection folder, with a reference holding its path and digest stored in the
// column instead; reading resolves and verifies the reference.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// label + "-" + the SHA-256 hex of the trimmed identity; "Workflow <label> identity is invalid"
// for an empty, "." or ".." identity.
Result<std::string> workflow_projection_segment(std::string_view label, std::string_view identity);

// A real directory (created with its parents when missing), never a link.
Status ensure_workflow_projection_root(const std::filesystem::path& folder);
Result<std::filesystem::path> ensure_workflow_projection_dir(const std::filesystem::path& parent,
                                                             std::string_view name);
Status require_regular_projection_file(const std::filesystem::path& path, std::string_view label);

// The run's projection folder, <project workspace>/Workflow/Runs/run-<sha256>, made when
// missing; the default workspace when the run has no live project or the project no root.
Result<std::filesystem::path> read_project_workspace_root(storage::Connection& c,
                                                          const WorkflowRun& run);

// The same folder, resolved only when a document needs it and then kept.
class WorkflowRunProjectionDir {
 public:
  WorkflowRunProjectionDir(storage::Connection& c, const WorkflowRun& run) : c_(c), run_(run) {}
  Result<std::filesystem::path> run_dir();
  // <run dir>/nodes/node-<sha256>
  Result<std::filesystem::path> node_dir(std::string_view node_id);

 private:
  storage::Connection& c_;
  const WorkflowRun& run_;
  std::optional<std::filesystem::path> run_dir_;
};

// The text stored for `document`: inline when within the ledger budget, else the reference to
// the external file `<folder>/<stem>-<digest>.json` (the folder resolved only then).
Result<std::string> write_bounded_workflow_projection(
    std::string_view label, const boost::json::value& document,
    const std::function<Result<std::filesystem::path>()>& folder, std::string_view stem);

// The same as a value: the document itself when inline, else the reference object.
Result<boost::json::value> bounded_workflow_projection_value(
    std::string_view label, const boost::json::value& document,
    const std::function<Result<std::filesystem::path>()>& folder, std::string_view stem);

// A stored value that is a reference object is read from its file and checked against its
// digest; any other value is returned unchanged.
Result<boost::json::value> read_workflow_external_projection(std::string_view stored_text);
// The projection's own text, the stored text or the external file's bytes, once it has parsed:
// a record is read from it, so a key named twice in it fails the read.
Result<std::string> read_workflow_external_projection_text(std::string_view stored_text);
Result<boost::json::value> resolve_workflow_projection(const boost::json::value& stored);

}  // namespace nuvra::domain::workflow
