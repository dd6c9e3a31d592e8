// The definition validator: tables of definition, node, edge and graph checks, in order.
#include "domain/workflow/workflow_validation.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/workflow/reference_rules.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {
namespace {

// Checks a workflow definition and collects issues across it instead of stopping at the first.
// Each call gets its own Validator, whose run first derives node ids and ancestor sets, because
// the reference checks read them, and then fetches the catalog; without a catalog the result is
// that one error. Definition, node and edge checks follow, and the endpoint check must precede the
// cycle check, which reads the edges it accepted. Capability and expression questions go to the
// services passed in, while the free functions at the end read a node's policy, metadata and
// routes.
constexpr std::string_view kSupportedNodeTypes[] = {"skill",
                                                    "design",
                                                    "trigger",
                                                    "approval",
                                                    "delivery",
                                                    "capability",
                                                    "design.note",
                                                    "liveArtifactCreate",
                                                    "liveArtifactUpdate",
                                                    "liveArtifactRefresh",
                                                    "live_artifact_create",
                                                    "live_artifact_update",
                                                    "live_artifact_refresh"};

// An exact, case-sensitive match: "Skill" or " skill" is unsupported.
bool supported_type(std::string_view type) {
  for (auto t : kSupportedNodeTypes) {
    if (t == type) return true;
  }
  return false;
}

bool blank_or_none(const std::optional<std::string>& text) {
  return !text.has_value() || is_blank(*text);
}

// A missing target and a blank one both give an empty string, so callers need a single test.
std::string trimmed_target(const WorkflowNode& node) {
  return node.target_id ? std::string(trim(*node.target_id)) : std::string();
}

class Validator {
 public:
  // Keeps references, so both arguments must outlive the object. The members pile up during a run
  // and finish moves the issues out, so one object serves one run.
  Validator(const WorkflowValidationServices& services, const WorkflowDefinition& definition)
      : services_(services), definition_(definition) {}

  WorkflowValidationResult run() {
    // Used later by the capability checks, where a prepared delegation counts as routable without
    // a ready capability.
    prepared_ = services_.is_prepared_personal_delegation_workflow(definition_);
    build_graph();
    auto catalog = services_.build_capability_catalog();
    if (!catalog) {
      issues_.clear();
      error("CAPABILITY_CATALOG_UNAVAILABLE", "nodes",
            fmt::format("Capability catalog unavailable: {}", catalog.error().text()));
      return finish();
    }
    // Points into the local result above, as do the entries of capability_index_, so neither may
    // be used after run returns.
    catalog_ = &*catalog;
    // emplace keeps the first entry if the catalog repeats an id.
    for (const auto& entry : catalog_->capabilities) capability_index_.emplace(entry.id, &entry);
    definition_checks();
    for (std::size_t i = 0; i < definition_.nodes.size(); ++i) node_checks(i);
    edge_condition_references();
    duplicate_ids();
    edge_endpoints();
    cycle_check();
    return finish();
  }

 private:
  void add(std::string code, std::string path, std::string message, IssueSeverity severity) {
    issues_.push_back({std::move(code), std::move(path), std::move(message), severity});
  }
  void error(std::string code, std::string path, std::string message) {
    add(std::move(code), std::move(path), std::move(message), IssueSeverity::kError);
  }
  void warning(std::string code, std::string path, std::string message) {
    add(std::move(code), std::move(path), std::move(message), IssueSeverity::kWarning);
  }

  WorkflowValidationResult finish() {
    WorkflowValidationResult result;
    result.valid = true;
    for (const auto& issue : issues_) {
      // Warnings stay in the list but leave the definition valid.
      if (issue.severity == IssueSeverity::kError) result.valid = false;
    }
    result.issues = std::move(issues_);
    return result;
  }

