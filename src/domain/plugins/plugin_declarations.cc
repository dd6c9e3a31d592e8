// Readers of the plugin package's permission, route and capability declarations.
#include "domain/plugins/plugin_declarations.h"

#include "utils/json_members.h"
#include "utils/record_reread.h"

namespace nuvra::domain::plugins {

namespace {

// With the text `value` was parsed from, a key that text names twice is refused too, where the
// parsed value kept its last value.
template <class T>
Result<T> read_object(const boost::json::value& value, std::string_view name,
                      std::optional<std::string_view> text = std::nullopt) {
  // The array form of the codec is no declaration.
  if (!value.is_object()) {
    return fail("invalid type: {}, expected struct {}",
                value.is_array() ? "sequence" : record::describe_value(value), name);
  }
  return from_json_value_or_doubled_text<T>(value, text);
}

}  // namespace

Result<PluginPermissionDeclaration> read_plugin_permission_declaration(
    const boost::json::value& value) {
  return read_object<PluginPermissionDeclaration>(value, "PluginPermissionDeclaration");
}

Result<PluginRouteDeclaration> read_plugin_route_declaration(const boost::json::value& value) {
  return read_object<PluginRouteDeclaration>(value, "PluginRouteDeclaration");
}

Result<PluginPermissionDeclaration> read_plugin_permission_declaration_text(std::string_view text) {
  return from_json_text<PluginPermissionDeclaration>(text);
}

Result<PluginRouteDeclaration> read_plugin_route_declaration_text(std::string_view text) {
  return from_json_text<PluginRouteDeclaration>(text);
}

Result<PluginCapabilityOverlay> read_plugin_capability_overlay(const boost::json::value& value) {
  return read_object<PluginCapabilityOverlay>(value, "PluginCapabilityOverlay");
}

Result<std::vector<PluginCapabilityOverlay>> read_plugin_capability_overlays(
    const boost::json::value& value, std::optional<std::string_view> text) {
  if (!value.is_array()) {
    return fail("invalid type: {}, expected a sequence", record::describe_value(value));
  }
  std::vector<PluginCapabilityOverlay> out;
  const boost::json::array& items = value.get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Only the element's own text still shows a key given twice; further keys keep their last
    // value there too, so only a named key can fail here.
    NUVRA_TRY_LET(PluginCapabilityOverlay overlay,
                  read_object<PluginCapabilityOverlay>(items[i], "PluginCapabilityOverlay",
                                                       json::element_text_at(text, i)));
    out.push_back(std::move(overlay));
  }
  return out;
}

}  // namespace nuvra::domain::plugins
