// The extension's browser work session routes: list, claim, hand-off, resume and finalize.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"

namespace nuvra::tavrel {

// The id between "/extension/sessions/" and "/<action>", trimmed; none when either is off.
std::optional<std::string> browser_session_id_from_path(std::string_view path,
                                                        std::string_view action);

std::string list_browser_sessions(const HttpRequest& request, const Headers& cors);
std::string claim_browser_session_route(const HttpRequest& request, const Headers& cors);
// "requested" for "/handoff", "resumed" for "/resume".
std::string handoff_browser_session_route(const HttpRequest& request, const Headers& cors);
std::string finalize_browser_session_route(const HttpRequest& request, const Headers& cors);

}  // namespace nuvra::tavrel
