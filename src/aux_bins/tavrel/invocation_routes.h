// The extension's invocation routes: the long poll for the next invocation addressed to the
// caller's browser, and its acknowledgement, result and error. The ledger is shared with the
// desktop program; every state change goes through the ledger's locked operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"

namespace nuvra::tavrel {

// The id between "/extension/invocations/" and "/<suffix>", trimmed; none when either is off.
std::optional<std::string> invocation_id_from_path(std::string_view path, std::string_view suffix);
// "x-nuvra-poll-wait-ms": 1000 when absent or not a number, at most 25000.
std::uint64_t poll_wait_ms(const std::string* header);

std::string poll_extension_invocations(const HttpRequest& request, const Headers& cors);
std::string acknowledge_extension_invocation(const HttpRequest& request, const Headers& cors);
std::string report_extension_invocation_result(const HttpRequest& request, const Headers& cors);
std::string report_extension_invocation_error(const HttpRequest& request, const Headers& cors);

}  // namespace nuvra::tavrel
