// Code-node policy checks; they add issues and never change the definition.
#include "domain/workflow_capabilities/code_policies.h"

#include <boost/json.hpp>

#include "domain/workflow_capabilities/node_inputs.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace json = boost::json;

// Checks workflow nodes that carry program code and appends an error issue for each breach, so a
// list that has not grown means the node passed. The code.run checks walk config and metadata as
// JSON and report keys whose names suggest raw code, then test two metadata summaries for their
// form. The controlled JavaScript check recomputes the digest of the source and ties spec, digest
// and review record together. Callers pass the node's path, such as nodes[0], which becomes the
// front of every reported path. No state is kept between calls.
constexpr std::string_view kRawCodeKeys[] = {
    "body",   "code",       "connectorpayload", "credentials", "functioncode",    "javascript",
    "jscode", "parameters", "payload",          "pythoncode",  "rawcode",         "rawpayload",
    "script", "secrets",    "source",           "sourcecode",  "sourceparameters"};

// Keeps only ASCII letters and digits, in lower case, so spelling variants meet in one form:
// "Source_Code" becomes "sourcecode". Entries in kRawCodeKeys must already have that form; one
// with a capital or an underscore would never match.
std::string normalized(std::string_view key) {
  std::string out;
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z'))
      out.push_back(static_cast<char>(std::tolower(u)));
  }
  return out;
}

// Walks depth first and reports a key before anything below it. A match does not stop the descent,
// so {"Parameters":{"script":1}} yields two paths. Only names count: an empty value under a listed
// key is reported too. The whole normalized name must match, so "parameterKeys" is not taken for
// "parameters".
void scan(const json::value& v, const std::string& base, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [key, value] : *o) {
      const std::string path = base + "." + std::string(key);
      const std::string n = normalized(key);
      for (auto raw : kRawCodeKeys)
        if (n == raw) out.push_back(path);
      scan(value, path, out);
    }
  } else if (const auto* a = v.if_array()) {
    // Array elements appear in the path as a dotted index, steps.0, unlike the nodes[0] form of
    // the caller's prefix.
    for (std::size_t i = 0; i < a->size(); ++i) scan((*a)[i], base + "." + std::to_string(i), out);
  }
}

void add(IssueList& issues, std::string code, std::string path, std::string message) {
  issues.push_back(
      {std::move(code), std::move(path), std::move(message), workflow::IssueSeverity::kError});
}

bool text_is(const json::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

// Accepts JSON integers that fit a signed 64-bit value. A number stored as a double, such as 1.0,
// gives nothing, and so does an unsigned value above INT64_MAX, which the cast would otherwise
// turn negative.
std::optional<std::int64_t> integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  return v ? trimmed_non_blank_owned(std::string_view(*v)) : std::nullopt;
}

}  // namespace

// Two passes choose the field an issue should point at. The first looks for a code capability in
// fixed order: capabilityId, routeId, metadata, policy. With capability "image.generate" and route
// "code.run" the answer is therefore "routeId". The second pass runs when none is a code
// capability and names the field that holds a usable id, with "capabilityId" as the last resort.
std::string code_capability_field(const workflow::WorkflowNode& node) {
  const auto capability = trimmed(node.capability_id);
  const auto route = trimmed(node.route_id);
  const json::value* meta_text = json_member(node.metadata, "capabilityId");
  const bool meta_is_text = meta_text != nullptr && meta_text->is_string();
  const auto meta = meta_is_text
                        ? trimmed_non_blank_owned(std::string_view(meta_text->get_string()))
                        : std::nullopt;
  if (capability && is_code_capability_id(*capability)) return "capabilityId";
  if (route && is_code_capability_id(*route)) return "routeId";
  if (meta && is_code_capability_id(*meta)) return "metadata.capabilityId";
  for (const auto& e : node.policy.capabilities)
    if (is_code_capability_id(trim(e))) return "policy.capabilities";
  if (capability) return "capabilityId";
  if (meta_is_text) {
    if (meta) return "metadata.capabilityId";
    if (node.policy.capabilities.empty()) return "capabilityId";
  } else if (node.policy.capabilities.empty()) {
    return "capabilityId";
  }
  for (const auto& e : node.policy.capabilities) {
    const std::string_view t = trim(e);
    const auto dot = t.find('.');
    // The first dot must have text on both sides: "a.b" qualifies, ".a" and "b." do not.
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != t.size())
      return "policy.capabilities";
  }
  return "capabilityId";
}

std::vector<std::string> find_raw_code_keys(const json::value& value, std::string_view base) {
  std::vector<std::string> out;
  scan(value, std::string(base), out);
  return out;
}

void check_code_run_config(const workflow::WorkflowNode& node, std::string_view path,
                           IssueList& issues) {
  // The config is scanned in its JSON form, so the reported paths carry the JSON names, such as
  // resourcePolicy, and not the C++ field names.
  const json::value config = to_json_value(node.config);
  for (auto& p : find_raw_code_keys(config, std::string(path) + ".config"))
    add(issues, "CODE_RUN_RAW_CONFIG", std::move(p),
        "code.run 节点 config 不能携带原始源码、参数或连接器 payload；只允许受控复审策略。");
}

