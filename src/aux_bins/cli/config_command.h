// `nuvra config get|set|list`: the application configuration document by dotted paths, read
// and written with the desktop's own settings code and its document lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"
#include "utils/error.h"

namespace CLI {
class App;
}

namespace nuvra::aux_bins::cli {

struct ConfigArgs {
  enum class Variant { kGet, kSet, kList };
  Variant variant = Variant::kList;
  std::string key, value;
  bool dry_run = false;
};

// Segments of a dotted key; refuses an empty key and empty segments.
Result<std::vector<std::string>> parse_config_path(std::string_view key);
// A copy of `config` with the value set at the path, objects made on the way (a non-object
// in the way is replaced), checked against `config` for provider entry changes.
Result<boost::json::value> set_config_path(const boost::json::value& config, std::string_view key,
                                           boost::json::value value);
// JSON when the text parses as JSON, else the text itself as a string.
boost::json::value parse_config_value(std::string_view text);
// Every non-object value by its dotted path, members in key order, depth first.
std::vector<std::pair<std::string, boost::json::value>> flatten_config(
    const boost::json::value& config);

void add_config_command(CLI::App& root, ConfigArgs& args);
void read_config_subcommand(const CLI::App& command, ConfigArgs& args);
int run_config_command(const ConfigArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
