// Reading a Notion append acknowledgement.
#include "domain/connectors/service/notion_write_ack.h"

#include <boost/json.hpp>

#include "domain/connectors/service/action_results.h"
#include "utils/json_list_steps.h"
#include "utils/json_members.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Turns the stored result of an invocation into a NotionAppendDescriptor, or into nothing at the
// first check that fails. The parser goes from the outer form inward: the acknowledgement object,
// its version and flag, its connector and action, the ids, the parent block, the refs and last the
// replay result. The small helpers read one member each and treat a missing key and a wrong type
// alike. Ids are cleaned before they are compared with the invocation, so padding in the stored
// text does not cause a mismatch.
const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

// The comparison is exact: no trimming and no folding of case.
bool is_text(const bj::object& o, std::string_view key, std::string_view expected) {
  const bj::value* v = member(o, key);
  return v != nullptr && v->is_string() && v->as_string() == expected;
}

std::optional<std::string> safe_member(const bj::object& o, std::string_view key) {
  const bj::value* v = member(o, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return notion_safe_identifier(v->as_string());
}

}  // namespace

std::optional<std::string> notion_safe_identifier(std::string_view text) {
  // Trimming comes before the length check, so 160 valid characters with a space at each end still
  // pass.
  const std::string_view t = trim(text);
  if (t.empty() || t.size() > 160) return std::nullopt;
  for (char c : t) {
    // Spelled-out ranges keep the test independent of the locale, and every byte of a non-ASCII
    // UTF-8 character falls outside them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

std::optional<NotionAppendDescriptor> parse_notion_write_acknowledgement(
    const ConnectorActionInvocation& invocation) {
  const bj::object* outcome = invocation.bounded_result.if_object();
  const bj::value* ack_value = outcome ? member(*outcome, "providerAcknowledgement") : nullptr;
  const bj::object* ack = ack_value ? ack_value->if_object() : nullptr;
  if (ack == nullptr) return std::nullopt;
  // Read by hand, its replay result with it: one naming a key twice is no acknowledgement, as
  // a malformed one is not.
  if (invocation.bounded_result_text &&
      json::doubled_member_text(*invocation.bounded_result_text, "providerAcknowledgement")) {
    // A parsed object keeps one value per key, so a repeated key can be seen in the stored text
    // alone. Without that text this check is skipped.
    return std::nullopt;
  }
  // The integer 1 only: neither 1.0 nor "1".
  const bj::value* version = member(*ack, "schemaVersion");
  // Boost.JSON holds signed and unsigned integers as different kinds, so a 1 of either kind has to
  // be asked for separately.
  const bool version_one =
      version != nullptr && ((version->is_int64() && version->as_int64() == 1) ||
                             (version->is_uint64() && version->as_uint64() == 1));
  const bj::value* acknowledged = member(*ack, "providerAcknowledged");
  if (!version_one || acknowledged == nullptr || !acknowledged->is_bool() ||
      !acknowledged->as_bool()) {
    return std::nullopt;
  }
  // Both sides must agree: what the acknowledgement says of itself and what the invocation
  // records.
  if (!is_text(*ack, "connectorId", "notion") || !is_text(*ack, "actionId", "document.write") ||
      invocation.connector_id != "notion" || invocation.action_id != "document.write" ||
      invocation.caller_kind != "chat") {
    return std::nullopt;
  }
  NotionAppendDescriptor d;
  // Each key is paired with the descriptor field it fills. One missing or malformed id refuses the
  // whole acknowledgement. The turn, tool call and tool ids are checked for form only; the other
  // three are also compared with the invocation below.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"instanceId", &d.instance_id},
                            {"runId", &d.run_id},
                            {"sessionId", &d.session_id},
                            {"turnId", &d.turn_id},
                            {"toolCallId", &d.tool_call_id},
                            {"toolId", &d.tool_id}}) {
    std::optional<std::string> id = safe_member(*ack, key);
    if (!id) return std::nullopt;
    *field = std::move(*id);
  }
  const bj::value* parent = member(*ack, "parentBlockId");
  if (parent == nullptr || !parent->is_string()) return std::nullopt;
  // Dashes and upper case are normalised here, so "01234567-89AB-..." becomes "0123456789ab...".
  std::optional<std::string> block = compact_uuid(parent->as_string());
  if (!block) return std::nullopt;
  d.parent_block_id = std::move(*block);
  // The chat session is the invocation's caller.
  if (invocation.run_id != d.run_id || invocation.caller_id != d.session_id ||
      invocation.connection_instance_id != d.instance_id) {
    return std::nullopt;
  }
  const bj::value* refs = member(*ack, "effectRefs");
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty() ||
      refs->as_array().size() > 50) {
    return std::nullopt;
  }
  // Refs are copied as they stand, untrimmed and with duplicates kept; one that is not a string
  // refuses them all.
  for (const bj::value& ref : refs->as_array()) {
    if (!ref.is_string()) return std::nullopt;
    d.effect_refs.emplace_back(ref.as_string());
  }
  const bj::value* replay = member(*ack, "replayResult");
  if (replay == nullptr) return std::nullopt;
  Result<ConnectorActionResult> decoded = deserialize_connector_action_result(*replay);
  // The decode result is tested first, since the later conditions read through it. The instance is
  // compared with the cleaned id that already matched the invocation.
  if (!decoded || decoded->status != "completed" || decoded->capability_id != "document.write" ||
      decoded->route.connector_id != "notion" || decoded->route.instance.id != d.instance_id) {
    return std::nullopt;
  }
  d.replay = std::move(*decoded);
  return d;
}

}  // namespace nuvra::domain::connectors::service
