// The pin check of a personal brief's connection routes.
#include "commands/workflow/personal_brief_pin.h"

#include <algorithm>

#include <boost/json.hpp>

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The marker a mailbox must carry. Object equality in Boost.JSON ignores the order of keys but
// needs the same keys and values, so a marker with a further key doesn't match.
const bj::value& private_brief_marker() {
  static const bj::value marker = bj::object{
      {"capabilityId", "message.read"}, {"scopeKind", "role"}, {"genericExecutionAllowed", false}};
  return marker;
}

}  // namespace

// Works out whether the connector is an allowed destination and whether the grant covers this
// project or role, then requires both along with every pinned id and status.
Status validate_private_brief_request(
    const domain::connectors::records::ResolvedConnectionRoute& route,
    const domain::connectors::service::PrivateBriefConnectionPin& pin,
    std::string_view capability_id, std::string_view project_id, std::string_view role_id) {
  // Comes first because everything below reads the resource.
  if (!route.resource) return fail("personal_brief_resource_required");
  const auto& resource = *route.resource;
  const auto& grant = route.grant;
  // Stays false for any other connector, which is then refused.
  bool destination = false;
  if (route.connector_id == "ai-providers") {
    destination = capability_id == "chat.generate" && resource.kind == "model";
  } else if (route.connector_id == "gmail") {
    // Null when the metadata is no object; the marker is then null too, and the mailbox is
    // refused.
    const auto* metadata = resource.metadata_json.if_object();
    const bj::value* marker = metadata ? metadata->if_contains("privateBrief") : nullptr;
    destination = capability_id == "message.read" && pin.instance_id == "app:gmail" &&
                  pin.resource_id == "app:gmail:mailbox:me" && resource.kind == "mailbox" &&
                  grant.scope_kind == "role" && grant.scope_id == role_id && marker &&
                  *marker == private_brief_marker();
  }
  // Wide enough for a model. Gmail has already asked for a role grant above, so a project grant on
  // a mailbox fails there.
  const bool scope = (grant.scope_kind == "project" && grant.scope_id == project_id) ||
                     (grant.scope_kind == "role" && grant.scope_id == role_id);
  // The optional capability and resource of the grant are tested for presence before they are
  // read, so keep each pair in this order. An unset one is a refusal, not a wildcard.
  const bool pinned =
      !project_id.empty() && !role_id.empty() && destination && scope &&
      route.capability_id == capability_id && route.instance.status == "configured" &&
      resource.status == "configured" && route.instance.id == pin.instance_id &&
      contains(route.instance.capability_ids, capability_id) && resource.id == pin.resource_id &&
      resource.instance_id == pin.instance_id && contains(resource.capability_ids, capability_id) &&
      grant.instance_id == pin.instance_id && grant.id == pin.grant_id &&
      grant.updated_at == pin.grant_updated_at && grant.status == "active" && grant.capability_id &&
      *grant.capability_id == capability_id && grant.resource_id &&
      *grant.resource_id == pin.resource_id;
  if (!pinned) return fail("personal_brief_connection_changed");
  return ok();
}

}  // namespace nuvra::commands::workflow
