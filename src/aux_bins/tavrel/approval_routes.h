// External effects of browser actions: the extension asks for an approval before acting and
// records decisions, and a reported effect is kept with its approval and a receipt artifact.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "utils/error.h"

namespace nuvra::tavrel {

// POST "/extension/approvals/external-effect".
std::string request_external_effect_approval(const HttpRequest& request, const Headers& cors);
// POST "/extension/approvals/{id}/decision".
std::string decide_external_effect_approval(const HttpRequest& request, const Headers& cors);

// The value an external-effect result is stored as: the approval is checked (a named one must
// be approved) or created approved, and the receipt is kept as a live artifact.
Result<boost::json::value> build_external_effect_result(
    const domain::browser_extension::BrowserExtensionInvocationRecord& invocation,
    const boost::json::value& body);

}  // namespace nuvra::tavrel
