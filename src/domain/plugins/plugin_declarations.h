// The permission, route and capability declarations of a plugin package as its validation reads
// them: the fixed keys typed, every other key kept unchanged in the open part.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginPermissionDeclaration {
  std::string id;
  std::string kind;
  std::string display_name;
  std::string description;
  std::string risk_level;
  bool approval_required = false;
  std::vector<std::string> allowed_domains;
  std::map<std::string, boost::json::value> extra;
  friend bool operator==(const PluginPermissionDeclaration&,
                         const PluginPermissionDeclaration&) = default;
};
NUVRA_RECORD(PluginPermissionDeclaration, "PluginPermissionDeclaration", field("id", &T::id),
             field("kind", &T::kind), field("displayName", &T::display_name),
             field("description", &T::description), field("riskLevel", &T::risk_level).defaulted(),
             field("approvalRequired", &T::approval_required).defaulted(),
             field("allowedDomains", &T::allowed_domains).defaulted(),
             field("extra", &T::extra).flatten())

struct PluginRouteDeclaration {
  std::string id;
  std::string capability_id;
  std::optional<std::string> backend_id;
  std::optional<std::string> readiness;
  std::map<std::string, boost::json::value> extra;
  friend bool operator==(const PluginRouteDeclaration&, const PluginRouteDeclaration&) = default;
};
NUVRA_RECORD(PluginRouteDeclaration, "PluginRouteDeclaration", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("backendId", &T::backend_id),
             field("readiness", &T::readiness), field("extra", &T::extra).flatten())

// One capability a package declares; contracts of null read as none.
struct PluginCapabilityOverlay {
  std::string id;
  std::string capability_id;
  std::string display_name;
  std::optional<std::string> execution_mode;
  std::optional<boost::json::value> input_contract;
  std::optional<boost::json::value> output_contract;
  std::vector<std::string> required_permissions;
  std::map<std::string, boost::json::value> extra;
  friend bool operator==(const PluginCapabilityOverlay&, const PluginCapabilityOverlay&) = default;
};
NUVRA_RECORD(PluginCapabilityOverlay, "PluginCapabilityOverlay", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("displayName", &T::display_name),
             field("executionMode", &T::execution_mode), field("inputContract", &T::input_contract),
             field("outputContract", &T::output_contract),
             field("requiredPermissions", &T::required_permissions).defaulted(),
             field("extra", &T::extra).flatten())

// An object only; the error is the reader's text.
Result<PluginPermissionDeclaration> read_plugin_permission_declaration(
    const boost::json::value& value);
Result<PluginRouteDeclaration> read_plugin_route_declaration(const boost::json::value& value);
Result<PluginCapabilityOverlay> read_plugin_capability_overlay(const boost::json::value& value);
// The same two from the text of an object of a package file, so a key the declaration names
// twice fails its read, where the parsed value keeps the last.
Result<PluginPermissionDeclaration> read_plugin_permission_declaration_text(std::string_view text);
Result<PluginRouteDeclaration> read_plugin_route_declaration_text(std::string_view text);
// A JSON array of overlays, refused whole at its first bad element ("invalid type: map, expected
// a sequence" for anything but an array). With the array's text, an element that names one of
// the overlay's own keys twice is refused too, where its parsed value kept the last.
Result<std::vector<PluginCapabilityOverlay>> read_plugin_capability_overlays(
    const boost::json::value& value, std::optional<std::string_view> text = std::nullopt);

}  // namespace nuvra::domain::plugins
