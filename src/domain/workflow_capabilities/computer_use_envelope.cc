// The request envelope of a computer-use or command capability read from JSON: object or
// positional array, with the texts its callers hand on.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/computer_use.h"
#include "utils/record_one_of.h"

namespace nuvra::domain::workflow_capabilities {
namespace bj = boost::json;

namespace {

Result<std::optional<std::string>> optional_text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail("invalid type for `{}`: expected a string", key);
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::string> required_text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_string()) return fail("invalid type for `{}`: expected a string", key);
  return std::string(v->get_string());
}

// A name of `names`, given as a string or as an object whose one key is the name and whose
// value is null.
Result<std::string> read_variant(const bj::object& o, std::string_view key,
                                 const std::vector<std::string_view>& names) {
  const auto* v = o.if_contains(key);
  if (!v) return fail("missing field `{}`", key);
  std::string name;
  if (v->is_string()) {
    name = std::string(v->get_string());
  } else if (const auto* tagged = v->if_object();
             tagged && tagged->size() == 1 && tagged->begin()->value().is_null()) {
    name = std::string(tagged->begin()->key());
  } else {
    return fail("invalid type for `{}`: expected a string", key);
  }
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return fail("unknown variant `{}`, expected {}", name, record::one_of_list(names));
  }
  return name;
}

Result<ComputerUseConfirmation> read_confirmation(const bj::object& o) {
  ComputerUseConfirmation c;
  const auto* confirmed = o.if_contains("confirmed");
  if (!confirmed) return fail("missing field `confirmed`");
  if (!confirmed->is_bool()) return fail("invalid type for `confirmed`: expected a boolean");
  c.confirmed = confirmed->get_bool();
  NUVRA_TRY_ASSIGN(c.confirmed_by, optional_text(o, "confirmedBy"));
  NUVRA_TRY_ASSIGN(c.confirmed_at, optional_text(o, "confirmedAt"));
  NUVRA_TRY_ASSIGN(c.preview_hash, optional_text(o, "previewHash"));
  NUVRA_TRY_ASSIGN(c.approval_record_id, optional_text(o, "approvalRecordId"));
  return c;
}

}  // namespace

Result<ComputerUseInteractionBoundary> read_interaction_boundary(const bj::object& o) {
  ComputerUseInteractionBoundary b;
  NUVRA_TRY_ASSIGN(b.session_id, optional_text(o, "sessionId"));
  NUVRA_TRY_ASSIGN(b.mode, optional_text(o, "mode"));
  NUVRA_TRY_ASSIGN(b.app_name, optional_text(o, "appName"));
  NUVRA_TRY_ASSIGN(b.bundle_id, optional_text(o, "bundleId"));
  NUVRA_TRY_ASSIGN(b.window_title, optional_text(o, "windowTitle"));
  if (const auto* pid = o.if_contains("targetPid"); pid && !pid->is_null()) {
    if (!pid->is_int64() && !pid->is_uint64())
      return fail("invalid type for `targetPid`: expected a number");
    b.target_pid = pid->to_number<std::int64_t>();
  }
  // An object or the four numbers in order; null is no rectangle, anything else a refusal.
  if (const auto* rect = o.if_contains("rect"); rect && !rect->is_null()) {
    NUVRA_TRY_LET(auto r, from_json_value<ComputerUseBoundaryRect>(*rect));
    b.rect = r;
  }
  for (auto [key, member] :
       {std::pair{"locked", &b.locked}, std::pair{"userVisible", &b.user_visible}})
    if (const auto* v = o.if_contains(key); v && v->is_bool()) *member = v->get_bool();
  return b;
}

Result<ComputerUseRequestEnvelope> read_command_envelope(const bj::value& value) {
  // The positional form names the fields in declaration order; a null stands for an absent
  // optional field, while "input" keeps its null.
  static constexpr std::string_view kFields[] = {
      "requestId", "capabilityId", "runId",        "workflowId",          "workflowNodeId", "projectId",
      "companyId", "input",        "confirmation", "interactionBoundary", "caller",         "mode"};
  bj::object positional;
  if (const auto* a = value.if_array()) {
    constexpr std::size_t kCount = std::size(kFields);
    if (a->size() < kCount) {
      return fail("invalid length {}, expected struct ComputerUseRequestEnvelope with {} elements",
                  a->size(), kCount);
    }
    if (a->size() > kCount) {
      return fail("invalid length {}, expected fewer elements in array", a->size());
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!(*a)[i].is_null() || kFields[i] == "input") positional[kFields[i]] = (*a)[i];
    }
  }
  const auto* o = value.is_array() ? &positional : value.if_object();
  if (!o) return fail("invalid type: expected a request object");
  ComputerUseRequestEnvelope e;
  NUVRA_TRY_ASSIGN(e.request_id, required_text(*o, "requestId"));
  NUVRA_TRY_ASSIGN(e.capability_id, required_text(*o, "capabilityId"));
  NUVRA_TRY_ASSIGN(e.run_id, optional_text(*o, "runId"));
  NUVRA_TRY_ASSIGN(e.workflow_id, optional_text(*o, "workflowId"));
  NUVRA_TRY_ASSIGN(e.workflow_node_id, optional_text(*o, "workflowNodeId"));
  NUVRA_TRY_ASSIGN(e.project_id, optional_text(*o, "projectId"));
  NUVRA_TRY_ASSIGN(e.company_id, optional_text(*o, "companyId"));
  const auto* input = o->if_contains("input");
  if (!input) return fail("missing field `input`");
  e.input = *input;
  if (const auto* c = o->if_contains("confirmation"); c && !c->is_null()) {
    if (!c->is_object()) return fail("invalid type for `confirmation`: expected an object");
    NUVRA_TRY_LET(auto confirmation, read_confirmation(c->get_object()));
    e.confirmation = std::move(confirmation);
  }
  if (const auto* b = o->if_contains("interactionBoundary"); b && !b->is_null()) {
    if (!b->is_object()) return fail("invalid type for `interactionBoundary`: expected an object");
    NUVRA_TRY_LET(auto boundary, read_interaction_boundary(b->get_object()));
    e.interaction_boundary = std::move(boundary);
  }
  NUVRA_TRY_ASSIGN(e.caller, read_variant(*o, "caller",
                                           {"chat", "workflow", "project_action", "quick_entry",
                                            "companion", "settings_test"}));
  NUVRA_TRY_ASSIGN(e.mode, read_variant(*o, "mode", {"desktop", "browser", "cloud"}));
  return e;
}

}  // namespace nuvra::domain::workflow_capabilities
