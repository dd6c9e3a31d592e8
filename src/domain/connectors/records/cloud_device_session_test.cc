// The cloud device session: its JSON form, its build from a cloud answer and the decision a
// refresh takes on it.
#include "domain/connectors/records/cloud_device_session.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::records {
namespace {

// Table-driven tests that take a session through its whole life: text is read and written back, a
// session is built from a key, a token and two expiries, and a refresh is planned against a fixed
// time. Each row flattens its outcome to a string, so that a value, an absent value and an error
// can be checked by one comparison. The helpers build tokens and keys from the library's own
// prefixes instead of repeating them here. The tests share no state, and the planning test passes
// its own `now`, so its result does not depend on the day it runs.
std::string refresh_token(std::size_t size) {
  std::string t(cloud_device_refresh_token_prefix());
  // The size is the total length, prefix included: resize pads with x up to it, and would cut the
  // prefix itself if the size were smaller.
  t.resize(size, 'x');
  return t;
}

std::string device_key() { return std::string(cloud_device_api_key_prefix()) + "-key"; }

// Whatever form is accepted, the output is the same object in declaration order: an unknown
// `deviceId` and a null dispatch mark drop out. An array may hold three values or four, the fourth
// being the dispatch mark; two or five are refused.
TEST(CloudDeviceSessionRecord, ReadsAndWritesItsForm) {
  const struct {
    std::string text;
    std::string written;  // empty: no session
  } cases[] = {
      {R"({"refreshToken":"r","accessExpiresAt":"a","refreshExpiresAt":"b"})",
       R"({"refreshToken":"r","accessExpiresAt":"a","refreshExpiresAt":"b"})"},
      {R"({"refreshExpiresAt":"b","refreshDispatchedAt":null,"accessExpiresAt":"a",)"
       R"("deviceId":"d","refreshToken":"r"})",
       R"({"refreshToken":"r","accessExpiresAt":"a","refreshExpiresAt":"b"})"},
      {R"(["r","a","b"])", R"({"refreshToken":"r","accessExpiresAt":"a","refreshExpiresAt":"b"})"},
      {R"(["r","a","b","2026-01-01T00:00:00.5+00:00"])",
       R"({"refreshToken":"r","accessExpiresAt":"a","refreshExpiresAt":"b",)"
       R"("refreshDispatchedAt":"2026-01-01T00:00:00.5+00:00"})"},
      {R"(["r","a"])", ""},
      {R"(["r","a","b","c","d"])", ""},
      {R"({"refreshToken":"r","accessExpiresAt":"a"})", ""},
      {R"({"refreshToken":"r","refreshToken":"s","accessExpiresAt":"a","refreshExpiresAt":"b"})",
       ""},
      {R"({"refreshToken":7,"accessExpiresAt":"a","refreshExpiresAt":"b"})", ""},
      {R"({"refreshToken":"r","accessExpiresAt":"a","refreshExpiresAt":"b"} x)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto session = read_cloud_device_session(c.text);
    // A refused text gives no session, which is mapped to the empty string that marks such rows.
    EXPECT_EQ(session ? write_cloud_device_session(*session) : "", c.written) << c.text;
  }
}

// Goes through from_json_text because read_cloud_device_session does not hand out the reason. The
// duplicate row lacks both expiries as well, yet the duplicate is what must be reported.
TEST(CloudDeviceSessionRecord, RefusalsNameWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(["r","a"])", "invalid length 2, expected struct CloudDeviceSession with 4 elements"},
      {R"({"refreshToken":"r","accessExpiresAt":"a"})", "missing field `refreshExpiresAt`"},
      {R"({"refreshToken":"r","refreshToken":"s"})", "duplicate field `refreshToken`"},
  };
  for (const auto& [text, error] : cases) {
    auto got = from_json_text<CloudDeviceSession>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().text().find(error), std::string::npos) << got.error().text();
  }
}

// There are three outcomes: an error, success without a session, and a session. The key decides
// first: with a key of another form the result is "none" even when the token is absent and an
// expiry is unreadable.
TEST(CloudDeviceSessionRecord, BuiltOnlyFromADeviceAnswer) {
  const std::string good_expiry = "2026-05-01T10:00:00Z";
  const struct {
    const char* name;
    // The order matches the arguments of the build call, so the rows fill them by position.
    std::optional<std::string> key, token, access, refresh;
    std::string want;  // "none", "session" or the error
  } cases[] = {
      {"device answer", device_key(), refresh_token(40), good_expiry, good_expiry, "session"},
      {"10-byte token", device_key(), refresh_token(10), good_expiry, good_expiry, "session"},
      {"256-byte token", device_key(), refresh_token(256), good_expiry, good_expiry, "session"},
      {"9-byte token", device_key(), refresh_token(9), good_expiry, good_expiry,
       "cloud_device_session_invalid"},
      {"257-byte token", device_key(), refresh_token(257), good_expiry, good_expiry,
       "cloud_device_session_invalid"},
      {"token of another form", device_key(), std::string(40, 'y'), good_expiry, good_expiry,
       "cloud_device_session_invalid"},
      {"no token", device_key(), std::nullopt, good_expiry, good_expiry,
       "cloud_device_session_invalid"},
      {"expiry not a date", device_key(), refresh_token(40), "tomorrow", good_expiry,
       "cloud_device_session_invalid"},
      {"no refresh expiry", device_key(), refresh_token(40), good_expiry, std::nullopt,
       "cloud_device_session_invalid"},
      {"another key form", "sk-plain-key-123", refresh_token(40), good_expiry, good_expiry, "none"},
      {"key another form, rest bad", "sk-plain-key-123", std::nullopt, "x", std::nullopt, "none"},
      {"no key", std::nullopt, refresh_token(40), good_expiry, good_expiry, "none"},
  };
  // Expiries far in the future are times all the same.
  auto far = build_cloud_device_session(device_key(), refresh_token(40), "2300-01-01T00:00:00Z",
                                        "9999-12-31T23:59:59Z");
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so these two expiries
  // catch a parser that stores times that way.
  ASSERT_TRUE(far) << far.error().text();
  EXPECT_TRUE(*far);
  for (const auto& c : cases) {
    auto got = build_cloud_device_session(c.key, c.token, c.access, c.refresh);
    // The error is tested first, because the optional inside may be looked at only when the call
    // succeeded.
    const std::string seen = !got ? got.error().text() : *got ? "session" : "none";
    EXPECT_EQ(seen, c.want) << c.name;
    if (got && *got) {
      // The stored access expiry must be the given text unchanged, and a new session must carry no
      // dispatch mark.
      EXPECT_EQ((*got)->refresh_token, *c.token);
      EXPECT_EQ((*got)->access_expires_at, good_expiry);
      EXPECT_FALSE((*got)->refresh_dispatched_at);
    }
  }
}