  void build_graph() {
    // A set, so repeated ids merge here; duplicate_ids later compares its size with the number of
    // nodes.
    for (const auto& node : definition_.nodes) node_ids_.insert(node.id);
    for (const auto& edge : definition_.edges) {
      // An edge with an unknown end would bring in ids that are no nodes; edge_endpoints reports
      // it.
      if (!node_ids_.contains(edge.from_node_id) || !node_ids_.contains(edge.to_node_id)) continue;
      upstream_[edge.to_node_id].push_back(edge.from_node_id);
      // Counts edges, not distinct sources: two edges from the same node make 2.
      ++incoming_[edge.to_node_id];
    }
    for (const auto& id : node_ids_) {
      // Walks the edges backwards from each node and gathers what lies upstream. With a to b and b
      // to c, the set of c is {b, a}. A node with no upstream still gets an entry, an empty one.
      auto& seen = ancestors_[id];
      std::vector<std::string> stack;
      auto push_upstream = [&](const std::string& of) {
        auto found = upstream_.find(of);
        if (found == upstream_.end()) return;
        for (const auto& up : found->second) {
          // Only a newly inserted id is pushed, which ends the walk on a cyclic graph too. Nodes
          // on a cycle end up as their own ancestors.
          if (seen.insert(up).second) stack.push_back(up);
        }
      };
      push_upstream(id);
      while (!stack.empty()) {
        // Moved out before the pop, because push_upstream may grow the stack.
        std::string next = std::move(stack.back());
        stack.pop_back();
        push_upstream(next);
      }
    }
  }

  void definition_checks() {
    if (is_blank(definition_.name))
      error("WORKFLOW_NAME_REQUIRED", "name", "workflow 名称不能为空");
    if (definition_.nodes.empty()) error("WORKFLOW_NODES_REQUIRED", "nodes", "至少需要 1 个节点");
    if (definition_.settings.concurrency == 0) {
      error("WORKFLOW_CONCURRENCY_INVALID", "settings.concurrency", "并发数至少为 1");
    }
  }

  void node_checks(std::size_t index) {
    const WorkflowNode& node = definition_.nodes[index];
    // The path prefix of the node's issues, such as "nodes[3]". It uses the position because ids
    // may be blank or repeated.
    const std::string p = fmt::format("nodes[{}]", index);
    if (is_blank(node.id)) error("NODE_ID_REQUIRED", p + ".id", "节点 ID 不能为空");
    if (is_blank(node.name)) error("NODE_NAME_REQUIRED", p + ".name", "节点名称不能为空");
    if (is_blank(node.type)) error("NODE_TYPE_REQUIRED", p + ".type", "节点类型不能为空");
    // A blank type fails this test as well and so gets two issues.
    if (!supported_type(node.type)) {
      error("NODE_TYPE_UNSUPPORTED", p + ".type", fmt::format("暂不支持的节点类型: {}", node.type));
    }
    // Delivery nodes take the same route as capability nodes because the services can give them a
    // capability id too.
    if (node.type == "capability" || node.type == "delivery") capability_checks(node, p);
    if (node.type == "skill" && blank_or_none(node.skill_id)) {
      error("SKILL_ID_REQUIRED", p + ".skillId", "skill 节点必须指定 skillId");
    }
    if (node.type == "approval" && !node.policy.requires_approval) {
      warning("APPROVAL_NODE_POLICY_MISMATCH", p + ".policy.requiresApproval",
              "approval 节点必须开启 requiresApproval");
    }
    if (node.type == "approval" && blank_or_none(node.config.approval_role_id)) {
      warning("APPROVAL_ROLE_REQUIRED", p + ".config.approvalRoleId",
              "approval 节点应指定审批角色");
    }
    // An unset level passes; a set one must match exactly, so "High" is refused.
    if (const auto& risk = node.policy.risk_level;
        risk && *risk != "low" && *risk != "medium" && *risk != "high") {
      error("NODE_RISK_LEVEL_INVALID", p + ".policy.riskLevel",
            fmt::format("风险级别仅支持 low/medium/high，当前为 {}", *risk));
    }
    if (const auto& retry = node.config.retry) {
      if (retry->max_attempts == 0) {
        error("NODE_RETRY_MAX_ATTEMPTS_INVALID", p + ".config.retry.maxAttempts",
              "启用重试时 maxAttempts 至少为 1");
      }
      if (retry->strategy != "fixed" && retry->strategy != "exponential") {
        error("NODE_RETRY_STRATEGY_INVALID", p + ".config.retry.strategy",
              fmt::format("重试策略仅支持 fixed/exponential，当前为 {}", retry->strategy));
      }
    }
    // Goes by the capability, not the node type. An unset capability compares unequal to the
    // wrapped string.
    if (services_.node_capability_id(node) == std::optional<std::string>("data.transform")) {
      data_transform_checks(node, p);
    }
    const auto join = node.config.join_policy;
    // With fewer than two incoming edges there is nothing to join, which is harmless and so only a
    // warning. Edges with an unknown end are not counted.
    if ((join == WorkflowJoinPolicy::kAllDone || join == WorkflowJoinPolicy::kAnySuccess) &&
        incoming_count(node.id) < 2) {
      warning("NODE_JOIN_POLICY_REDUNDANT", p + ".config.joinPolicy",
              "多输入 joinPolicy 建议至少用于 2 条以上入边");
    }
    if (join == WorkflowJoinPolicy::kMinNSuccess) {
      auto min = node_min_success(node);
      if (!min.non_negative_integer || min.value == 0) {
        error("NODE_JOIN_MIN_SUCCESS_REQUIRED", p + ".metadata.minSuccess",
              "joinPolicy=min_n_success 时必须在 metadata.minSuccess 中指定大于 0 的阈值");
      }
    }
    // Yields at most one message, since the policy check stops at its first problem.
    if (auto message = validate_node_policy(node)) {
      error("NODE_POLICY_INVALID", p + ".policy", std::move(*message));
    }
    for (auto& [field, message] : each_item_problems(services_, node)) {
      error("NODE_EACH_ITEM_INVALID", p + "." + field, std::move(message));
    }
    if (auto message = services_.check_database_sql_fixed(node)) {
      error("DATABASE_SQL_NOT_FIXED", p + ".inputMap.sql", std::move(*message));
    }
    for (const auto& [field, expression] : each_item_expressions(services_, node)) {
      // Only references to other nodes are resolved against the graph here; other expressions are
      // left to each_item_problems above.
      if (!expression.starts_with("$.nodes.")) continue;
      if (auto message = reference(expression, node.id)) {
        error("NODE_EACH_ITEM_INVALID", p + "." + field, std::move(*message));
      }
    }
    for (const auto& [key, value] : node.input_map) input_map_entry(node, p, key, value);
  }

