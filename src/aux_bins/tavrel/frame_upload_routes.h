// Two guarded checks of an acknowledged invocation: whether a frame chain is covered by active
// grants in the invocation's scope, and the confirmed image file of an upload invocation.
#pragma once

#include <string>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"

namespace nuvra::tavrel {

// POST "/extension/frames/preflight".
std::string preflight_extension_frames(const HttpRequest& request, const Headers& cors);
// GET "/extension/invocations/{id}/upload-source".
std::string serve_invocation_upload_source(const HttpRequest& request, const Headers& cors);

}  // namespace nuvra::tavrel
