/*
 * Turns company audit events into the entries of a short feed. The events are walked once in the
 * order given, and the event type picks which fields are filled; a type without a branch, or one
 * whose details name a different source, yields no entry. Ids come from the event's scope, its
 * JSON details or a linked approval record, and the lookup maps turn them into titles and names.
 * An id that is missing or unknown leaves a field unset but does not drop the entry. No state is
 * kept between calls.
 */
#include "domain/company/recent_changes.h"

#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

constexpr std::size_t kFeedLength = 8;

bool is_role_scope(std::string_view kind) { return kind == "company_role" || kind == "role"; }

// An unset id and an unknown id both give null. The pointer refers into the map, so it is valid
// only while the caller's lookups live.
template <typename T>
const T* find_in(const std::map<std::string, T>& map, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  auto found = map.find(*id);
  return found == map.end() ? nullptr : &found->second;
}

// Accepts null for details that are not a JSON object, so callers need no check of their own:
// every member then reads as absent.
std::optional<std::string> member_text(const bj::object* o, std::string_view key) {
  return json_trimmed_text(o ? o->if_contains(key) : nullptr);
}

// Sources are tried from the most direct to the least, and the first that yields an id wins: the
// event's scope, roleId in the details, the scope pair in the details, the related scope, and last
// the approval record.
std::optional<std::string> event_role_id(const AuditEvent& event, const bj::object* details,
                                         const RecentChangeLookups& lookups) {
  if (is_role_scope(event.scope_kind)) return event.scope_id;
  if (auto id = member_text(details, "roleId")) return id;
  // Both halves of the pair are needed. A role kind with a blank scopeId falls through to the next
  // source.
  if (auto kind = member_text(details, "scopeKind"); kind && is_role_scope(*kind)) {
    if (auto id = member_text(details, "scopeId")) return id;
  }
  if (event.related_scope_kind && is_role_scope(*event.related_scope_kind) &&
      event.related_scope_id && !is_blank(*event.related_scope_id)) {
    return std::string(trim(*event.related_scope_id));
  }
  // An event about an approval carries the approval's id as its own scope; other events can name
  // one in their details.
  const std::optional<std::string> approval_id =
      event.scope_kind == "approval_record" ? std::optional<std::string>(event.scope_id)
                                            : member_text(details, "approvalRecordId");
  if (const ApprovalRecord* approval = find_in(lookups.approvals, approval_id)) {
    // An approval whose scope is a role answers with that id. With another scope, say a goal, its
    // payload may still name the role.
    if (is_role_scope(approval->scope_kind)) return approval->scope_id;
    return member_text(approval->payload.if_object(), "roleId");
  }
  return std::nullopt;
}

}  // namespace

// A null pointer, a value that is not a string and a blank string all give no text, so the result
// of if_contains can be passed in directly. " r-1 " becomes "r-1", copied so that it outlives the
// JSON.
std::optional<std::string> json_trimmed_text(const bj::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(value->get_string()));
}

std::vector<RecentChange> recent_company_changes(const std::vector<AuditEvent>& events,
                                                 const RecentChangeLookups& lookups) {
  std::vector<RecentChange> feed;
  for (const AuditEvent& event : events) {
    // The limit counts entries, not events, so skipped events do not use up places in the feed.
    if (feed.size() >= kFeedLength) break;
    const bj::object* details = event.details_json.if_object();
    RecentChange change;
    change.id = event.id;
    change.occurred_at = event.occurred_at;
    // role_id must be set before the lookup that uses it. The current title is preferred; for a
    // role no longer in the map, the title recorded in the details is shown instead.
    auto resolve_role = [&] {
      change.role_id = event_role_id(event, details, lookups);
      if (const CompanyRole* role = find_in(lookups.roles, change.role_id)) {
        change.role_title = role->title;
      } else {
        change.role_title = member_text(details, "roleTitle");
      }
    };
    // Unlike the role title, the name has no fallback in the details: an unknown workflow keeps
    // its id and has no name.
    auto workflow = [&] {
      change.workflow_id = member_text(details, "workflowId");
      if (const std::string* name = find_in(lookups.workflow_names, change.workflow_id)) {
        change.workflow_name = *name;
      }
    };
    const std::string& type = event.event_type;
    if (type == "run_completed" || type == "task_blocked") {
      // A missing or blank source is an empty optional, which never equals the expected text, so
      // such events are skipped too.
      if (member_text(details, "source") != std::optional<std::string>("default_event_rules")) {
        continue;
      }
      const bool completed = type == "run_completed";
      change.kind = completed ? "default_rule_completed" : "default_rule_blocked";
      change.tone = completed ? "success" : "warning";
      workflow();
      change.approval_record_id = member_text(details, "approvalRecordId");
      resolve_role();
    } else if (type == "approval_record.created") {
      if (member_text(details, "sourceEvent") != std::optional<std::string>("run_completed")) {
        continue;
      }
      change.kind = "review_created";
      change.tone = "info";
      workflow();
      change.approval_record_id = member_text(details, "approvalRecordId");
      // The id in the details takes precedence, and the event's scope fills in when it is absent.
      if (!change.approval_record_id && event.scope_kind == "approval_record") {
        change.approval_record_id = event.scope_id;
      }
      resolve_role();
    } else if (type == "company_role.template_changed") {
      change.kind = "template_changed";
      change.tone = "info";
      change.template_id = member_text(details, "roleTemplateId");
      if (const std::string* title = find_in(lookups.template_titles, change.template_id)) {
        change.template_title = *title;
      }
      resolve_role();
    } else if (type == "company.autonomy_mode_updated") {
      change.kind = "autonomy_changed";
      change.autonomy_mode = member_text(details, "mode");
      // A missing mode gets the same tone as "not_configured", though autonomy_mode itself stays
      // unset. Any mode other than these and "manual" counts as "success".
      if (!change.autonomy_mode || *change.autonomy_mode == "not_configured") {
        change.tone = "neutral";
      } else {
        change.tone = *change.autonomy_mode == "manual" ? "warning" : "success";
      }
      // Boost.JSON holds integers as signed or unsigned, and a parsed 3 is signed, so both kinds
      // are checked. A count of -1 or 2.5 leaves the field unset.
      const bj::value* count = details ? details->if_contains("updatedRoleCount") : nullptr;
      if (count && count->is_uint64()) {
        change.updated_role_count = static_cast<std::uint32_t>(count->get_uint64());
      } else if (count && count->is_int64() && count->get_int64() >= 0) {
        change.updated_role_count = static_cast<std::uint32_t>(count->get_int64());
      }
    } else {
      continue;
    }
    feed.push_back(std::move(change));
  }
  return feed;
}

}  // namespace nuvra::domain::company
