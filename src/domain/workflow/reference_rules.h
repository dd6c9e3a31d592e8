// Which "$"-references a node may use, the references inside "{{...}}" templates, schema
// compatibility between nodes, and what a node that runs once per item may do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_services.h"

namespace nuvra::domain::workflow {

using NodeIdSet = std::unordered_set<std::string>;
using AncestorMap = std::unordered_map<std::string, std::unordered_set<std::string>>;

std::optional<std::string> check_expression_reference(const WorkflowValidationServices& services,
                                                      std::string_view expression,
                                                      std::string_view current_node_id,
                                                      const NodeIdSet& node_ids,
                                                      const AncestorMap& ancestors);

std::vector<std::string> collect_template_references(const boost::json::value& value);

struct NodeOutputReference {
  std::string upstream_id;
  std::string output_path;
};
std::optional<NodeOutputReference> parse_node_output_reference(std::string_view expression);

const boost::json::value* schema_at_path(const boost::json::value& schema, std::string_view path);
std::string schema_type_name(const boost::json::value& schema);
bool schemas_compatible(const boost::json::value& up, const boost::json::value& down);

std::vector<std::pair<std::string, std::string>> each_item_expressions(
    const WorkflowValidationServices& services, const WorkflowNode& node);
bool is_each_item_reference(std::string_view text);
std::vector<std::pair<std::string, std::string>> each_item_problems(
    const WorkflowValidationServices& services, const WorkflowNode& node);

struct MinSuccess {
  bool non_negative_integer = false;
  std::uint64_t value = 0;
};
MinSuccess node_min_success(const WorkflowNode& node);

}  // namespace nuvra::domain::workflow
