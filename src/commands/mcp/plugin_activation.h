// The effect of activating a plugin's MCP server capability: the server registered, disabled,
// as the plugin's candidate for the MCP supervisor.
#pragma once

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::commands::mcp {

// An MCP server's activation registers it, disabled, under "plugin:<plugin>:<capability>",
// the id its deactivation removes. A local server runs in a folder of its package with the
// plugin's data folder beside it; its "./" command must lie inside the package. Activations of
// other kinds do nothing here. Fits domain::plugins::RuntimeCapabilityEffect.
Status register_activated_plugin_mcp_server(const boost::json::object& record,
                                            const boost::json::object& capability,
                                            const boost::json::object& activation);

}  // namespace nuvra::commands::mcp
