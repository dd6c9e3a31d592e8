// The quick-entry commands of the work bar (and the bridge's snapshot): attention items, notes,
// hand-off texts, image prompts, captured context and assistant requests, run in tavrel
// against the same data directory as the desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::tavrel {

// The command name of a work-bar route, or empty for a path that is none.
std::string_view quick_entry_command_of_route(std::string_view path);

// "unknown_quick_entry_command" for a name outside the table; argument errors are the bridge's
// "missing argument: input" / "invalid argument input: ..." texts. A record answers in its own
// field order, a value built here with its keys sorted.
Result<OrderedJson> run_quick_entry_command(
    std::string_view command, const boost::json::value& args,
    const std::optional<std::string>& doubled_key_text = std::nullopt);

}  // namespace nuvra::tavrel
