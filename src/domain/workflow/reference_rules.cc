// Reference, template, schema and for-each rules of workflow definitions.
#include "domain/workflow/reference_rules.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::domain::workflow {

// Returns the message of the first broken rule, or nothing when the reference is acceptable. The
// checks go from the path's shape to the node's existence and then its position, so an unknown
// node is reported as missing and not as "not upstream". Parser errors are passed on unchanged.
std::optional<std::string> check_expression_reference(const WorkflowValidationServices& services,
                                                      std::string_view expression,
                                                      std::string_view current_node_id,
                                                      const NodeIdSet& node_ids,
                                                      const AncestorMap& ancestors) {
  auto segments = services.parse_expression_path(expression);
  if (!segments) return segments.error().text();
  // A path without segments names no node, so there is nothing to check.
  if (segments->empty()) return std::nullopt;
  const ExpressionSegment& root = (*segments)[0];
  if (root.is_index) return std::string("表达式根节点不能是数组索引");
  // What follows these two roots is not examined, so a misspelled input key passes here.
  if (root.key == "run" || root.key == "runtimeSnapshot") return std::nullopt;
  if (root.key != "nodes") return fmt::format("仅支持 $.run 或 $.nodes 引用，当前为: {}", root.key);
  if (segments->size() < 2 || (*segments)[1].is_index) {
    return std::string("nodes 引用必须指定节点 ID");
  }
  const std::string& node = (*segments)[1].key;
  if (!node_ids.contains(node)) return fmt::format("引用了不存在的节点: {}", node);
  if (node == current_node_id) return std::string("节点不能在 inputMap/condition 中引用自身输出");
  // A node with no entry in the map counts as having nothing upstream, so any reference it makes
  // to another node is refused.
  auto found = ancestors.find(std::string(current_node_id));
  if (found == ancestors.end() || !found->second.contains(node)) {
    return fmt::format("引用节点 {} 不是当前节点的上游依赖", node);
  }
  return std::nullopt;
}

namespace {

// Walks strings, arrays and objects depth first and keeps repeated references. From "Hi {{
// $.run.input.a }} {{x}}" it takes "$.run.input.a": the inner text is trimmed, and "x" is skipped
// because it does not start with "$". An opening "{{" without a "}}" ends the search in that
// string.
void collect_references_into(const boost::json::value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    std::string_view text = value.get_string();
    for (;;) {
      auto open = text.find("{{");
      if (open == std::string_view::npos) return;
      auto close = text.find("}}", open + 2);
      if (close == std::string_view::npos) return;
      std::string_view inner = trim(text.substr(open + 2, close - open - 2));
      if (!inner.empty() && inner.front() == '$') out.emplace_back(inner);
      text = text.substr(close + 2);
    }
  }
  if (value.is_array()) {
    for (const auto& element : value.get_array()) collect_references_into(element, out);
    return;
  }
  if (value.is_object()) {
    // Members are visited in key order, so the result does not depend on how the object was
    // written. Sorting pointers avoids copying the values.
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& member : value.get_object()) members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* member : members) collect_references_into(member->value(), out);
  }
}

// The view points into the schema and is valid only as long as that value is. Empty can mean a
// missing type or an empty one, which is why callers ask `has_text_type` first.
std::string_view schema_type(const boost::json::value& schema) {
  if (!schema.is_object()) return {};
  const auto* type = schema.get_object().if_contains("type");
  if (type == nullptr || !type->is_string()) return {};
  return type->get_string();
}

bool has_text_type(const boost::json::value& schema) {
  if (!schema.is_object()) return false;
  const auto* type = schema.get_object().if_contains("type");
  return type != nullptr && type->is_string();
}

constexpr std::string_view kPerItemCapabilities[] = {
    "http.read",    "http.write",     "http.request",   "web.read",        "web.fetch",
    "message.send", "image.generate", "video.generate", "audio.synthesize"};
// A subset of the list above: the capabilities that may also retry when they run once per item.
constexpr std::string_view kPerItemRetryCapabilities[] = {"web.read", "http.read", "web.fetch"};

