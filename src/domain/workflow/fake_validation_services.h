// A test double of the validation services: a catalog and a connection projection the test
// fills in and a small "$.a.b[0]" path parser, enough to drive every check of the validator.
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/workflow/workflow_services.h"
#include "domain/workflow/workflow_validation.h"
#include "utils/text.h"

namespace nuvra::domain::workflow::testing {

// The public fields script the answers, and the parsers below are small but real, so malformed
// workflows fail as a test expects. An optional error field that is set takes precedence over the
// data beside it. Methods that take a node but return a scripted field give the same answer for
// each node.
class FakeValidationServices : public WorkflowValidationServices {
 public:
  CapabilityCatalog catalog;
  // When set, the catalog cannot be built, whatever catalog holds.
  std::optional<std::string> catalog_error;
  bool prepared_delegation = false;
  std::optional<std::string> sql_problem;

  Result<CapabilityCatalog> build_capability_catalog() const override {
    if (catalog_error) return fail(*catalog_error);
    return catalog;
  }
  // Connection nodes are judged against this, or refused with the error.
  ConnectionCapabilityProjection connections;
  std::optional<std::string> connections_error;
  // Lets a test check how often the projection was loaded. Mutable because the counting method is
  // const.
  mutable int connection_loads = 0;
  Result<ConnectionCapabilityProjection> connection_workflow_capability_projection()
      const override {
    // Counted before the error check, so refused loads are included.
    ++connection_loads;
    if (connections_error) return fail(*connections_error);
    return connections;
  }
  bool is_prepared_personal_delegation_workflow(const WorkflowDefinition&) const override {
    return prepared_delegation;
  }
  // Turns a path into segments from left to right, cutting each piece off the front of the view.
  // "$.a.b[0]" gives key "a", key "b" and index 0. A lone "$" is valid and gives no segments.
  Result<std::vector<ExpressionSegment>> parse_expression_path(
      std::string_view expression) const override {
    std::string_view text = expression;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.starts_with('$')) return fail("表达式必须以 $ 开头");
    text.remove_prefix(1);
    std::vector<ExpressionSegment> out;
    while (!text.empty()) {
      if (text.front() == '.') {
        text.remove_prefix(1);
        // A key runs up to the next "." or "[", or to the end when neither follows. In ".b[0]" it
        // is "b", and "[0]" is left for the next round.
        auto end = text.find_first_of(".[");
        std::string key(text.substr(0, end));
        // Catches a dot with no name after it, as in "$." or "$..a".
        if (key.empty()) return fail("路径段不能为空");
        // The first member marks an index segment; a key segment leaves the index at 0, and an
        // index segment leaves the key empty.
        out.push_back({false, key, 0});
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
      } else if (text.front() == '[') {
        auto close = text.find(']');
        // Checked before the substr below, which relies on a real closing position.
        if (close == std::string_view::npos) return fail("表达式缺少 ]");
        std::string digits(text.substr(1, close - 1));
        if (digits.empty()) return fail("数组索引不能为空");
        out.push_back({true, {}, std::stoul(digits)});
        text.remove_prefix(close + 1);
      } else {
        // Reached when a segment starts with neither "." nor "[", as in "$a" or "$[0]b".
        return fail("表达式不合法");
      }
    }
    return out;
  }
  // Shares the path parser, so an expression passes here exactly when it can be split into
  // segments.
  bool check_expression_syntax(std::string_view expression) const override {
    return parse_expression_path(expression).has_value();
  }
  // Checks that the condition is not blank and its parentheses pair up, then collects the "$"
  // references in order, repeats included. Operators and operands are not checked.
  Result<std::vector<std::string>> parse_condition_references(
      std::string_view condition) const override {
    if (condition.find_first_not_of(' ') == std::string_view::npos) return fail("表达式不能为空");
    int depth = 0;
    for (char c : condition) {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      // Tested at each character, because the total alone would accept ")(", which ends at 0.
      if (depth < 0) return fail("括号不配对");
    }
    if (depth != 0) return fail("括号不配对");
    std::vector<std::string> refs;
    std::size_t at = 0;
    while ((at = condition.find('$', at)) != std::string_view::npos) {
      // A reference ends at a space, parenthesis or comparison sign. "($.a>1)" therefore yields
      // "$.a".
      auto end = condition.find_first_of(" ()=<>!", at);
      // When no end is found, the length is larger than what remains and substr stops at the end
      // of the text.
      refs.emplace_back(condition.substr(at, end - at));
      if (end == std::string_view::npos) break;
      at = end;
    }
    return refs;
  }
  // Has three results: an error for a malformed spec, a successful nullopt for a node without
  // eachItem, and the parsed spec. Callers must look inside the Result to tell the last two apart.
  Result<std::optional<EachItemSpec>> parse_each_item_spec(
      const WorkflowNode& node) const override {
    if (!node.config.each_item) return std::optional<EachItemSpec>();
    const auto& spec = *node.config.each_item;
    // A spec that is not an object is treated like one without "items", so both end in the same
    // refusal.
    const auto* items = spec.is_object() ? spec.get_object().if_contains("items") : nullptr;
    if (items == nullptr || !items->is_string()) return fail("eachItem.items must be a $. path");
    EachItemSpec out;
    out.items_expression = std::string(items->get_string());
    // "pair" is optional, and a value that is not an object is passed over. Inside an object, each
    // value must be a string.
    if (const auto* pair = spec.get_object().if_contains("pair"); pair && pair->is_object()) {
      for (const auto& [name, path] : pair->get_object()) {
        if (!path.is_string()) return fail("eachItem.pair must map names to $. paths");
        // Stores the full field name with the path, so a pair named "b" is kept as
        // "config.eachItem.pair.b".
        out.further.emplace_back("config.eachItem.pair." + std::string(name),
                                 std::string(path.get_string()));
      }
    }
    return std::optional<EachItemSpec>(std::move(out));
  }
  Status parse_data_transform_spec(const boost::json::value& spec) const override {
    // Holds null when the spec is no object or lacks the key, so the test below covers both along
    // with a wrong type or version.
    const auto* version =
        spec.is_object() ? spec.get_object().if_contains("schemaVersion") : nullptr;
    if (version == nullptr || !version->is_string() ||
        version->get_string() != "nuvra.data_transform.v1") {
      return fail("data.transform schemaVersion must be nuvra.data_transform.v1");
    }
    return ok();
  }
  // "$.rows.x" names "rows"; the expression layer's rule reads every source form.
  std::optional<std::string> data_transform_source_key(
      const boost::json::value& spec) const override {
    const auto* source = spec.is_object() ? spec.get_object().if_contains("source") : nullptr;
    if (source == nullptr || !source->is_string()) return std::nullopt;
    std::string_view text = trim(source->get_string());
    // A source that does not start with "$." names no key, which is reported as nullopt and not as
    // an error.
    if (!text.starts_with("$.")) return std::nullopt;
    text.remove_prefix(2);
    // Without a further dot, find returns npos and substr keeps the whole rest, so "$.rows" also
    // gives "rows".
    text = text.substr(0, text.find('.'));
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  std::optional<std::string> node_capability_id(const WorkflowNode& node) const override {
    // Comes first, so a delivery node gets this id even when it carries a capability_id of its
    // own.
    if (node.type == "delivery") return std::string("project.delivery.create");
    // An empty id counts as none, so callers never receive an empty string from this branch.
    if (node.capability_id && !node.capability_id->empty()) return node.capability_id;
    return std::nullopt;
  }
  std::string node_capability_field_name(const WorkflowNode&) const override {
    return "capabilityId";
  }
  std::optional<std::string> node_plugin_id(const WorkflowNode& node) const override {
    return node.target_id;
  }
  // The result points into the node's own metadata: the node must outlive it and its metadata stay
  // unchanged. Null covers metadata that is no object, a missing key and a value of another type.
  const boost::json::object* plugin_workflow_projection_of_node(
      const WorkflowNode& node) const override {
    if (!node.metadata.is_object()) return nullptr;
    const auto* p = node.metadata.get_object().if_contains("pluginWorkflowProjection");
    return p != nullptr && p->is_object() ? &p->get_object() : nullptr;
  }
  std::optional<std::string> check_database_sql_fixed(const WorkflowNode&) const override {
    return sql_problem;
  }
  // Adds its issue on each call, as a trace that the validator reached this check and with which
  // prefix. It is a warning, while the two code run checks below add errors.
  void check_code_transform_node(const WorkflowNode&, std::string_view prefix,
                                 std::vector<WorkflowValidationIssue>& issues) const override {
    issues.push_back(
        {"CODE_TRANSFORM_CHECKED", std::string(prefix), "checked", IssueSeverity::kWarning});
  }
  void check_code_run_config(const WorkflowNode&, std::string_view prefix,
                             std::vector<WorkflowValidationIssue>& issues) const override {
    issues.push_back({"CODE_RUN_CONFIG", std::string(prefix), "config", IssueSeverity::kError});
  }
  void check_code_run_metadata(const WorkflowNode&, std::string_view prefix,
                               std::vector<WorkflowValidationIssue>& issues) const override {
    issues.push_back({"CODE_RUN_METADATA", std::string(prefix), "metadata", IssueSeverity::kError});
  }
  // "run/node" of every node that holds a media job receipt.
  std::vector<std::string> media_receipts;
  // Looks for the joined "run/node" text in media_receipts, so a receipt for node "n1" of run "r1"
  // is listed as "r1/n1". The third argument plays no part.
  Result<bool> node_has_media_job_receipt(std::string_view run_id, std::string_view node_id,
                                          std::string_view) const override {
    const std::string key = std::string(run_id) + "/" + std::string(node_id);
    for (const std::string& r : media_receipts)
      if (r == key) return true;
    return false;
  }
};

}  // namespace nuvra::domain::workflow::testing
