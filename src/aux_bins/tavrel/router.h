// The request router: the Host, Origin, bearer, work-bar and extension-origin checks in their
// fixed order, the answers the router gives itself, and the hand-off to the command bridge.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"
#include "aux_bins/tavrel/service_config.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::tavrel {

inline constexpr std::string_view kAgentBootstrapPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Nuvra</title><body style=\"font:14px "
    "system-ui;color:#555;display:grid;place-items:center;height:90vh\">Connecting this browser "
    "to Nuvra\u2026</body>";

struct ConnectionContext {
  std::string peer;
  bool peer_is_loopback = false;
};

// A request that passed its checks and goes to the command bridge; the answer is made from
// the bridge's result with bridge_answer().
struct BridgeCall {
  std::string command;
  boost::json::value args;
  Headers cors;
  // The body's text when one of its objects names a key twice: the parsed arguments kept the
  // last value, where the command's records refuse the key.
  std::optional<std::string> doubled_key_text;
};

// The request ends without an answer; the text is logged with the peer.
struct DropConnection {
  std::string error;
};

// An answer made on the blocking pool: its route reads and writes files or the database. A
// failure of the pool is answered 500 with the CORS headers.
struct BlockingAnswer {
  std::string label;
  std::function<std::string()> run;
  Headers cors;
};

using RouteDecision = std::variant<std::string, BridgeCall, DropConnection, BlockingAnswer>;

RouteDecision route_tavrel_request(const HttpRequest& request, const ConnectionContext& context,
                                   const ServiceConfig& config);

// 200 with the value's compact JSON in its built order, or 500 with the error text; both with
// the CORS headers.
std::string bridge_answer(const Result<OrderedJson>& result, const Headers& cors);

// The checks, each as the router applies it.
bool check_host(const HttpRequest& request);
std::optional<std::string> match_allowed_origin(const std::string* raw_origin,
                                                const ServiceConfig& config);
bool bearer_matches(const HttpRequest& request, const std::optional<std::string>& expected);
bool is_work_bar_request(const HttpRequest& request, const ConnectionContext& context,
                         const ServiceConfig& config);
// The channel id of a webhook path ("/channels/Foo_Bar/webhook" gives "foo-bar").
std::optional<std::string> channel_webhook_id(std::string_view path);

}  // namespace nuvra::tavrel
