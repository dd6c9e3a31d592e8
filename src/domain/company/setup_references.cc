// Setup reference summary and text utilities.
#include "domain/company/setup_references.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "utils/ordered_json.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

// The string member `key` of each object element of the payload's array `list`, kept when
// `keep` accepts the element.
template <class Keep>
std::vector<std::string> member_texts(const bj::value& payload, std::string_view list,
                                      std::string_view key, Keep keep) {
  std::vector<std::string> out;
  const bj::object* root = payload.if_object();
  const bj::value* array = root ? root->if_contains(list) : nullptr;
  // A payload that is no object, or a list that is absent or no array, gives no texts and no
  // error.
  if (!array || !array->is_array()) return out;
  for (const bj::value& element : array->get_array()) {
    const bj::object* o = element.if_object();
    // Elements that are no objects are passed over before keep sees them; a member that is no
    // string is dropped below.
    if (!o || !keep(*o)) continue;
    const bj::value* member = o->if_contains(key);
    if (member && member->is_string()) out.emplace_back(member->get_string());
  }
  return sorted_unique_texts(std::move(out));
}

bj::array to_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// Accepts three exact, case-sensitive names and fails on the rest, including an empty kind.
Status validate_assignment_kind(std::string_view kind) {
  if (kind == "skill" || kind == "runtime_adapter" || kind == "workflow") return ok();
  return fail("不支持的 assignment kind: {}", kind);
}

// Puts a backslash before each backslash and double quote, so that a"b becomes a\"b. One pass over
// the input means the added backslashes are not escaped again.
std::string escape_double_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> sorted_unique_texts(std::vector<std::string> texts) {
  // Sorting has to come first, because std::unique removes only equal neighbours: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

std::vector<MissingRefGroup> group_missing_refs(const std::vector<bj::value>& items) {
  std::map<std::string, MissingRefGroup> groups;
  for (const bj::value& item : items) {
    const bj::object* o = item.if_object();
    const bj::value* kind = o ? o->if_contains("kind") : nullptr;
    // Items that are no objects, or whose kind is absent or not a string, are gathered under
    // "unknown" instead of being lost.
    const std::string key = kind && kind->is_string() ? std::string(kind->get_string()) : "unknown";
    MissingRefGroup& group = groups[key];
    group.kind = key;
    group.items.push_back(item);
    ++group.count;
  }
  std::vector<MissingRefGroup> out;
  // The map yields the groups in ascending order of kind, while items inside a group keep their
  // input order.
  for (auto& [key, group] : groups) out.push_back(std::move(group));
  return out;
}

Result<bj::object> build_setup_reference_summary(const bj::value& payload,
                                                 const std::vector<MissingRefGroup>& missing) {
  auto any = [](const bj::object&) { return true; };
  // The returned lambda holds a string_view, so the kind passed in must outlive it; the callers
  // below pass literals.
  auto of_kind = [](std::string_view kind) {
    return [kind](const bj::object& o) {
      const bj::value* k = o.if_contains("assignmentKind");
      return k && k->is_string() && k->get_string() == kind;
    };
  };
  bj::array groups;
  for (const MissingRefGroup& group : missing) groups.push_back(to_ordered_json(group));
  // An object of this service, in ascending key order; its groups are records in their order.
  bj::object summary;
  // Workflows are taken from the bindings alone: an assignment of kind "workflow" adds nothing
  // here or to the two lists below.
  summary["workflowRefs"] = to_array(member_texts(payload, "workflowBindings", "workflowId", any));
  summary["skillRefs"] =
      to_array(member_texts(payload, "agentAssignments", "targetRef", of_kind("skill")));
  summary["runtimeRefs"] =
      to_array(member_texts(payload, "agentAssignments", "targetRef", of_kind("runtime_adapter")));
  summary["roleIds"] = to_array(member_texts(payload, "roles", "id", any));
  summary["goalIds"] = to_array(member_texts(payload, "goals", "id", any));
  summary["policyIds"] = to_array(member_texts(payload, "executionPolicies", "id", any));
  summary["missingRefGroups"] = std::move(groups);
  // Sorts the members by key, so the order of the assignments above does not affect the result.
  return sorted_members(std::move(summary)).as_object();
}

}  // namespace nuvra::domain::company
