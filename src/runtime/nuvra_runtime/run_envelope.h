// The run envelope and adapter environment that session/new and session/prompt carry in their
// metadata block, the readers over them, and the QueryEngine session binding files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "storage_plane/roots.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// One tool offered to the model.
struct ProjectedTool {
  std::string id;
  std::string title;
  std::string description;
  boost::json::object input_schema;
};

struct ToolProjection {
  std::vector<ProjectedTool> tools;
  bool tool_choice_required = false;
};

// A copy of `nuvraRunEnvelope` of the metadata block (`_meta`, else `metadata`); a null
// member counts as present.
std::optional<boost::json::value> get_run_envelope(const boost::json::value& params);
bool has_run_envelope(const boost::json::value& params);

std::optional<ToolProjection> read_tool_projection(const boost::json::value& params);
std::optional<ProjectedTool> project_tool(const boost::json::value& descriptor);
bool closed_json_step(const boost::json::value& params);
std::optional<std::uint64_t> role_meeting_output_limit(const boost::json::value& params);
std::optional<boost::json::object> model_request_passthrough(const boost::json::value& params);
bool wants_runtime_fixture(const boost::json::value& params);

// <data>/state/runtime.
using storage_plane::runtime_state_dir;

std::optional<std::string> run_envelope_run_id(const boost::json::value& envelope);

Result<std::filesystem::path> query_engine_binding_path(std::string_view session_id);
// Writes "<id>.json.tmp-<pid>" beside the binding and renames it over "<id>.json".
Status write_query_engine_binding(std::string_view session_id);
Result<boost::json::object> restore_query_engine_binding(std::string_view session_id);

}  // namespace nuvra::runtime::nuvra_runtime
