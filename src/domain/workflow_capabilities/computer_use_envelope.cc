// The request envelope of a computer-use or command capability read from JSON: object or
// positional array, with the texts its callers hand on.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/computer_use.h"
#include "utils/record_one_of.h"

namespace nuvra::domain::workflow_capabilities {
namespace bj = boost::json;

namespace {

// Reads a computer-use request from JSON into typed records and gives back an error text at the
// first problem met. Each record goes first through read_record_object, which turns a positional
// array into the keyed object that the other form already is, so the field readers after it handle
// one shape only. read_command_envelope is the outermost reader and hands the nested confirmation
// and boundary to their own readers. The order of the reads decides which error is seen when
// several fields are wrong, so moving one changes what callers report.
Result<std::optional<std::string>> optional_text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail("invalid type for `{}`: expected a string", key);
  return std::optional<std::string>(std::string(v->get_string()));
}

// In an object, a null is a wrong type here; in an array, read_record_object has already dropped
// it, so the same null is reported as a missing field.
Result<std::string> required_text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_string()) return fail("invalid type for `{}`: expected a string", key);
  return std::string(v->get_string());
}

}  // namespace

// The object form is copied unchecked: unknown keys stay in it unread, and absent ones are left to
// the field readers. For the array form, `fields` gives the meaning of each position, so
// reordering a field table changes how existing arrays are read.
Result<bj::object> read_record_object(const bj::value& value, std::string_view record,
                                      std::span<const std::string_view> fields,
                                      std::string_view keeps_null) {
  if (const auto* o = value.if_object()) return *o;
  const auto* a = value.if_array();
  if (!a) return fail("invalid type: expected struct {}", record);
  // Both length tests must precede the loop, which indexes the array by field number. For the five
  // confirmation fields, four elements fail here and six fail below.
  if (a->size() < fields.size()) {
    return fail("invalid length {}, expected struct {} with {} elements", a->size(), record,
                fields.size());
  }
  if (a->size() > fields.size()) {
    return fail("invalid length {}, expected fewer elements in array", a->size());
  }
  // A null stands for an absent optional field; the one field that keeps its null keeps it.
  bj::object positional;
  // With `keeps_null` set to "input", a null at index 7 of a request array stays as a key, so the
  // later presence test finds it.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(*a)[i].is_null() || fields[i] == keeps_null) positional[fields[i]] = (*a)[i];
  }
  return positional;
}

// Takes "desktop" as well as {"desktop": null}, and both give the text "desktop". The comparison
// with `names` is exact, including case.
Result<std::string> read_named_variant(const bj::object& o, std::string_view key,
                                       std::span<const std::string_view> names) {
  const auto* v = o.if_contains(key);
  if (!v) return fail("missing field `{}`", key);
  std::string name;
  if (v->is_string()) {
    name = std::string(v->get_string());
  } else if (const auto* tagged = v->if_object();
             tagged && tagged->size() == 1 && tagged->begin()->value().is_null()) {
    // The size test in the condition comes before begin() is read, so an empty object falls to the
    // type error. An object whose single value is not null ends there too.
    name = std::string(tagged->begin()->key());
  } else {
    return fail("invalid type for `{}`: expected a string", key);
  }
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return fail("unknown variant `{}`, expected {}", name,
                record::one_of_list(std::vector<std::string_view>(names.begin(), names.end())));
  }
  return name;
}

namespace {

// These names become the keys of the positional form, so they must stay equal to the keys
// read_confirmation asks for.
constexpr std::string_view kConfirmationFields[] = {"confirmed", "confirmedBy", "confirmedAt",
                                                    "previewHash", "approvalRecordId"};
constexpr std::string_view kBoundaryFields[] = {"sessionId", "mode",        "appName",
                                                "bundleId",  "windowTitle", "targetPid",
                                                "rect",      "locked",      "userVisible"};
// boundary_is_locked_and_visible compares the same texts; a mode added only here would be read but
// then judged invalid there.
constexpr std::string_view kBoundaryModes[] = {"nuvra_surface", "target_app", "target_window",
                                               "target_rect", "isolated_runtime"};

// There is no default: an absent flag is an error, never a silent false.
Result<bool> required_bool(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return fail("missing field `{}`", key);
  if (!v->is_bool()) return fail("invalid type for `{}`: expected a boolean", key);
  return v->get_bool();
}

Result<ComputerUseConfirmation> read_confirmation(const bj::value& value) {
  NUVRA_TRY_LET(bj::object o,
                read_record_object(value, "ComputerUseConfirmation", kConfirmationFields));
  ComputerUseConfirmation c;
  // The one required field is read first, so its absence is reported before a wrong type in the
  // optional texts.
  NUVRA_TRY_ASSIGN(c.confirmed, required_bool(o, "confirmed"));
  // Who and when may be left out: resolving an approval record fills them in.
  NUVRA_TRY_ASSIGN(c.confirmed_by, optional_text(o, "confirmedBy"));
  NUVRA_TRY_ASSIGN(c.confirmed_at, optional_text(o, "confirmedAt"));
  NUVRA_TRY_ASSIGN(c.preview_hash, optional_text(o, "previewHash"));
  NUVRA_TRY_ASSIGN(c.approval_record_id, optional_text(o, "approvalRecordId"));
  return c;
}

}  // namespace

