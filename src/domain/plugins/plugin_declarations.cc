// Readers of the plugin package's permission and route declarations.
#include "domain/plugins/plugin_declarations.h"

namespace nuvra::domain::plugins {

namespace {

template <class T>
Result<T> read_object(const boost::json::value& value, std::string_view name) {
  // The array form of the codec is no declaration.
  if (!value.is_object()) {
    return fail("invalid type: {}, expected struct {}",
                value.is_array() ? "sequence" : record::describe_value(value), name);
  }
  return from_json_value<T>(value);
}

}  // namespace

Result<PluginPermissionDeclaration> read_plugin_permission_declaration(
    const boost::json::value& value) {
  return read_object<PluginPermissionDeclaration>(value, "PluginPermissionDeclaration");
}

Result<PluginRouteDeclaration> read_plugin_route_declaration(const boost::json::value& value) {
  return read_object<PluginRouteDeclaration>(value, "PluginRouteDeclaration");
}

}  // namespace nuvra::domain::plugins