  // Settles three special capability ids first, each with its own rules and an early return, so
  // they need no catalog entry. Any other id must be in the catalog and then passes the route,
  // target and domain pack operation checks, which can each add an issue.
  void capability_checks(const WorkflowNode& node, const std::string& p) {
    auto capability = services_.node_capability_id(node);
    const std::string field = services_.node_capability_field_name(node);
    const std::string field_path = p + "." + field;
    if (!capability) {
      error("CAPABILITY_ID_REQUIRED", field_path, "capability 节点必须指定 capabilityId");
      return;
    }
    const std::string& id = *capability;
    if (id == "code.transform.javascript") {
      // Receives the issue list itself, so its findings keep their place among this node's other
      // issues.
      services_.check_code_transform_node(node, p, issues_);
      return;
    }
    // Gives warnings only, so a missing or foreign target does not make the definition invalid
    // here.
    if (id == "debug.echo") {
      auto target = services_.node_plugin_id(node);
      if (!target) {
        warning("PLUGIN_REFERENCE_TARGET_REQUIRED", p + ".targetId",
                "debug.echo reference 插件节点需要 targetInstanceId=plugin:local-echo；未通过 "
                "readiness、授权和启用检查前不会执行。");
      } else if (!is_local_echo_reference_plugin(*target)) {
        warning(
            "PLUGIN_REFERENCE_TARGET_UNSUPPORTED", p + ".targetId",
            fmt::format("debug.echo 当前只支持 local-echo reference target，当前为 {}", *target));
      }
      return;
    }
    if (id == "code.run") {
      // Raised for this capability whatever its settings; the two calls below still run, so that
      // problems in its config and metadata are listed too.
      error("CODE_RUN_BLOCKED", field_path,
            "code.run 是高级受控能力，当前必须保持阻断；请改用 data.transform，或等待受控代码 "
            "runner 审核后启用。");
      services_.check_code_run_config(node, p, issues_);
      services_.check_code_run_metadata(node, p, issues_);
      return;
    }
    auto found = capability_index_.find(id);
    if (found == capability_index_.end()) {
      error("CAPABILITY_ID_UNSUPPORTED", field_path, fmt::format("未知 capability: {}", id));
      // Nothing below can be judged without the catalog entry.
      return;
    }
    const CapabilityCatalogEntry& entry = *found->second;
    const std::string target = trimmed_target(node);

    // Any one of four grounds is enough: a prepared delegation, a ready capability, a ready route
    // serving the node, or a "local_static" execution target that the node names.
    bool routable = prepared_ || entry.readiness_status == "ready";
    for (const auto& route : catalog_->routes) {
      if (routable) break;
      if (route_serves_node(node, id, route) && route.status == "ready") routable = true;
    }
    // This ground needs a named target; without one there is nothing to compare with target_id.
    if (!routable && !target.empty()) {
      for (const auto& t : catalog_->execution_targets) {
        if (t.target_id == target && t.capability_id == id && t.kind == "local_static") {
          routable = true;
          break;
        }
      }
    }
    if (!routable) {
      error("WORKFLOW_CAPABILITY_NOT_READY", field_path,
            fmt::format("capability {} 尚未绑定可执行的 Workflow route", id));
    }

    // Judges the first route that serves the node and then stops, so the order of the catalog's
    // routes matters. A capability that is ready by itself can still get this error through its
    // route.
    for (const auto& route : catalog_->routes) {
      if (!route_serves_node(node, id, route)) continue;
      if (route.status != "ready") {
        error("WORKFLOW_TARGET_UNAVAILABLE", p + ".targetId",
              fmt::format("Target {} is {} on {} ({}).", route.target_id, route.status,
                          route.location,
                          route.unavailable_reason.value_or("runtime_target_unavailable")));
      }
      break;
    }

    if (!target.empty()) {
      // Takes the first projection found, in the order plugin, MCP, connection; they are not
      // merged, so a later one is not tried when an earlier one does not match.
      const boost::json::object* projection = services_.plugin_workflow_projection_of_node(node);
      if (projection == nullptr) projection = mcp_workflow_projection_of_node(node);
      if (projection == nullptr) projection = connection_workflow_projection_of_node(node);
      // A missing or non-string member reads as empty. The view points into the projection, so it
      // must not outlive it.
      auto text_of = [](const boost::json::object* o, std::string_view key) -> std::string_view {
        const auto* v = o->if_contains(key);
        return v != nullptr && v->is_string() ? std::string_view(v->get_string())
                                              : std::string_view();
      };
      // The projection must name both this target and this capability. If it does not, an
      // execution target in the catalog with the same pair will do.
      bool supported = projection != nullptr && projection->contains("targetId") &&
                       text_of(projection, "targetId") == target &&
                       text_of(projection, "mappedCapabilityId") == id;
      for (const auto& t : catalog_->execution_targets) {
        if (supported) break;
        if (t.target_id == target && t.capability_id == id) supported = true;
      }
      if (!supported) {
        error("CAPABILITY_TARGET_UNSUPPORTED", p + ".targetId",
              fmt::format("targetId {} 不支持 capability {}", target, id));
      }
    }

    if (auto operation_id = node_domain_pack_operation_id(node)) {
      const DomainPackOperation* operation = nullptr;
      // Searches the operations of this node's capability alone, so an operation promoted under
      // another capability is not found.
      for (const auto& op : entry.promoted_operations) {
        if (op.id == *operation_id) {
          operation = &op;
          break;
        }
      }
      if (operation == nullptr) {
        error("DOMAIN_PACK_OPERATION_NOT_PROMOTED", p + ".metadata.domainPackOperationId",
              fmt::format("Domain Pack operation {} is not promoted by the current Nuvra executor "
                          "registry.",
                          *operation_id));
      } else {
        // Compares the whole schema, so even an added description counts as drift. Input and
        // output are tested separately and can both be reported.
        if (node.expected_input_schema != operation->input_schema) {
          error("DOMAIN_PACK_OPERATION_INPUT_SCHEMA_DRIFT", p + ".expectedInputSchema",
                "Domain Pack operation input schema must match the current executor registry "
                "contract.");
        }
        if (node.produced_output_schema != operation->output_schema) {
          error("DOMAIN_PACK_OPERATION_OUTPUT_SCHEMA_DRIFT", p + ".producedOutputSchema",
                "Domain Pack operation output schema must match the current executor registry "
                "contract.");
        }
      }
    }
  }

