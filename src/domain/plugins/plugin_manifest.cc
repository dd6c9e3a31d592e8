// Readers of a plugin package's manifest and install envelope.
#include "domain/plugins/plugin_manifest.h"

#include "utils/json_reader.h"

namespace nuvra::domain::plugins {

namespace {

namespace bj = boost::json;

Status must_be_object(const bj::value& v, std::string_view name) {
  if (v.is_object()) return ok();
  return fail("invalid type: {}, expected struct {}",
              v.is_array() ? "sequence" : record::describe_value(v), name);
}

// Records with an open part are objects only: the codec's array form would give their
// declared keys positions a package never meant.
Status check_shapes(std::string_view text, bool manifest) {
  auto parsed = json::parse(text);
  if (!parsed) return ok();  // the codec gives the text's own error
  NUVRA_TRY(
      must_be_object(*parsed, manifest ? "NuvraPluginManifest" : "NuvraPluginInstallEnvelope"));
  if (!manifest) return ok();
  const bj::object& o = parsed->as_object();
  for (auto [key, name] : {std::pair{"backends", "PluginBackendDeclaration"},
                           std::pair{"contributionPoints", "PluginContributionPointDeclaration"}}) {
    const bj::value* list = o.if_contains(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const bj::value& element : list->as_array()) NUVRA_TRY(must_be_object(element, name));
  }
  return ok();
}

}  // namespace

Result<NuvraPluginManifest> read_nuvra_plugin_manifest(std::string_view text) {
  NUVRA_TRY(check_shapes(text, true));
  return from_json_text<NuvraPluginManifest>(text);
}

Result<NuvraPluginInstallEnvelope> read_nuvra_plugin_install_envelope(std::string_view text) {
  NUVRA_TRY(check_shapes(text, false));
  return from_json_text<NuvraPluginInstallEnvelope>(text);
}

}  // namespace nuvra::domain::plugins
