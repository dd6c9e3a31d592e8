// The device session of a desktop signed in to the product cloud by device authorization: the
// refresh token, when the device API key and the refresh token expire, and the mark of a
// refresh request sent but not yet settled. A secret: it lives only as the "deviceSession" text
// inside the cloud account's vault secret. Here are its JSON form, how a session is built from
// a cloud answer, and what a refresh must do with one before it sends anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/cloud_deployment.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::records {

inline constexpr std::string_view kCloudDeviceSessionInvalid = "cloud_device_session_invalid";
inline constexpr std::string_view kCloudDeviceRefreshPending = "cloud_device_refresh_pending";

struct CloudDeviceSession {
  std::string refresh_token;
  // RFC 3339 exactly as the cloud sent them.
  std::string access_expires_at;
  std::string refresh_expires_at;
  // RFC 3339 UTC ("+00:00", shortest exact fraction); set while a refresh is in flight.
  std::optional<std::string> refresh_dispatched_at;
  friend bool operator==(const CloudDeviceSession&, const CloudDeviceSession&) = default;
};
NUVRA_RECORD(CloudDeviceSession, "CloudDeviceSession", field("refreshToken", &T::refresh_token),
             field("accessExpiresAt", &T::access_expires_at),
             field("refreshExpiresAt", &T::refresh_expires_at),
             field("refreshDispatchedAt", &T::refresh_dispatched_at).defaulted().omit_if_none())

// The prefixes of device API keys and device refresh tokens.
using nuvra::cloud_device_api_key_prefix;
using nuvra::cloud_device_refresh_token_prefix;
using nuvra::is_cloud_device_api_key;

// The stored "deviceSession" text; text that does not read is no session.
std::optional<CloudDeviceSession> read_cloud_device_session(std::string_view text);
// Compact, keys in order, no "refreshDispatchedAt" while it is absent.
std::string write_cloud_device_session(const CloudDeviceSession& session);

// From a cloud answer: no session when the API key is not a device key (nothing else is
// looked at); kCloudDeviceSessionInvalid for a refresh token that is missing, outside 10..256
// bytes or without its prefix, or an expiry that is missing or not RFC 3339.
Result<std::optional<CloudDeviceSession>> build_cloud_device_session(
    const std::optional<std::string>& api_key, const std::optional<std::string>& refresh_token,
    const std::optional<std::string>& access_expires_at,
    const std::optional<std::string>& refresh_expires_at);

// What a refresh does with the stored session before it sends anything.
struct CloudDeviceRefreshPlan {
  enum class Action {
    kNothing,         // the key is good for more than 60 s
    kReauthenticate,  // no session, the refresh token expired, or a lost dispatch
    kRefresh,         // send, with `dispatched_at` as the dispatch time
  };
  Action action = Action::kNothing;
  Timestamp dispatched_at{};
  // The dispatch mark was taken over from an earlier refresh (not set by this one).
  bool resumed = false;
  // kReauthenticate because an earlier dispatch is older than the resend window (the session
  // itself is still good): the refresh origin is checked before the device is signed out.
  bool lost_dispatch = false;
};
// kCloudDeviceRefreshPending for an empty refresh token, kCloudDeviceSessionInvalid for an
// expiry that does not parse.
Result<CloudDeviceRefreshPlan> plan_cloud_device_refresh(
    const std::optional<CloudDeviceSession>& session, Timestamp now);

}  // namespace nuvra::domain::connectors::records
