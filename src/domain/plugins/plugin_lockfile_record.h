// The plugin lockfile read strictly through its typed records (plugin_installed_record.h) and
// written with every key in its fixed order. Callers keep a record as the JSON object this read
// answers; keys the records do not know are dropped on read and never written, except on the
// permission, route and capability declarations, which keep their open remainder.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// The lockfile text parsed into its records (every record completed to its 28 keys). Errors are
// the reader's own texts ("missing field `displayName` at line 3 column 5"); a stored
// `schemaVersion` of 0 is kept as 0 for the caller to normalise.
Result<StrictPluginLockfile> parse_strict_plugin_lockfile_text(std::string_view text);

// The pretty lockfile text (two spaces, no trailing newline). A record changed in memory gets
// the defaults of the keys it lacks; a key of the wrong type or an unknown state text fails.
Result<std::string> serialize_strict_plugin_lockfile(const StrictPluginLockfile& lockfile);

// One record as the lockfile keeps it: the stored shape's keys in their order with their
// defaults filled in, unknown keys dropped. Used for records built in memory.
Result<boost::json::object> normalize_plugin_installed_record(const boost::json::object& record);
// The same record as a command answers it: those keys in that order at every depth, where a
// free value would be written with its keys sorted.
Result<OrderedJson> plugin_installed_record_json(const boost::json::object& record);

// The ten lifecycle state texts and the four trust level texts.
bool is_plugin_lifecycle_state(std::string_view text);
bool is_plugin_trust_level(std::string_view text);

}  // namespace nuvra::domain::plugins
