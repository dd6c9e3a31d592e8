// Node input rendering: a node's `inputMap` (paths, JSON literals, templates with {{ $... }}
// placeholders) turned into the object its capability receives, against the run's runtime
// context document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow_expressions/domain_packs.h"
#include "utils/error.h"

namespace nuvra::domain::workflow_expressions {

// What rendering asks of neighbouring layers; the defaults hold until those are wired.
struct NodeInputServices {
  // Agent-step nodes render an unresolved path as null.
  std::function<bool(const workflow::WorkflowNode&)> node_requires_agent_step;
  // Replaces live artifact references in the rendered input; identity by default.
  std::function<Result<boost::json::value>(boost::json::value)> resolve_live_artifact_ref;
  const DomainPackExecutorRegistry* registry = nullptr;  // the built-in list when null
};
const NodeInputServices& default_node_input_services();

// The document conditions and inputs are evaluated against: "run", "runtimeSnapshot", "nodes".
boost::json::value build_workflow_runtime_context(const workflow::WorkflowRunDetail& detail);

// {{ $path }} placeholders replaced by the text of what they name; never fails.
std::string render_input_template(const boost::json::value& scope, std::string_view tmpl);
// A whole-value placeholder keeps its JSON type (null when unresolved); other texts render as
// templates; containers element by element.
boost::json::value render_json_template(const boost::json::value& scope,
                                        const boost::json::value& value);
// Each element rendered with `render_json_template`, nested arrays included; order and length
// kept.
boost::json::array resolve_template_array(const boost::json::value& scope,
                                          const boost::json::array& array);

bool is_domain_pack_run_input_path(const workflow::WorkflowNode& node, std::string_view path);

Result<boost::json::value> render_node_input(const workflow::WorkflowNode& node,
                                             const workflow::WorkflowRun& run,
                                             const boost::json::value& scope,
                                             const NodeInputServices& services);
Result<boost::json::value> render_node_input_for_run(const workflow::WorkflowNode& node,
                                                     const workflow::WorkflowRunDetail& detail,
                                                     const NodeInputServices& services);

}  // namespace nuvra::domain::workflow_expressions
