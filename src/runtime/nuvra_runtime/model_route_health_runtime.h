// What a model call does to the health records of its routes: failures and successes are
// written for connection routes, failures caused on this side are never counted, and a route
// parked as needing action is skipped until one caller may probe it. None of these fails the
// model call: store errors are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/nuvra_runtime/text_model.h"

namespace nuvra::runtime::nuvra_runtime {

struct RouteHealthIdentity {
  std::string instance_id;
  std::string resource_id;
  std::string route_fingerprint;
};
// The trimmed connection, resource and fingerprint when all three are present and not blank.
std::optional<RouteHealthIdentity> route_health_identity(const TextModelRoute& route);

// Cancelled here, a broken relay of ours or an input we could not record before sending: not
// the route's fault.
bool is_local_model_failure(const TextModelRoute& route, std::string_view text);
bool requires_action_kind(std::string_view kind);

void record_route_failure(const TextModelRoute& route, std::string_view text);
void record_route_success(const TextModelRoute& route);
bool route_requires_action(const TextModelRoute& route);
// The store's half of the cool-down test: a requires_action route still cooling down, or one
// whose probe another caller took first.
bool route_blocked_by_health_store(const TextModelRoute& route);
// "skipped_cooldown", or "skipped_admission" with the reason "requires_action".
TextModelRouteAttempt skipped_route_attempt(const TextModelRoute& route);

}  // namespace nuvra::runtime::nuvra_runtime
