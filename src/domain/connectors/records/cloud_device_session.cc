/*
 * Builds device sessions from cloud answers, converts them to and from JSON text, and decides what
 * a refresh must do next. The functions share no state: session and time come in as arguments, and
 * the plan goes back by value. Nothing here sends a request or stores the dispatch mark, so a
 * caller acting on a plan has to do both.
 */
#include "domain/connectors/records/cloud_device_session.h"

#include <chrono>
#include <cstdint>

#include "utils/time.h"

namespace nuvra::domain::connectors::records {
namespace {

// A refresh sent longer ago than this cannot still be in flight.
constexpr auto kDispatchWindow = std::chrono::seconds(45);
// A key that lasts longer than this is not refreshed yet.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

// An instant in whole milliseconds, to hold against expiry texts, which the cloud may set in
// any year.
std::int64_t millis_of(Timestamp t) { return static_cast<std::int64_t>(epoch_millis(t)); }

}  // namespace

std::optional<CloudDeviceSession> read_cloud_device_session(std::string_view text) {
  auto session = from_json_text<CloudDeviceSession>(text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::string write_cloud_device_session(const CloudDeviceSession& session) {
  return to_json_text(session);
}

Result<std::optional<CloudDeviceSession>> build_cloud_device_session(
    const std::optional<std::string>& api_key, const std::optional<std::string>& refresh_token,
    const std::optional<std::string>& access_expires_at,
    const std::optional<std::string>& refresh_expires_at) {
  if (!api_key || !is_cloud_device_api_key(*api_key)) return std::optional<CloudDeviceSession>();
  if (!refresh_token || refresh_token->size() < 10 || refresh_token->size() > 256 ||
      !refresh_token->starts_with(cloud_device_refresh_token_prefix()))
    return fail(std::string(kCloudDeviceSessionInvalid));
  // Parsing serves only as a check; the original texts are stored.
  if (!access_expires_at || !refresh_expires_at ||
      !parse_rfc3339_epoch_millis(*access_expires_at) ||
      !parse_rfc3339_epoch_millis(*refresh_expires_at))
    return fail(std::string(kCloudDeviceSessionInvalid));
  return std::optional<CloudDeviceSession>(
      CloudDeviceSession{*refresh_token, *access_expires_at, *refresh_expires_at, std::nullopt});
}

Result<CloudDeviceRefreshPlan> plan_cloud_device_refresh(
    const std::optional<CloudDeviceSession>& session, Timestamp now) {
  using Action = CloudDeviceRefreshPlan::Action;
  CloudDeviceRefreshPlan plan;
  if (!session) {
    plan.action = Action::kReauthenticate;
    return plan;
  }
  // Tested before either expiry, so an empty refresh token is reported even while the access key
  // is still good.
  if (session->refresh_token.empty()) return fail(std::string(kCloudDeviceRefreshPending));
  auto access = parse_rfc3339_epoch_millis(session->access_expires_at);
  if (!access) return fail(std::string(kCloudDeviceSessionInvalid));
  // At 12:00:00 a key expiring at 12:01:00 is refreshed, and one expiring a millisecond later is
  // left alone.
  if (*access > millis_of(now + kRefreshMargin)) return plan;
  auto refresh = parse_rfc3339_epoch_millis(session->refresh_expires_at);
  if (!refresh) return fail(std::string(kCloudDeviceSessionInvalid));
  if (*refresh <= millis_of(now)) {
    plan.action = Action::kReauthenticate;
    return plan;
  }
  plan.action = Action::kRefresh;
  plan.dispatched_at = now;
  // A mark that does not parse is treated as absent, and the refresh starts with a new dispatch
  // time.
  if (session->refresh_dispatched_at) {
    if (auto dispatched = parse_rfc3339(*session->refresh_dispatched_at)) {
      // A mark exactly 45 seconds old is still resumed; anything older is a lost dispatch.
      if (now - *dispatched > kDispatchWindow) {
        plan.action = Action::kReauthenticate;
        plan.lost_dispatch = true;
        return plan;
      }
      // Keeping the first dispatch time stops repeated attempts from extending the window.
      plan.dispatched_at = *dispatched;
      plan.resumed = true;
    }
  }
  return plan;
}

}  // namespace nuvra::domain::connectors::records
