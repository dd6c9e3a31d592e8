// The start-up clean-up of personal messaging channels that a legacy migration copied from
// the user's own OpenClaw configuration into the program's: done once per configuration
// folder, and only while the copy still equals the user's file.
#pragma once

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

// True when anything was removed. Errors name the file and stage; the marker is then not
// written, so the next start tries again.
Result<bool> sanitize_migrated_channel_privacy();

// Removes the eight personal channels from "channels", "plugins/allow" and "plugins/entries".
bool remove_personal_channels(boost::json::value& document);
// A copy without the top-level "gateway" and "manager" members, for the comparison.
boost::json::value strip_gateway_and_manager(const boost::json::value& document);

}  // namespace nuvra::commands::config