// The rows also fix the order of the checks. An empty token is reported before its unreadable
// expiries are looked at, and a key that is still good ends the decision before the refresh expiry
// is parsed.
TEST(CloudDeviceSessionRecord, TheRefreshDecision) {
  using Action = CloudDeviceRefreshPlan::Action;
  const Timestamp now = *parse_rfc3339("2026-05-01T10:00:00Z");
  auto session = [](std::string access, std::string refresh,
                    std::optional<std::string> dispatched = std::nullopt) {
    // The token is not empty here, so the outcome of these rows depends on the times alone.
    return std::optional<CloudDeviceSession>(CloudDeviceSession{
        "nvr_device-token", std::move(access), std::move(refresh), std::move(dispatched)});
  };
  const std::string later = "2026-06-01T00:00:00Z";
  // With `now` at 10:00:00, an access expiry of 10:01:01 is 61 s away and needs nothing, while
  // 10:01:00 is 60 s away and is refreshed. A mark at 09:59:15 is exactly 45 s old and is still
  // resumed; one nanosecond older means reauthenticating.
  const struct {
    const char* name;
    std::optional<CloudDeviceSession> s;
    std::string want;  // action or error
    // A new refresh is stamped with `now`, a resumed one keeps the time of its stored mark. Rows
    // with nullopt leave both this and `resumed` unchecked.
    std::optional<std::string> dispatched_at;
  } cases[] = {
      {"no session", std::nullopt, "reauthenticate", std::nullopt},
      {"key good for 61 s", session("2026-05-01T10:01:01Z", later), "nothing", std::nullopt},
      {"key good for 60 s", session("2026-05-01T10:01:00Z", later), "refresh",
       "2026-05-01T10:00:00Z"},
      {"refresh token expired now", session("2026-05-01T09:00:00Z", "2026-05-01T10:00:00Z"),
       "reauthenticate", std::nullopt},
      {"dispatch exactly 45 s ago",
       session("2026-05-01T09:00:00Z", later, "2026-05-01T09:59:15+00:00"), "refresh",
       "2026-05-01T09:59:15Z"},
      {"dispatch 45 s and 1 ns ago",
       session("2026-05-01T09:00:00Z", later, "2026-05-01T09:59:14.999999999+00:00"),
       "reauthenticate", std::nullopt},
      {"unreadable dispatch mark", session("2026-05-01T09:00:00Z", later, "soon"), "refresh",
       "2026-05-01T10:00:00Z"},
      {"access expiry unreadable", session("x", later), "cloud_device_session_invalid",
       std::nullopt},
      {"refresh expiry unreadable", session("2026-05-01T09:00:00Z", "x"),
       "cloud_device_session_invalid", std::nullopt},
      {"refresh expiry unread while the key is good", session("2026-05-02T00:00:00Z", "x"),
       "nothing", std::nullopt},
      {"key good for centuries", session("2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z"), "nothing",
       std::nullopt},
      {"refresh token good for centuries", session("2026-05-01T09:00:00Z", "2300-01-01T00:00:00Z"),
       "refresh", "2026-05-01T10:00:00Z"},
      {"empty token",
       std::optional<CloudDeviceSession>(CloudDeviceSession{"", "x", "y", std::nullopt}),
       "cloud_device_refresh_pending", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = plan_cloud_device_refresh(c.s, now);
    std::string seen;
    if (!got) {
      seen = got.error().text();
    } else {
      seen = got->action == Action::kNothing   ? "nothing"
             : got->action == Action::kRefresh ? "refresh"
                                               : "reauthenticate";
    }
    EXPECT_EQ(seen, c.want) << c.name;
    if (got && c.dispatched_at) {
      // Compared as times, not as text, so a mark written with "+00:00" equals the expected one
      // written with "Z".
      EXPECT_EQ(got->dispatched_at, *parse_rfc3339(*c.dispatched_at)) << c.name;
      // Only a readable mark makes a refresh a resumed one; the "soon" row has a mark but has to
      // start afresh.
      EXPECT_EQ(got->resumed, c.s && c.s->refresh_dispatched_at && c.want == "refresh" &&
                                  *c.s->refresh_dispatched_at != "soon")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::records
