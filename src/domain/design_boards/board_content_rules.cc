// Annotation and workflow node checks in their fixed order; characters are Unicode scalar
// values, limits of ids are bytes.
#include "domain/design_boards/board_content_rules.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/store_paths.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Validates parts of a board's JSON: text fields, node colours, annotations and workflow node
// data. The small predicates take a possibly null pointer, so an absent member and one of the
// wrong kind fail in the same test; the public checks turn a false result into an error text.
// Annotation targets are matched against node ids the caller collected beforehand, workflow inputs
// against slot ids gathered earlier in the same call. The order of the tests decides which text a
// value with several faults gets.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// The accepted characters are ASCII, so 128 bytes are also 128 characters. Nothing is trimmed, and
// " a" fails on its space.
bool is_plain_id(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view s = v->as_string();
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), is_id_char);
}

// Narrower than is_plain_id: "a-b" and "a.b" pass there but fail here, and the length stops at 64
// bytes.
bool is_slot_id(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view s = v->as_string();
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Null means the key is absent. A member holding JSON null comes back as a non-null pointer, so
// optional members may be left out but not set to null.
const bj::value* get(const bj::object& o, std::string_view key) { return o.if_contains(key); }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The kind test must come first because to_number throws on a value that is no number. Both bounds
// are inclusive: 5000 passes, 5000.5 fails.
bool valid_offset_axis(const bj::value* v) {
  if (v == nullptr || !v->is_number()) return false;
  const double d = v->to_number<double>();
  return std::isfinite(d) && d >= -5000.0 && d <= 5000.0;
}

}  // namespace

Result<std::string> check_design_board_required_text(const bj::value* value,
                                                     std::string_view label) {
  if (value == nullptr || !value->is_string() || is_blank(value->as_string())) {
    return fail("Invalid Design Board " + std::string(label));
  }
  return std::string(value->as_string());
}

Result<std::string> check_design_board_text(const bj::value* value, std::string_view label,
                                            std::size_t max_bytes) {
  NUVRA_TRY_LET(std::string text, check_design_board_required_text(value, label));
  if (text.size() > max_bytes || text.find('\0') != std::string::npos) {
    return fail("Invalid Design Board " + std::string(label));
  }
  return text;
}

bool is_board_node_color(const bj::value* value) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  const std::string_view s = value->as_string();
  for (std::string_view name : {"sky", "rose", "mint", "peach", "lemon", "lavender"}) {
    if (s == name) return true;
  }
  // The length test comes first so that s[0] and begin() + 1 are valid for an empty string.
  // "#A1b2C3" passes; "#fff" has four bytes and fails.
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), is_hex);
}

// Serves both an annotation's own id and its target, so a malformed targetId gives this same text.
// The copy lets callers keep the id in a set.
Result<std::string> check_annotation_id(const bj::value* value) {
  if (!is_plain_id(value)) return fail("Invalid Design Board annotation id");
  return std::string(value->as_string());
}

// node_ids must hold the ids of the board's nodes before the call, since a target outside it
// fails. A missing annotation list passes, a null one does not.
Status check_design_board_annotations(const bj::object& document,
                                      const std::set<std::string, std::less<>>& node_ids) {
  const auto* annotations = get(document, "annotations");
  if (annotations == nullptr) return ok();
  if (!annotations->is_array()) return fail("Invalid Design Board annotations");
  if (annotations->as_array().size() > 200) return fail("Design Board has too many annotations");
  std::set<std::string, std::less<>> seen;
  for (const auto& element : annotations->as_array()) {
    const auto* a = element.if_object();
    if (a == nullptr) return fail("Invalid Design Board annotation");
    // Member names are tested before values, so an unknown member is reported even when the id is
    // malformed too.
    for (const auto& m : *a) {
      const std::string_view k = m.key();
      if (k != "id" && k != "targetId" && k != "text" && k != "offset" && k != "arrow") {
        return fail("Invalid Design Board annotation fields");
      }
    }
    NUVRA_TRY_LET(std::string id, check_annotation_id(get(*a, "id")));
    if (!seen.insert(id).second) return fail("Design Board has duplicate annotation ids");
    NUVRA_TRY_LET(std::string target, check_annotation_id(get(*a, "targetId")));
    if (!node_ids.contains(target)) return fail("Design Board annotation names an unknown node");
    const auto* text = get(*a, "text");
    if (text == nullptr || !text->is_string()) return fail("Invalid Design Board annotation text");
    // The length is measured without surrounding blanks: 280 characters between two spaces pass,
    // though the raw text has 282.
    const std::string_view trimmed = trim(text->as_string());
    if (trimmed.empty() || char_count(trimmed) > 280 ||
        trimmed.find('\0') != std::string_view::npos) {
      return fail("Invalid Design Board annotation text");
    }
    const auto* offset = get(*a, "offset");
    const auto* o = offset ? offset->if_object() : nullptr;
    // Two members in all, with x and y both required, leaves no room for a third name.
    if (o == nullptr || o->size() != 2 || !valid_offset_axis(get(*o, "x")) ||
        !valid_offset_axis(get(*o, "y"))) {
      return fail("Invalid Design Board annotation offset");
    }
    const auto* arrow = get(*a, "arrow");
    // Only an absent arrow or false passes; true, null and 0 fail.
    if (arrow != nullptr && !(arrow->is_bool() && !arrow->as_bool())) {
      return fail("Invalid Design Board annotation arrow");
    }
  }
  return ok();
}

