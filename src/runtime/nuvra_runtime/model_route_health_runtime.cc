// Cool-down lengths: a requires-action kind backs off 60 s doubled per stored failure (at most
// 1,800 s); transient kinds 30 s; everything else 300 s.
#include "runtime/nuvra_runtime/model_route_health_runtime.h"

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "storage/app_database.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Missing, empty and whitespace-only values all end as nullopt; other text comes back trimmed, so
// " i1 " and "i1" name the same route.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// A read error counts as no row.
std::optional<RouteHealthRecord> stored_row(const RouteHealthIdentity& id) {
  // A failed open looks like a missing row to the callers: record_route_failure then starts from
  // 60 s, and route_requires_action answers false.
  auto connection = storage::open_app_database();
  if (!connection) return std::nullopt;
  auto row = read_route_health_for_fingerprint(*connection, id.instance_id, id.resource_id,
                                               id.route_fingerprint);
  return row ? *row : std::nullopt;
}

// Applied after requires_action_kind has judged the raw kind. "authentication_expired" parks the
// route and is then stored as "auth", a name requires_action_kind would not recognise. Kinds not
// listed pass through unchanged.
std::string stored_kind(const std::string& kind) {
  if (kind == "quota_exhausted") return "rate_or_quota";
  if (kind == "transport_failed") return "network";
  if (kind == "authentication_expired") return "auth";
  if (kind == "entitlement_unavailable") return "route_unavailable";
  if (kind == "connected_but_unsupported") return "unsupported";
  return kind;
}

}  // namespace

std::optional<RouteHealthIdentity> route_health_identity(const TextModelRoute& route) {
  auto instance = non_blank(route.connection_id);
  auto resource = non_blank(route.resource_id);
  auto fingerprint = non_blank(route.route_fingerprint);
  // A partial identity is no identity: such a route is neither read from nor written to the store.
  if (!instance || !resource || !fingerprint) return std::nullopt;
  return RouteHealthIdentity{std::move(*instance), std::move(*resource), std::move(*fingerprint)};
}

bool is_local_model_failure(const TextModelRoute& route, std::string_view text) {
  // The flag comes first, so once the call is cancelled even a provider's 500 counts as local.
  return is_cancelled(route.cancellation) ||
         text.find(kModelRequestCancelled) != std::string_view::npos ||
         text.starts_with("Forward passthrough line failed") ||
         text.starts_with("Forward passthrough phase failed") ||
         text.starts_with("Forward streaming text model event failed") ||
         // The input could not be recorded, so the provider was never asked.
         model_failure_kind(text) == "model_input_journal_failed";
}

bool requires_action_kind(std::string_view kind) {
  return kind == "billing" || kind == "suspended" || kind == "authentication_expired" ||
         kind == "entitlement_unavailable" || kind == "connected_but_unsupported";
}

void record_route_failure(const TextModelRoute& route, std::string_view text) {
  const auto id = route_health_identity(route);
  // These exits come before any store access, so the row keeps its state, count and cooldown; a
  // truncated output is not recorded as a success either.
  if (!id || is_local_model_failure(route, text) || is_credit_settlement_pending_failure(text) ||
      text.find("output_truncated") != std::string_view::npos) {
    return;
  }
  const std::string kind = model_failure_kind(text);
  const bool parked = requires_action_kind(kind);
  std::chrono::seconds cooldown{300};
  if (parked) {
    const auto row = stored_row(*id);
    // The stored count does not yet include this failure: the first one finds no row and waits 60
    // s, the second finds 1 and waits 120 s.
    cooldown = route_probe_backoff(row ? row->consecutive_failures : 0);
  } else if (kind == "server" || kind == "transport_failed" || kind == "network" ||
             kind == "timeout") {
    cooldown = std::chrono::seconds(30);
  }
  // One clock reading feeds both stamps, so cooldown_until lies exactly the chosen cooldown after
  // observed_at.
  const Timestamp at = now();
  RouteFailureObservation o;
  o.instance_id = id->instance_id;
  o.resource_id = id->resource_id;
  o.connector_id = std::string(kAiProvidersConnector);
  o.state = parked ? RouteHealthState::kRequiresAction : RouteHealthState::kCoolingDown;
  o.error_kind = stored_kind(kind);
  o.failure_stage = failure_stage(text);
  o.http_status = parse_http_status(text);
  o.observed_at = format_rfc3339(at);
  o.cooldown_until = format_rfc3339(at + cooldown);
  o.route_fingerprint = id->route_fingerprint;
  (void)record_route_health_failure(o);
}

void record_route_success(const TextModelRoute& route) {
  const auto id = route_health_identity(route);
  if (!id) return;
  (void)record_route_health_success(id->instance_id, id->resource_id, kAiProvidersConnector,
                                    id->route_fingerprint);
}

bool route_requires_action(const TextModelRoute& route) {
  const auto id = route_health_identity(route);
  if (!id) return false;
  const auto row = stored_row(*id);
  // The state alone decides. The answer stays true after the cooldown has run out, until another
  // outcome changes the state.
  return row && row->state == RouteHealthState::kRequiresAction;
}

bool route_blocked_by_health_store(const TextModelRoute& route) {
  const auto id = route_health_identity(route);
  if (!id) return false;
  const Timestamp at = now();
  // Asking has a side effect: when the probe is due, this call claims it and moves the cooldown
  // forward. A caller that gets false should go on to try the route, because asking again straight
  // away returns true.
  auto claim =
      claim_route_health_probe(id->instance_id, id->resource_id, id->route_fingerprint, at, at);
  // A store error lets the route through, as do kNotGated and kClaimed.
  return claim && *claim == ProbeClaim::kBlocked;
}

TextModelRouteAttempt skipped_route_attempt(const TextModelRoute& route) {
  // Reads the row without claiming a probe, so naming the reason for a skip does not use up the
  // next attempt.
  if (route_requires_action(route)) {
    TextModelRouteAttempt attempt = new_route_attempt(route, "skipped_admission", std::nullopt);
    attempt.admission_reason = "requires_action";
    return attempt;
  }
  return new_route_attempt(route, "skipped_cooldown", std::nullopt);
}

}  // namespace nuvra::runtime::nuvra_runtime
