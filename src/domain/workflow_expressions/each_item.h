// Fan-out of a node over a list: the `eachItem` settings, the items (one per line when asked),
// the per-item inputs, and the item-by-item run that gathers {items, runs, count}.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow_expressions/node_input.h"
#include "utils/error.h"

namespace nuvra::domain::workflow_expressions {

struct EachItemSettings {
  std::string items;                                       // "$." path, trimmed
  std::vector<std::pair<std::string, std::string>> pairs;  // name, "$." path
  std::optional<std::string> collect;
  std::uint64_t max = 100;
  bool split_lines = false;
};

// 20 for image, video and speech generation, 100 for every other node.
std::uint64_t each_item_bound(const workflow::WorkflowNode& node);
// Nothing when the node has no settings; the first broken rule as its text.
Result<std::optional<EachItemSettings>> parse_each_item_spec(const workflow::WorkflowNode& node);
// null: none; a list: its items; a text: its non-blank trimmed lines when splitting, else
// itself; any other value: itself.
std::vector<boost::json::value> each_item_values(const boost::json::value& value, bool split_lines);
// The lines of a text as items: split at line feeds, trimmed, blank lines dropped.
std::vector<boost::json::value> each_item_lines(std::string_view text);

// The node's input: plain rendering without settings; otherwise
// {"eachItem": {"count": n}, "items": [per-item input, ...]}.
Result<boost::json::value> resolve_each_item_list(const workflow::WorkflowNode& node,
                                                  const workflow::WorkflowRunDetail& detail,
                                                  const NodeInputServices& services);

// The shape the capability dispatcher returns for one call.
struct CapabilityStepOutput {
  boost::json::value output;
  std::vector<std::string> logs;
  std::vector<boost::json::value> artifacts;
};
struct CapabilityStepFailure {
  std::string code;
  std::string message;
};
using CapabilityStepOutcome = std::expected<CapabilityStepOutput, CapabilityStepFailure>;
// One capability call for one item's input; blocking.
using EachItemDispatch = std::function<CapabilityStepOutcome(const boost::json::value& item)>;

// Runs the items strictly one after another; the first failure ends the node, and the items
// before it stay done.
CapabilityStepOutcome run_each_item_node(const workflow::WorkflowNode& node,
                                         const boost::json::value& input,
                                         const EachItemDispatch& dispatch);

}  // namespace nuvra::domain::workflow_expressions