void check_code_run_metadata(const workflow::WorkflowNode& node, std::string_view path,
                             IssueList& issues) {
  if (node.metadata.is_null()) return;
  const std::string p(path);
  for (auto& found : find_raw_code_keys(node.metadata, p + ".metadata"))
    add(issues, "CODE_RUN_RAW_METADATA", std::move(found),
        "code.run 节点 metadata 不能携带原始源码、参数或连接器 payload；只允许 summary_only "
        "复审摘要。");
  if (const auto* imported = json_member(node.metadata, "importedParameters")) {
    bool ok = imported->is_object() && text_is(json_member(*imported, "redaction"), "summary_only");
    const auto* keys = ok ? json_member(*imported, "parameterKeys") : nullptr;
    ok = ok && keys != nullptr && keys->is_array();
    // The && chain has proved keys to be an array before it is read here. An empty array passes; a
    // single element that is not a string fails the whole summary.
    if (ok)
      for (const auto& k : keys->get_array()) ok = ok && k.is_string();
    if (!ok)
      add(issues, "CODE_RUN_RAW_METADATA", p + ".metadata.importedParameters",
          "code.run importedParameters 必须是 summary_only 参数 key 摘要。");
  }
  if (const auto* source = json_member(node.metadata, "automationSource")) {
    // Presence alone counts, even with an empty object as value. The scan above has already
    // reported that key, so a "parameters" member directly in automationSource gives two issues
    // with the same code and path.
    const bool has_parameters = source->is_object() && source->get_object().contains("parameters");
    const bool passes = source->is_object() &&
                        text_is(json_member(*source, "redaction"), "summary_only") &&
                        !has_parameters;
    if (!passes)
      add(issues, "CODE_RUN_RAW_METADATA",
          p + (has_parameters ? ".metadata.automationSource.parameters"
                              : ".metadata.automationSource"),
          "code.run automationSource 必须是 summary_only，不能包含原始 parameters。");
  }
}

void check_controlled_javascript_node(const workflow::WorkflowNode& node, std::string_view path,
                                      IssueList& issues) {
  const std::string p(path);
  // Without a spec the later checks have nothing to compare, so this is the only issue such a node
  // gets here.
  if (!node.config.code_transform) {
    add(issues, "CODE_TRANSFORM_SPEC_REQUIRED", p + ".config.codeTransform",
        "受控 JavaScript 节点必须声明代码、revision 和 digest。");
    return;
  }
  const json::value& spec = *node.config.code_transform;
  const json::value* source = json_member(spec, "source");
  const std::string source_text =
      source != nullptr && source->is_string() ? std::string(source->get_string()) : std::string();
  const std::int64_t revision = integer(json_member(spec, "revision")).value_or(0);
  // The size limit counts bytes, not characters, so text outside ASCII reaches 65536 sooner. A
  // missing or non-integer revision was read as 0 and fails the lower bound.
  const bool valid =
      spec.is_object() &&
      text_is(json_member(spec, "schemaVersion"), "nuvra.code_transform.javascript.v1") &&
      text_is(json_member(spec, "language"), "javascript") && !is_blank(source_text) &&
      source_text.size() <= 65536 && revision >= 1;
  if (!valid)
    add(issues, "CODE_TRANSFORM_SPEC_INVALID", p + ".config.codeTransform",
        "受控 JavaScript 节点只接受非空 JavaScript、正整数 revision，源码上限为 64 KB。");
  const json::value* declared = json_member(spec, "sourceDigest");
  const std::string declared_text =
      declared != nullptr && declared->is_string() ? std::string(declared->get_string()) : "";
  // Digests are written "sha256:" and 64 lower-case hex digits.
  const std::string digest = "sha256:" + sha256_hex_of_bytes(source_text);
  // The comparison is exact and covers the source as given, so an added newline or upper-case hex
  // digits count as a mismatch. A missing digest was read as empty text, which can never equal a
  // value starting with "sha256:".
  if (digest != declared_text)
    add(issues, "CODE_TRANSFORM_DIGEST_MISMATCH", p + ".config.codeTransform.sourceDigest",
        "源码已经变化，请重新验证并生成新的固定 revision。");
  const json::value* review = json_member(node.metadata, "codeRevision");
  const bool has_review = review != nullptr && review->is_object();
  if (!has_review || !text_is(json_member(*review, "reviewStatus"), "approved"))
    add(issues, "CODE_TRANSFORM_REVIEW_REQUIRED", p + ".metadata.codeRevision.reviewStatus",
        "受控 JavaScript revision 必须先通过本地验证和复审。");
  // The review is compared with the declared digest, not with the computed one. The tests on
  // declared are needed because a missing or non-text digest became empty text, which an empty
  // digest in the review would otherwise match.
  if (!has_review || declared == nullptr ||
      !text_is(json_member(*review, "sourceDigest"), declared_text) || !declared->is_string())
    add(issues, "CODE_TRANSFORM_DIGEST_MISMATCH", p + ".metadata.codeRevision.sourceDigest",
        "复审记录的 digest 与当前源码不一致。");
  const auto reviewed = has_review ? integer(json_member(*review, "revision")) : std::nullopt;
  // A spec revision of 0 and a reviewed 0 agree here; the spec check above is what rejects that
  // node.
  if (!reviewed || *reviewed < 0 || *reviewed != revision)
    add(issues, "CODE_TRANSFORM_REVISION_MISMATCH", p + ".metadata.codeRevision.revision",
        "复审记录与当前代码 revision 不一致。");
  if (!node.policy.allowed_secrets.empty())
    add(issues, "CODE_TRANSFORM_SECRET_ACCESS_BLOCKED", p + ".policy.allowedSecrets",
        "受控 JavaScript 不允许读取 secret 或 env。");
}

}  // namespace nuvra::domain::workflow_capabilities