  void data_transform_checks(const WorkflowNode& node, const std::string& p) {
    const boost::json::value* spec = nullptr;
    // The config spec wins over the one in metadata, even when it turns out to be invalid. Issues
    // name the config path in both cases.
    if (node.config.transform.has_value()) {
      spec = &*node.config.transform;
    } else if (node.metadata.is_object()) {
      spec = node.metadata.get_object().if_contains("transform");
    }
    if (spec == nullptr) {
      error("DATA_TRANSFORM_SPEC_REQUIRED", p + ".config.transform",
            "data.transform 节点必须声明受控数据处理规则。");
      return;
    }
    // The source key is asked for only after the spec has parsed, since the service defines it for
    // valid specs.
    if (auto parsed = services_.parse_data_transform_spec(*spec); !parsed) {
      error("DATA_TRANSFORM_SPEC_INVALID", p + ".config.transform", parsed.error().text());
      return;
    }
    auto key = services_.data_transform_source_key(*spec);
    // If the spec reads "rows" and the input map lacks it, the issue path ends in
    // ".inputMap.rows". No key means there is nothing to check.
    if (key && node.input_map.find(*key) == nullptr) {
      // Serves the message only and stays empty when the spec has no string "source".
      std::string source;
      if (spec->is_object()) {
        if (const auto* s = spec->get_object().if_contains("source"); s && s->is_string()) {
          source = std::string(trim(s->get_string()));
        }
      }
      error("DATA_TRANSFORM_SOURCE_UNMAPPED", p + ".inputMap." + *key,
            fmt::format("data.transform source {} must match a resolved input key.", source));
    }
  }

