// The browser extension's session routes under "/extension/": the bearer and session checks the
// other extension routes run first, the target descriptor a request describes, and pairing,
// unpairing and heartbeats. Every check reads the bridge records from disk again.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"
#include "domain/browser_extension/bridge_state.h"

namespace nuvra::tavrel {

// A refusal: the whole answer, a JSON error with the extension CORS headers.
struct ExtensionRefusal {
  std::string answer;
};
template <class T>
using ExtensionCheck = std::variant<T, ExtensionRefusal>;

// A tab or window id: a JSON integer in range, or a decimal text with an optional "+" (and for
// signed ids "-"); anything else, and an out-of-range value, gives none.
// The request body as JSON ("invalid json: " and the parser's text when it does not parse);
// an empty body reads as {} when `empty_is_object`.
Result<boost::json::value> parse_body(const HttpRequest& request, bool empty_is_object);
std::optional<std::uint64_t> unsigned_id_member(const boost::json::value* v);
std::optional<std::int64_t> signed_id_member(const boost::json::value* v);

ExtensionCheck<std::string> extract_extension_bearer(const HttpRequest& request,
                                                     const Headers& cors);
// The caller's browser role.
ExtensionCheck<std::string> check_extension_session(const HttpRequest& request,
                                                    const Headers& cors);
ExtensionCheck<bool> check_full_read_access(const HttpRequest& request, const Headers& cors);
std::optional<domain::browser_extension::BrowserTargetDescriptor> browser_target_from_request(
    const boost::json::value& body, const boost::json::value* tab);

std::string pair_browser_extension(const HttpRequest& request, const Headers& cors);
std::string unpair_browser_extension(const HttpRequest& request, const Headers& cors);
std::string handle_extension_heartbeat(const HttpRequest& request, const Headers& cors);
std::string list_extension_grants(const HttpRequest& request, const Headers& cors);
std::string create_extension_grant(const HttpRequest& request, const Headers& cors);
std::string revoke_extension_grants(const HttpRequest& request, const Headers& cors);
// Never refuses: the full readiness for callers with full-read access, a summary otherwise.
std::string get_extension_health(const HttpRequest& request, const Headers& cors);

}  // namespace nuvra::tavrel
