// The installed record of a plugin written for another agent host (a Codex or Claude bundle, a
// managed package from the Hub): identity and digests derived from its compatibility projection,
// and one runtime capability record per item the projection lists. Nothing of the bundle runs;
// the record starts unreviewed and disabled.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::plugins {

// The texts that name where an imported plugin came from ("codex", "Codex",
// "codex-cache-projection", "codex-projection", "codex-bundle" and the provenance note).
struct PluginImportOrigin {
  std::string dialect;
  std::string dialect_label;
  std::string source_kind;
  std::string projection_kind;
  std::string bundle_kind;
  std::string provenance_note;
};

// Lower-case ASCII letters and digits; a space, "-", ".", "@" or "_" one "-"; the rest dropped;
// no "-" at either end; "unknown" when nothing is left.
std::string capability_slug(std::string_view text);

// The same rules with "/" a separator too: the plugin slug of imports and MCP candidates.
std::string plugin_slug(std::string_view text);
// The same rules, with nothing left giving an empty text.
std::string slugify_skill_part(std::string_view text);
// The default id of a skill a foreign plugin brings: "<prefix>-<plugin>-<skill>" of the slugged
// parts, an empty part left out, "<prefix>-skill" when both are empty.
std::string plugin_skill_slug(std::string_view prefix, std::string_view plugin_part,
                              std::string_view skill_part);

struct RuntimeCapabilityFields {
  std::string_view kind;
  std::string source_id;
  std::string display_name;
  boost::json::value description;  // text or null
  boost::json::value source_path;  // text or null
  std::string projected_target;
  std::string_view runtime_target;
  std::string_view activation_state;
  bool grant_required = false;
  std::string_view risk_level;
  boost::json::object metadata;
};
// Its id is "{dialect slug}.{kind}.{source id slug}".
boost::json::object new_runtime_capability_record(std::string_view dialect,
                                                  RuntimeCapabilityFields fields);

// The digest of the projection read as its record; a value that does not read is the reader's
// error.
Result<std::string> compatibility_projection_digest(const boost::json::value& projection);

// The plugin key is a name, or a name and a marketplace joined by the first "@" ("local"
// without one). Fails only when the projection does not read as its record.
Result<boost::json::object> project_imported_plugin_record(const PluginImportOrigin& origin,
                                                           std::string_view plugin_key,
                                                           std::string_view source,
                                                           const boost::json::value& projection,
                                                           std::string_view now);

}  // namespace nuvra::domain::plugins