  void input_map_entry(const WorkflowNode& node, const std::string& p, const std::string& key,
                       const std::string& value) {
    const std::string path = p + ".inputMap." + key;
    if (is_blank(key)) error("INPUT_MAP_KEY_REQUIRED", p + ".inputMap", "inputMap key 不能为空");
    const bool per_item = node.config.each_item.has_value();
    std::string_view start = trim_start(value);
    // A value that does not start with "$" is first tried as JSON, whose embedded references are
    // checked one by one. Thus [1, 2] passes without an expression check, while text that is not
    // JSON falls through to the expression check below.
    if (start.empty() || start.front() != '$') {
      if (auto document = json::parse(value)) {
        for (const auto& ref : collect_template_references(*document)) {
          // Item references stand for a value of the current iteration, not for a node, so they
          // are skipped, but only on a node that has eachItem.
          if (per_item && is_each_item_reference(ref)) continue;
          if (auto message = reference(ref, node.id)) {
            error("INPUT_MAP_REFERENCE_INVALID", path, std::move(*message));
          }
        }
        return;
      }
    }
    if (!services_.check_expression_syntax(value)) {
      error("INPUT_MAP_EXPR_INVALID", path, "inputMap 表达式不合法");
      return;
    }
    // After the syntax check, so a malformed item expression is still reported.
    if (per_item && is_each_item_reference(value)) return;
    if (auto message = reference(value, node.id)) {
      error("INPUT_MAP_REFERENCE_INVALID", path, std::move(*message));
      return;
    }
    // Only a reference to a node's output has a schema to compare; other valid expressions end
    // here.
    auto output = parse_node_output_reference(value);
    if (!output) return;
    const WorkflowNode* upstream = nullptr;
    for (const auto& candidate : definition_.nodes) {
      if (candidate.id == output->upstream_id) {
        upstream = &candidate;
        break;
      }
    }
    if (upstream == nullptr) return;
    const auto* produced = schema_at_path(upstream->produced_output_schema, output->output_path);
    const auto* expected = schema_at_path(node.expected_input_schema, key);
    // A schema missing at either path says nothing about the type, so only two known schemas can
    // conflict.
    if (produced != nullptr && expected != nullptr && !schemas_compatible(*produced, *expected)) {
      error("INPUT_MAP_TYPE_INCOMPATIBLE", path,
            fmt::format("Upstream output structure {} cannot satisfy downstream input structure "
                        "{}. Insert an explicit data.transform step before this node.",
                        schema_type_name(*produced), schema_type_name(*expected)));
    }
  }

