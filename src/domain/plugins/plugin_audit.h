// Plugin events in the operations audit log: one writer for every plugin action, and the
// lifecycle event that names a plugin's id, version and state.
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
                                 std::string_view id_prefix = "");

// "Plugin lifecycle changed: {id} {version} is {state}." with the detail
// "{id} / version={version} / lifecycle={state}" and the activation receipt count.
Status audit_plugin_lifecycle(const boost::json::object& record, std::string_view action);

// The lifecycle gate as it stands after an install, audit, quality check or import: a warning
// when the gate holds the plugin back (quality blocked or audit failed).
Status audit_plugin_gate_event(const boost::json::object& record, std::string_view action);

// "plugin.review.approve" or "plugin.review.reject" for the reviewed record (a warning when
// rejected); the reviewer's notes stay out of the event.
Status audit_plugin_review(const boost::json::object& record, bool approved);

// "plugin.update.approve": the reviewed update delta's versions, digests and changed lists.
Status audit_plugin_update_review(std::string_view plugin_id,
                                  const boost::json::object& delta);

// "plugin.blocked", a warning: an enable was refused for `reason` (the joined reason codes).
// The payload holds the plugin's id, version, gate states and Domain Pack summaries only.
Status audit_plugin_blocked(const boost::json::object& record, std::string_view reason);

}  // namespace nuvra::domain::plugins