bool listed(std::string_view value, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<std::string> collect_template_references(const boost::json::value& value) {
  std::vector<std::string> out;
  collect_references_into(value, out);
  return out;
}

// "$.nodes.a.output.title" gives node "a" and path "title"; "$.nodes.a.output" gives an empty
// path, meaning the whole output. Anything without the prefix or an ".output" gives nothing.
std::optional<NodeOutputReference> parse_node_output_reference(std::string_view expression) {
  constexpr std::string_view kPrefix = "$.nodes.";
  std::string_view text = trim(expression);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  auto output = rest.find(".output");
  if (output == std::string_view::npos) return std::nullopt;
  // Seven is the length of ".output".
  std::string_view path = rest.substr(output + 7);
  if (path.starts_with('.')) path.remove_prefix(1);
  return NodeOutputReference{std::string(rest.substr(0, output)), std::string(path)};
}

// Descends one "properties" level per segment: "a.b" looks up "a", then "b" inside it. Empty
// segments are skipped, and an empty path returns the schema itself. A null result means the
// schema does not describe the path. The pointer borrows from the argument. Array "items" are not
// followed.
const boost::json::value* schema_at_path(const boost::json::value& schema, std::string_view path) {
  const boost::json::value* current = &schema;
  while (!path.empty()) {
    auto dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (segment.empty()) continue;
    if (!current->is_object()) return nullptr;
    const auto* properties = current->get_object().if_contains("properties");
    if (properties == nullptr || !properties->is_object()) return nullptr;
    current = properties->get_object().if_contains(segment);
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::string schema_type_name(const boost::json::value& schema) {
  if (!has_text_type(schema)) return "unknown";
  return std::string(schema_type(schema));
}

// Tells whether output described by `up` may feed input described by `down`. Missing type
// information counts as compatible, so only a provable conflict gives false.
bool schemas_compatible(const boost::json::value& up, const boost::json::value& down) {
  if (!has_text_type(up) || !has_text_type(down)) return true;
  std::string_view up_type = schema_type(up);
  std::string_view down_type = schema_type(down);
  // Widening works one way: an integer may feed a number, but a number may not feed an integer.
  if (up_type != down_type) return up_type == "integer" && down_type == "number";
  const auto& up_object = up.get_object();
  const auto& down_object = down.get_object();
  if (up_type == "array") {
    const auto* up_items = up_object.if_contains("items");
    const auto* down_items = down_object.if_contains("items");
    if (up_items != nullptr && down_items != nullptr) {
      return schemas_compatible(*up_items, *down_items);
    }
    return true;
  }
  if (up_type == "object") {
    const auto* up_properties = up_object.if_contains("properties");
    const auto* down_properties = down_object.if_contains("properties");
    const auto* required = down_object.if_contains("required");
    // Without properties on both sides and a required list there is nothing to compare, so the
    // objects match.
    if (up_properties == nullptr || !up_properties->is_object() || down_properties == nullptr ||
        !down_properties->is_object() || required == nullptr || !required->is_array()) {
      return true;
    }
    // Only names the downstream side requires are checked. With upstream {a: integer} and
    // downstream {a: number}, requiring "a" passes, while requiring "a" and "b" fails because "b"
    // is not offered. A mismatch in an optional property is ignored.
    for (const auto& entry : required->get_array()) {
      if (!entry.is_string()) continue;
      std::string_view name = entry.get_string();
      const auto* up_property = up_properties->get_object().if_contains(name);
      if (up_property == nullptr) return false;
      const auto* down_property = down_properties->get_object().if_contains(name);
      // A required name that the downstream side does not describe only has to exist upstream.
      if (down_property != nullptr && !schemas_compatible(*up_property, *down_property)) {
        return false;
      }
    }
  }
  return true;
}

// Pairs each field name with its expression, the items list first.
std::vector<std::pair<std::string, std::string>> each_item_expressions(
    const WorkflowValidationServices& services, const WorkflowNode& node) {
  std::vector<std::pair<std::string, std::string>> out;
  auto spec = services.parse_each_item_spec(node);
  // A spec that fails to parse gives an empty list here; `each_item_problems` is where that error
  // is reported.
  if (!spec || !spec->has_value()) return out;
  out.emplace_back("config.eachItem.items", (*spec)->items_expression);
  for (const auto& entry : (*spec)->further) out.push_back(entry);
  return out;
}

bool is_each_item_reference(std::string_view text) {
  text = trim(text);
  if (text == "$.item" || text == "$.itemIndex") return true;
  // The dot or bracket after the name keeps "$.items" from matching, and a bare "$.pair" is not a
  // reference either.
  return char_count(text) > 6 && (text.starts_with("$.item.") || text.starts_with("$.item[") ||
                                  text.starts_with("$.pair."));
}

// A parse error is returned alone, since the later checks need a readable spec. Otherwise both
// checks run, so one node can yield two problems.
std::vector<std::pair<std::string, std::string>> each_item_problems(
    const WorkflowValidationServices& services, const WorkflowNode& node) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!node.config.each_item.has_value()) return out;
  auto spec = services.parse_each_item_spec(node);
  if (!spec) {
    out.emplace_back("config.eachItem", spec.error().text());
    return out;
  }
  // A node without a capability id gets an empty string, which is in neither list and so is
  // reported.
  std::string capability = node.capability_id.value_or("");
  if (node.type != "capability" || !listed(capability, kPerItemCapabilities)) {
    out.emplace_back("config.eachItem", fmt::format("{} cannot run once per item", capability));
  }
  const auto& retry = node.config.retry;
  // One attempt is no retry and passes. With three attempts "web.read" is accepted, while
  // "http.write" is reported because a retry could repeat its writes.
  if (retry.has_value() && retry->max_attempts > 1 &&
      !listed(capability, kPerItemRetryCapabilities)) {
    out.emplace_back("config.retry", "a node that writes once per item cannot retry");
  }
  return out;
}

MinSuccess node_min_success(const WorkflowNode& node) {
  if (!node.metadata.is_object()) return {};
  const auto* value = node.metadata.get_object().if_contains("minSuccess");
  if (value == nullptr) return {};
  // Boost.JSON stores a parsed 3 as a signed integer and uses the unsigned kind for values too
  // large for that, so both are read. Zero counts as given; negative, fractional or text values
  // fall through to the default.
  if (value->is_uint64()) return {true, value->get_uint64()};
  if (value->is_int64()) {
    std::int64_t v = value->get_int64();
    if (v >= 0) return {true, static_cast<std::uint64_t>(v)};
  }
  return {};
}

}  // namespace nuvra::domain::workflow