  void edge_condition_references() {
    for (std::size_t i = 0; i < definition_.edges.size(); ++i) {
      const WorkflowEdge& edge = definition_.edges[i];
      if (!edge.condition) continue;
      const std::string path = fmt::format("edges[{}].condition", i);
      auto refs = services_.parse_condition_references(*edge.condition);
      if (!refs) {
        error("INVALID_EDGE_CONDITION", path, refs.error().text());
        continue;
      }
      for (const auto& ref : *refs) {
        // Judged from the edge's target node, so the ancestors handed over are those of the node
        // the edge leads to.
        if (auto message = reference(ref, edge.to_node_id)) {
          error("EDGE_CONDITION_REFERENCE_INVALID", path, std::move(*message));
        }
      }
    }
  }

  void duplicate_ids() {
    // Ids a, b, a give a set of 2 for 3 nodes. However many repeats there are, one issue is added.
    if (node_ids_.size() < definition_.nodes.size()) {
      error("DUPLICATE_NODE_ID", "nodes", "节点 ID 不能重复");
    }
    std::unordered_set<std::string> edge_ids;
    for (const auto& edge : definition_.edges) edge_ids.insert(edge.id);
    if (edge_ids.size() < definition_.edges.size()) {
      error("DUPLICATE_EDGE_ID", "edges", "边 ID 不能重复");
    }
  }

  void edge_endpoints() {
    for (std::size_t i = 0; i < definition_.edges.size(); ++i) {
      const WorkflowEdge& edge = definition_.edges[i];
      if (!node_ids_.contains(edge.from_node_id)) {
        error("EDGE_FROM_NOT_FOUND", fmt::format("edges[{}].fromNodeId", i),
              fmt::format("fromNodeId 不存在: {}", edge.from_node_id));
        // An edge with two unknown ends is reported for its source only.
        continue;
      }
      if (!node_ids_.contains(edge.to_node_id)) {
        error("EDGE_TO_NOT_FOUND", fmt::format("edges[{}].toNodeId", i),
              fmt::format("toNodeId 不存在: {}", edge.to_node_id));
        continue;
      }
      // Collected for cycle_check, which counts on both ends being real nodes.
      known_edges_.push_back(&edge);
      if (edge.condition && !services_.parse_condition_references(*edge.condition)) {
        error("INVALID_EDGE_CONDITION", fmt::format("edges[{}].condition", i),
              "条件表达式不合法（应以 $. 开头且括号配对）");
      }
    }
  }

  // Kahn's algorithm over the distinct node ids and the edges with two known ends.
  void cycle_check() {
    std::unordered_map<std::string, std::size_t> in_degree;
    std::unordered_map<std::string, std::vector<std::string>> successors;
    // Nodes without edges need an entry as well, or they would be missing from the count at the
    // end.
    for (const auto& id : node_ids_) in_degree.emplace(id, 0);
    for (const auto* edge : known_edges_) {
      successors[edge->from_node_id].push_back(edge->to_node_id);
      // Parallel edges are counted here and listed in successors the same number of times, so the
      // degree still comes down to exactly zero.
      ++in_degree[edge->to_node_id];
    }
    std::deque<std::string> queue;
    for (const auto& [id, degree] : in_degree) {
      if (degree == 0) queue.push_back(id);
    }
    std::size_t count = 0;
    while (!queue.empty()) {
      std::string id = std::move(queue.front());
      queue.pop_front();
      ++count;
      for (const auto& next : successors[id]) {
        // Reaches zero once, when the last incoming edge is removed, so no node is queued twice.
        if (--in_degree[next] == 0) queue.push_back(next);
      }
    }
    // Nodes on a cycle, and those behind one, never reach degree zero. With a to b, b to a and a
    // lone c, the count is 1 against 3 ids.
    if (count != node_ids_.size()) {
      error("WORKFLOW_HAS_CYCLE", "edges", "检测到循环依赖（DAG 校验失败）");
    }
  }