// `required` governs absence alone: with false, a missing id passes but an empty string still
// fails.
Status check_workflow_node_id(const bj::value* value, bool required) {
  if (value == nullptr && !required) return ok();
  if (!is_plain_id(value)) return fail("Invalid workflow node id");
  return ok();
}

// Unlike the required board text, an empty or blank string passes here.
Status check_workflow_node_text(const bj::value* value, std::size_t max_chars) {
  if (value == nullptr) return ok();
  if (!value->is_string() || char_count(value->as_string()) > max_chars ||
      std::string_view(value->as_string()).find('\0') != std::string_view::npos) {
    return fail("Invalid workflow node text");
  }
  return ok();
}

Status check_workflow_node_data(const bj::object& data) {
  static constexpr std::string_view kFields[] = {"label",    "workflowId", "version",
                                                 "slots",    "inputs",     "runId",
                                                 "runState", "runError",   "outputNodeIds"};
  for (const auto& m : data) {
    if (std::find(std::begin(kFields), std::end(kFields), m.key()) == std::end(kFields)) {
      return fail("Invalid workflow node fields");
    }
  }
  NUVRA_TRY(check_workflow_node_id(get(data, "workflowId"), true));
  const auto version = json_unsigned(get(data, "version"));
  if (!version || *version < 1) return fail("Invalid workflow node version");
  const auto* slots = get(data, "slots");
  if (slots == nullptr || !slots->is_array()) return fail("Invalid workflow node slots");
  if (slots->as_array().size() > 24) return fail("Too many workflow inputs");
  std::set<std::string, std::less<>> slot_ids;
  for (const auto& element : slots->as_array()) {
    const auto* slot = element.if_object();
    if (slot == nullptr) return fail("Invalid workflow slot");
    const auto* id = get(*slot, "id");
    // is_slot_id runs first, so as_string is reached only with a string; emplace reports false for
    // an id already taken.
    if (!is_slot_id(id) || !slot_ids.emplace(id->as_string()).second) {
      return fail("Invalid workflow slot id");
    }
    NUVRA_TRY(check_workflow_node_text(get(*slot, "title"), 200));
    NUVRA_TRY(check_workflow_node_text(get(*slot, "defaultValue"), 8000));
    // The table is optional, yet once present it needs both members and allows no others.
    if (const auto* table = get(*slot, "table")) {
      const auto* t = table->if_object();
      if (t == nullptr) return fail("Invalid workflow slot table");
      for (const auto& m : *t) {
        if (m.key() != "nodeId" && m.key() != "media") return fail("Invalid workflow slot table");
      }
      const auto* media = get(*t, "media");
      if (media == nullptr || !media->is_string() ||
          (media->as_string() != "image" && media->as_string() != "video" &&
           media->as_string() != "voice")) {
        return fail("Invalid workflow slot table");
      }
      NUVRA_TRY(check_workflow_node_id(get(*t, "nodeId"), true));
    }
  }
  const auto* inputs = get(data, "inputs");
  if (inputs == nullptr || !inputs->is_object()) return fail("Invalid workflow inputs");
  // This loop must follow the slot loop: with slot_ids still empty, any input would be refused.
  for (const auto& m : inputs->as_object()) {
    // The rule runs one way: with slots a and b, inputs holding only a pass, while an input named
    // c fails.
    if (!slot_ids.contains(std::string_view(m.key()))) return fail("Workflow input has no slot");
    NUVRA_TRY(check_workflow_node_text(&m.value(), 8000));
  }
  NUVRA_TRY(check_workflow_node_id(get(data, "runId"), false));
  if (const auto* state = get(data, "runState")) {
    const bool known = state->is_string() &&
                       (state->as_string() == "succeeded" || state->as_string() == "cancelled" ||
                        state->as_string() == "running" || state->as_string() == "queued" ||
                        state->as_string() == "failed");
    if (!known) return fail("Invalid workflow run state");
  }
  NUVRA_TRY(check_workflow_node_text(get(data, "runError"), 500));
  if (const auto* outputs = get(data, "outputNodeIds")) {
    if (!outputs->is_array()) return fail("Invalid workflow outputs");
    if (outputs->as_array().size() > 24) return fail("Too many workflow outputs");
    // Unlike annotation targets, these ids are checked for form only, not looked up among the
    // board's nodes.
    for (const auto& o : outputs->as_array()) NUVRA_TRY(check_workflow_node_id(&o, true));
  }
  return ok();
}

}  // namespace nuvra::domain::design_boards
