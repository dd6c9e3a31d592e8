// Plugin events in the operations audit log: one writer for every plugin action, and the
// builders of the store's own events (review, update approval, lifecycle gate, enable refusal,
// lifecycle change, resource grant, frozen update recovery, lifecycle hook). Payloads are
// summary-only and each says in `redaction` what was left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "utils/error.h"

namespace nuvra::domain::plugins {

// The four false flags every plugin event and result carries.
boost::json::object plugin_redaction_flags();

// A new UUID v4 as its id (`id_prefix` before it), a warning when `failed`, the fields as its
// payload; `detail` when given.
Status append_plugin_audit_event(std::string_view action, std::string summary, bool failed,
                                 boost::json::object fields,
                                 std::optional<std::string> detail = std::nullopt,
                                 std::string_view id_prefix = "audit-");

// "Plugin lifecycle changed: {id} {version} is {State}." with the detail
// "{id} / version={version} / lifecycle={State}" (the state's type-style name) and the
// activation receipt count.
Status audit_plugin_lifecycle(const boost::json::object& record, std::string_view action);

// The lifecycle gate as it stands after an install, audit, quality check or import: a warning
// when the gate holds the plugin back (quality blocked or audit failed).
Status audit_plugin_lifecycle_gate(const boost::json::object& record, std::string_view action);

// "plugin.review.approve" or "plugin.review.reject" for the reviewed record (a warning when
// rejected); the reviewer's notes stay out of the event.
Status audit_plugin_review(const boost::json::object& record, bool approved);

// "plugin.update.approve": the reviewed update delta's versions, digests and changed lists
// (a missing previous version is "unknown" in the texts and null in the payload).
Status audit_plugin_update_approved(std::string_view plugin_id, const boost::json::object& delta);

// "plugin.blocked", a warning: an enable was refused for `reason` (the joined reason codes).
// The payload holds the plugin's id, version, gate states and Domain Pack summaries only.
Status audit_plugin_blocked(const boost::json::object& record, std::string_view reason);

// "plugin.resource_grant.grant" or "plugin.resource_grant.revoke" for the record as changed.
Status audit_plugin_resource_grant(const boost::json::object& record, std::string_view connector_id,
                                   std::string_view resource_grant_id, bool granted);

// "plugin.update.<suffix>" (rollback or discard), a warning: the frozen record `current` gave
// way to `restored`.
Status audit_plugin_frozen_update(const boost::json::object& current,
                                  const boost::json::object& restored, std::string_view suffix);

// "plugin.lifecycle_hook.handled" for a hook capability that took `event`; never runs a script.
// Answers the new event's id.
Result<std::string> audit_plugin_lifecycle_hook(std::string_view plugin_id,
                                                const boost::json::object& capability,
                                                std::string_view event, bool payload_provided);

}  // namespace nuvra::domain::plugins