  // Returns the problem text, or nothing when the reference holds for the node `current`.
  std::optional<std::string> reference(std::string_view expression, std::string_view current) {
    return check_expression_reference(services_, expression, current, node_ids_, ancestors_);
  }

  std::size_t incoming_count(const std::string& id) const {
    // No entry means no incoming edge, because build_graph creates entries only for edge targets.
    auto found = incoming_.find(id);
    return found == incoming_.end() ? 0 : found->second;
  }

  const WorkflowValidationServices& services_;
  const WorkflowDefinition& definition_;
  bool prepared_ = false;
  // Null until run has fetched the catalog, so only the checks after that point may read it.
  const CapabilityCatalog* catalog_ = nullptr;
  std::unordered_map<std::string, const CapabilityCatalogEntry*> capability_index_;
  NodeIdSet node_ids_;
  std::unordered_map<std::string, std::vector<std::string>> upstream_;
  std::unordered_map<std::string, std::size_t> incoming_;
  AncestorMap ancestors_;
  // Pointers into the definition's edge list, which this class does not change.
  std::vector<const WorkflowEdge*> known_edges_;
  std::vector<WorkflowValidationIssue> issues_;
};

// Metadata may be any JSON value, so a non-object, a missing key and a member of another type all
// give null. The pointer is borrowed from the node and ends with it.
const boost::json::object* metadata_object_member(const WorkflowNode& node, std::string_view key) {
  if (!node.metadata.is_object()) return nullptr;
  const auto* member = node.metadata.get_object().if_contains(key);
  return member != nullptr && member->is_object() ? &member->get_object() : nullptr;
}

}  // namespace

WorkflowValidationResult validate_workflow_definition(const WorkflowValidationServices& services,
                                                      const WorkflowDefinition& definition) {
  return Validator(services, definition).run();
}

std::optional<std::string> validate_node_policy(const WorkflowNode& node) {
  for (const auto& entry : node.policy.capabilities) {
    // A dotted entry such as "database.query" is accepted on a capability node; on other types it
    // must be one of the four names below and so is refused.
    if (entry.find('.') != std::string::npos && node.type == "capability") continue;
    if (entry != "network" && entry != "filesystem:read" && entry != "filesystem:write" &&
        entry != "http") {
      return fmt::format("node {} uses unsupported capability: {}", node.id, entry);
    }
  }
  for (const auto& entry : node.policy.trusted_sources) {
    // These two values are blocked by exact match; other sources pass.
    if (entry == "third_party" || entry == "untrusted") {
      return fmt::format("node {} has blocked trustedSource: {}", node.id, entry);
    }
  }
  return std::nullopt;
}

std::optional<std::string> node_domain_pack_operation_id(const WorkflowNode& node) {
  if (!node.metadata.is_object()) return std::nullopt;
  const auto* value = node.metadata.get_object().if_contains("domainPackOperationId");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // " op.a " gives "op.a", and a blank text counts as no operation, which skips the promotion and
  // schema checks.
  std::string_view text = trim(value->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool is_local_echo_reference_plugin(std::string_view text) {
  // Only outer spaces are forgiven; the four spellings are matched exactly, with or without
  // "plugin:".
  text = trim(text);
  return text == "local-echo" || text == "plugin:local-echo" ||
         text == "nuvra.reference.local-echo" || text == "plugin:nuvra.reference.local-echo";
}

const boost::json::object* mcp_workflow_projection_of_node(const WorkflowNode& node) {
  return metadata_object_member(node, "mcpWorkflowProjection");
}

// The capability target check and the database query check of the unwired services both read this
// member.
const boost::json::object* connection_workflow_projection_of_node(const WorkflowNode& node) {
  return metadata_object_member(node, "connectionWorkflowProjection");
}

bool route_serves_node(const WorkflowNode& node, std::string_view capability_id,
                       const WorkflowRouteEntry& route) {
  if (route.capability_id != capability_id) return false;
  // For this capability the node's target is not compared, so any route of the capability serves
  // it.
  if (capability_id == "computer.gui.operate") return true;
  const std::string target = trimmed_target(node);
  // A node without a target is served by any route of its capability; a named target must equal
  // the route's.
  return target.empty() || route.target_id == target;
}

}  // namespace nuvra::domain::workflow