// Three keys are required (mode, locked, userVisible), yet a boundary without a mode and with a
// text as targetPid reports the targetPid.
Result<ComputerUseInteractionBoundary> read_interaction_boundary(const bj::value& value) {
  NUVRA_TRY_LET(bj::object o,
                read_record_object(value, "ComputerUseInteractionBoundary", kBoundaryFields));
  ComputerUseInteractionBoundary b;
  // Values present are judged first, in field order; a missing required key after them.
  NUVRA_TRY_ASSIGN(b.session_id, optional_text(o, "sessionId"));
  // The guard is needed because read_named_variant would report an absent mode at once; here that
  // waits until the present values have been checked.
  if (o.contains("mode")) {
    NUVRA_TRY_LET(std::string mode, read_named_variant(o, "mode", kBoundaryModes));
    b.mode = std::move(mode);
  }
  NUVRA_TRY_ASSIGN(b.app_name, optional_text(o, "appName"));
  NUVRA_TRY_ASSIGN(b.bundle_id, optional_text(o, "bundleId"));
  NUVRA_TRY_ASSIGN(b.window_title, optional_text(o, "windowTitle"));
  if (const auto* pid = o.if_contains("targetPid"); pid && !pid->is_null()) {
    // Boost.JSON keeps integers as signed or unsigned 64-bit, so both kinds are accepted and
    // compared separately. A double such as 12.0 is refused by its kind, and 2147483648 by the
    // range test below.
    if (!pid->is_int64() && !pid->is_uint64())
      return fail("invalid type for `targetPid`: expected i32");
    // A process id is a signed 32-bit number; anything wider is refused, not cut down.
    const bool fits = pid->is_int64()
                          ? pid->get_int64() >= INT32_MIN && pid->get_int64() <= INT32_MAX
                          : pid->get_uint64() <= INT32_MAX;
    if (!fits) return fail("invalid value: integer `{}`, expected i32", bj::serialize(*pid));
    b.target_pid = pid->to_number<std::int64_t>();
  }
  // An object or the four numbers in order; null is no rectangle, anything else a refusal.
  if (const auto* rect = o.if_contains("rect"); rect && !rect->is_null()) {
    NUVRA_TRY_LET(auto r, from_json_value<ComputerUseBoundaryRect>(*rect));
    b.rect = r;
  }
  // This pass judges only the type and stores nothing; the values are taken by required_bool
  // further down, where absence becomes an error.
  for (std::string_view key : {"locked", "userVisible"}) {
    if (const auto* v = o.if_contains(key); v && !v->is_bool())
      return fail("invalid type for `{}`: expected a boolean", key);
  }
  if (!b.mode) return fail("missing field `mode`");
  NUVRA_TRY_ASSIGN(b.locked, required_bool(o, "locked"));
  NUVRA_TRY_ASSIGN(b.user_visible, required_bool(o, "userVisible"));
  return b;
}

Result<ComputerUseRequestEnvelope> read_command_envelope(const bj::value& value) {
  // The order is the array form's layout: twelve elements, with "input" at index 7 and "mode"
  // last.
  static constexpr std::string_view kFields[] = {
      "requestId",      "capabilityId",        "runId",     "workflowId",
      "workflowNodeId", "projectId",           "companyId", "input",
      "confirmation",   "interactionBoundary", "caller",    "mode"};
  // Without this test a number or a text would get read_record_object's message, which names the
  // record instead of a request object.
  if (!value.is_object() && !value.is_array())
    return fail("invalid type: expected a request object");
  NUVRA_TRY_LET(bj::object o,
                read_record_object(value, "ComputerUseRequestEnvelope", kFields, "input"));
  ComputerUseRequestEnvelope e;
  NUVRA_TRY_ASSIGN(e.request_id, required_text(o, "requestId"));
  NUVRA_TRY_ASSIGN(e.capability_id, required_text(o, "capabilityId"));
  NUVRA_TRY_ASSIGN(e.run_id, optional_text(o, "runId"));
  NUVRA_TRY_ASSIGN(e.workflow_id, optional_text(o, "workflowId"));
  NUVRA_TRY_ASSIGN(e.workflow_node_id, optional_text(o, "workflowNodeId"));
  NUVRA_TRY_ASSIGN(e.project_id, optional_text(o, "projectId"));
  NUVRA_TRY_ASSIGN(e.company_id, optional_text(o, "companyId"));
  // The input may be any JSON value, null included; only an absent key is refused.
  const auto* input = o.if_contains("input");
  if (!input) return fail("missing field `input`");
  e.input = *input;
  // Absent and null both leave the field empty, which confirmation_required treats like a
  // confirmation that was not given.
  if (const auto* c = o.if_contains("confirmation"); c && !c->is_null()) {
    NUVRA_TRY_LET(auto confirmation, read_confirmation(*c));
    e.confirmation = std::move(confirmation);
  }
  if (const auto* b = o.if_contains("interactionBoundary"); b && !b->is_null()) {
    NUVRA_TRY_LET(auto boundary, read_interaction_boundary(*b));
    e.interaction_boundary = std::move(boundary);
  }
  // Caller and mode come last, so an error inside the confirmation or the boundary is reported
  // before an unknown caller.
  NUVRA_TRY_ASSIGN(e.caller, read_named_variant(o, "caller", kComputerUseCallers));
  NUVRA_TRY_ASSIGN(e.mode, read_named_variant(o, "mode", kComputerUseModes));
  return e;
}

}  // namespace nuvra::domain::workflow_capabilities
