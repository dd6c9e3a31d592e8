// The three registry steps of a token refresh: begin refuses what cannot refresh and takes over a
// refresh whose process died, commit keeps the old refresh token and moves the secret, and the
// permanent-error test.
#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/auth/auth_test_support.h"
#include "domain/connectors/secret_vault/secret_vault.h"

namespace nuvra::domain::connectors::auth {
namespace {

using test_support::RegistryTest;
namespace sv = secret_vault;
using L = ConnectionLifecycleState;

// The expectations below place the fixture's clock at 2026-03-01T10:00:00, so the default
// updated_at lies 30 s in the past. put() overwrites an entry of the same name, which lets a loop
// reuse one instance.
class RefreshTest : public RegistryTest {
 protected:
  // An OAuth entry with a stored secret, last touched `updated_at`.
  sv::ConnectionSecretRef put(const std::string& instance, L lifecycle,
                              std::string updated_at = "2026-03-01T09:59:30+00:00",
                              std::uint32_t attempts = 0) {
    sv::ConnectionSecretValue value;
    value.access_token = "at-old";
    value.refresh_token = "rt-old";
    // Stored under generation 4, the same number the entry gets below, because the secret opens
    // only under its own generation.
    auto ref = store_connection_secret(instance, 4, value);
    EXPECT_TRUE(ref);
    ConnectionAuthRegistry registry = load();
    ConnectionAuthState state = entry(instance, lifecycle, 4);
    state.updated_at = std::move(updated_at);
    state.auth.emplace();
    state.auth->secret_ref = *ref;
    state.auth->expires_at = "2026-03-01T09:00:00+00:00";
    // Zero leaves the count absent, as on an entry that has not failed yet.
    if (attempts) state.auth->refresh_attempts = attempts;
    registry.connections[instance] = state;
    save(registry);
    return *ref;
  }
};

// The ages are measured from 10:00:00 against the limit of 120 s. At 09:58:00 the age is exactly
// 120 s, which is not over the limit, so begin still refuses; at 09:57:00 it is 180 s and begin
// takes over. The exhausting case has to stay last, as the checks after the loop read the entry it
// leaves behind.
TEST_F(RefreshTest, BeginTakesOverOnlyARefreshLeftStandingTooLong) {
  struct Case {
    const char* name;
    const char* updated_at;
    std::uint32_t attempts;
    const char* refusal;  // empty: begin goes ahead
  };
  const Case cases[] = {
      {"one minute old: another refresh is under way", "2026-03-01T09:59:00+00:00", 0,
       "connection app:r 正在刷新中"},
      {"exactly two minutes: still under way", "2026-03-01T09:58:00+00:00", 0,
       "connection app:r 正在刷新中"},
      {"three minutes old: its process died", "2026-03-01T09:57:00+00:00", 0, ""},
      {"unreadable time: taken over", "yesterday", 0, ""},
      {"the interruption is the tenth failure", "2026-03-01T09:00:00+00:00", 9,
       "connection refresh authorization is no longer valid; reconnect required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("app:r", L::kRefreshing, c.updated_at, c.attempts);
    auto begun = begin_connection_token_refresh(location_, "app:r");
    // Loaded from the file, so the checks see what begin saved and not just what it returned.
    const ConnectionAuthState after = load().connections.at("app:r");
    if (*c.refusal) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error().text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(begun) << begun.error().text();
    EXPECT_EQ(begun->secret.refresh_token, "rt-old");
    EXPECT_EQ(begun->generation, 4u);
    EXPECT_EQ(after.lifecycle_state, L::kRefreshing);
    EXPECT_EQ(after.updated_at, "2026-03-01T10:00:00+00:00");
    // The interrupted refresh was counted as one failure, from none to 1, and begin keeps that
    // count while it clears the error text.
    EXPECT_EQ(after.auth->refresh_attempts, 1u);
    EXPECT_FALSE(after.auth->last_error);
  }
  // Nine earlier failures and the interruption make ten. Begin refused, yet the exhausted state
  // was saved.
  const ConnectionAuthState exhausted = load().connections.at("app:r");
  EXPECT_EQ(exhausted.lifecycle_state, L::kError);
  EXPECT_EQ(exhausted.auth->last_error,
            "connection refresh interrupted; retry scheduled (refresh exhausted after 10 failed "
            "attempts; reconnect required)");
}

TEST_F(RefreshTest, BeginRefusesWhatCannotRefreshAndWritesNothing) {
  put("app:pending", L::kPending);
  put("app:off", L::kDisconnected);
  // The whole file is compared before and after, so even a changed timestamp would show as a
  // write.
  const std::string before = file_text();
  EXPECT_EQ(begin_connection_token_refresh(location_, "app:none").error().text(),
            "connection app:none 尚未连接，无法刷新");
  // No session is registered for this entry; its lifecycle state alone causes the refusal.
  EXPECT_EQ(begin_connection_token_refresh(location_, "app:pending").error().text(),
            "connection app:pending 正在执行 OAuth 登录流程，无法刷新");
  EXPECT_EQ(begin_connection_token_refresh(location_, "app:off").error().text(),
            "connection refresh authorization is no longer valid; reconnect required");
  EXPECT_EQ(file_text(), before);
}

// Follows one refresh from generation 4 to 5, then tries to commit it twice more to reach both
// refusals.
TEST_F(RefreshTest, ACommitKeepsTheOldRefreshTokenAndMovesTheSecret) {
  const sv::ConnectionSecretRef old_ref = put("app:google-drive", L::kTokenExpired);
  auto begun = begin_connection_token_refresh(location_, "app:google-drive");
  ASSERT_TRUE(begun) << begun.error().text();
  // The entry was marked "refreshing" a moment ago, which is far from stale, so a second begin is
  // turned away.
  EXPECT_FALSE(begin_connection_token_refresh(location_, "app:google-drive"));
  // The reply has no refresh token; "rt-old" must come from the stored secret.
  TokenRefreshResult result;
  result.secret.access_token = "at-new";
  result.facts.expires_at = "2026-03-01T11:00:00+00:00";
  result.connector_id = "google";
  auto next = commit_connection_token_refresh(location_, "app:google-drive", 4, result);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, 5u);
  const ConnectionAuthState state = load().connections.at("app:google-drive");
  EXPECT_EQ(state.lifecycle_state, L::kConnected);
  EXPECT_EQ(state.connector_id, "google");
  EXPECT_EQ(state.auth->refresh_available, true);
  // put() sets no connection time, so the commit fills in its own.
  EXPECT_EQ(state.auth->connected_at, "2026-03-01T10:00:00+00:00");
  EXPECT_FALSE(*sv::connection_secret_exists(sv::open_connection_secret_vault(), old_ref.id));
  // The new expiry is an hour ahead of the clock, so the sweep leaves the entry connected and its
  // secret is loaded.
  auto loaded = load_connection_auth_state(location_, "app:google-drive");
  ASSERT_TRUE(loaded && *loaded && (*loaded)->secret);
  EXPECT_EQ((*loaded)->secret->access_token, "at-new");
  EXPECT_EQ((*loaded)->secret->refresh_token, "rt-old");
  // Generation 4 is outdated now that the entry stands at 5.
  EXPECT_EQ(
      commit_connection_token_refresh(location_, "app:google-drive", 4, result).error().text(),
      "connection auth generation 已变化，拒绝写入旧刷新结果");
  // Generation 5 matches, but the entry is connected and no longer refreshing.
  EXPECT_EQ(
      commit_connection_token_refresh(location_, "app:google-drive", 5, result).error().text(),
      "connection refresh attempt is no longer active");
}

// The match ignores case and works inside a longer message. "Refresh Token Expired" counts with
// spaces as well as with underscores, whereas "invalid grant" with a space does not, and neither
// do a server error and an empty text.
TEST(PermanentRefreshError, NamesARevokedOrExpiredGrantInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"Google OAuth token 返回错误 INVALID_GRANT: Token has been expired or revoked.", true},
      {"refresh_token_expired", true},
      {"The Refresh Token Expired", true},
      {"token_revoked by admin", true},
      {"Authorization_Revoked", true},
      {"Google OAuth token 失败: HTTP 500 Internal Server Error", false},
      {"invalid grant", false},
      {"", false},
  };
  for (const auto& [text, permanent] : cases) {
    EXPECT_EQ(is_permanent_oauth_refresh_error(text), permanent) << text;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
