// How capabilities read a workflow node: its invoked capability id, settings taken from the
// rendered input first and the node's metadata second, the JSON merges the routes share, the
// HTTP guards (allow-list, inline headers, body clipping, effect receipts), the redaction of
// action results and the stamping of an approved write intent.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow_capabilities {

using workflow::WorkflowNode;

// The member of an object value, or null when the value is no object or lacks the key.
const boost::json::value* json_member(const boost::json::value& value, std::string_view key);

// "code.run", "code.transform.javascript" and "data.transform".
bool is_code_capability_id(std::string_view id);

// "project.delivery.create" for delivery nodes; otherwise a code capability named by the
// capability id, route id, metadata or policy first, then the plain capability id.
std::optional<std::string> node_capability_id(const WorkflowNode& node);

// The first non-blank text under the keys, from the input (an object) and then the metadata;
// trimmed.
std::optional<std::string> node_param_string(const WorkflowNode& node,
                                             const boost::json::value& input,
                                             std::initializer_list<std::string_view> keys);
// Comma-separated texts and arrays of texts under the keys, input before metadata, trimmed,
// empty pieces skipped, first occurrence kept.
std::vector<std::string> collect_node_string_list(const WorkflowNode& node,
                                                  const boost::json::value& input,
                                                  std::initializer_list<std::string_view> keys);
// The first non-blank text of the object under the keys, trimmed.
std::optional<std::string> first_string_field(const boost::json::value& object,
                                              std::initializer_list<std::string_view> keys);

// Every member of `extra` set into `base` when both are objects; `base` otherwise.
boost::json::value merge_json_objects(boost::json::value base, const boost::json::value& extra);
// Members of `source` whose keys `target` lacks are copied in when both are objects.
boost::json::value merge_missing_object_entries(boost::json::value target,
                                                const boost::json::value& source);

bool host_matches_allowlist(std::string_view host, std::span<const std::string> allowlist);

using HttpHeaderMap = std::map<std::string, std::string>;
// Lower-cased names; the error is the refusal text.
Result<HttpHeaderMap> http_request_headers_from_input(const boost::json::value& input);

inline constexpr std::size_t kHttpBodyTextLimit = 16384;
std::string truncate_http_body_text(std::string_view text);

std::optional<std::string> http_effect_receipt_schema(const WorkflowNode& node);
std::optional<std::string> confirmed_http_effect_receipt_ref(const WorkflowNode& node,
                                                             const boost::json::value& body);

// Secret-like members dropped at every depth, "doc_token" kept as "documentRef".
boost::json::value redact_action_value(const boost::json::value& value);
// Only the eight kept members of a provider result, each redacted.
boost::json::value redacted_action_result(const boost::json::value& result);

// The newest approval record of the node, when its decision is "approve" in any case.
const workflow::WorkflowApprovalRecord* approved_entry(
    std::span<const workflow::WorkflowApprovalRecord> approvals, std::string_view node_id);

// The input with a confirmed, risk-accepted "writeIntent" carrying the approval, when the node
// needs one (`needs` or forced) and the run holds its approval; otherwise unchanged.
boost::json::value stamp_approved_write_intent(
    const WorkflowNode& node, std::string_view run_id,
    std::span<const workflow::WorkflowApprovalRecord> approvals, std::string_view capability_id,
    const boost::json::value& input, bool needs);

}  // namespace nuvra::domain::workflow_capabilities
