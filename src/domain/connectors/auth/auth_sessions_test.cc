// The registry's changing operations: OAuth starts, claims and commits with the generation
// guard, failures of attempts, the session sweep, disconnects, refresh failures, the start-up
// repair, and writers in two threads that never lose an update.
#include <gtest/gtest.h>

#include <thread>

#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/auth/auth_test_support.h"
#include "domain/connectors/secret_vault/secret_vault.h"

namespace nuvra::domain::connectors::auth {
namespace {

using test_support::at;
using test_support::RegistryTest;
namespace sv = secret_vault;
using L = ConnectionLifecycleState;

// Supplies the two starting points of the tests: start() builds a request for the real operation,
// while connect() writes a finished connection straight into the vault and the registry. The
// expected times rest on a test clock that stands at 2026-03-01T10:00:00 until a test moves it.
class SessionTest : public RegistryTest {
 protected:
  // The auth kind and validity are left at their defaults, "oauth" and 300 seconds, which is why
  // sessions begun at 10:00 expire at 10:05.
  PendingOAuthStart start(std::string instance = "app:gmail") {
    PendingOAuthStart s;
    s.instance_id = std::move(instance);
    s.connector_id = "google";
    s.scopes = {"mail.read"};
    s.pkce_verifier = "verifier";
    return s;
  }
  // A connected OAuth connection of generation `generation` with a stored secret.
  sv::ConnectionSecretRef connect(std::string instance, std::uint64_t generation,
                                  std::optional<std::string> expires = std::nullopt) {
    sv::ConnectionSecretValue value;
    value.access_token = "at";
    value.refresh_token = "rt";
    // Stored under the same generation the entry gets below, because a retaining start reads the
    // secret with the entry's number.
    auto ref = store_connection_secret(instance, generation, value);
    EXPECT_TRUE(ref);
    ConnectionAuthRegistry registry = load();
    ConnectionAuthState state = entry(instance, L::kConnected, generation);
    state.connector_id = "google";
    state.auth.emplace();
    state.auth->secret_ref = *ref;
    state.auth->expires_at = std::move(expires);
    registry.connections[instance] = state;
    save(registry);
    return *ref;
  }
  // Asks the vault itself, since a registry that no longer names a secret does not prove that the
  // secret was deleted.
  static bool stored(const sv::ConnectionSecretRef& ref) {
    return *sv::connection_secret_exists(sv::open_connection_secret_vault(), ref.id);
  }
};

// Follows a nonce through its life: replaced by a second start, tried with the wrong instance,
// claimed once, then refused when used again.
TEST_F(SessionTest, ASecondStartReplacesTheFirstAndItsNonceNoLongerMatches) {
  auto first = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(first) << first.error().text();
  // The start created the entry at generation 0 and raised it to 1.
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->expires_at, "2026-03-01T10:05:00+00:00");
  EXPECT_NE(first->session_id, first->state_nonce);
  auto second = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(second);
  ConnectionAuthRegistry registry = load();
  ASSERT_EQ(registry.pending_sessions.size(), 1u);
  EXPECT_EQ(registry.pending_sessions[0].session_id, second->session_id);
  EXPECT_EQ(registry.connections.at("app:gmail").lifecycle_state, L::kPending);
  // The second start raises the number again, although the first attempt was never claimed or
  // ended.
  EXPECT_EQ(registry.connections.at("app:gmail").generation, 2u);
  EXPECT_EQ(claim_pending_oauth_session(location_, "app:gmail", first->state_nonce).error().text(),
            "未找到匹配的 connection OAuth pending session");
  // The state matches but the instance does not.
  EXPECT_EQ(claim_pending_oauth_session(location_, "app:drive", second->state_nonce).error().text(),
            "未找到匹配的 connection OAuth pending session");
  auto claimed = claim_pending_oauth_session(location_, "app:gmail", second->state_nonce);
  ASSERT_TRUE(claimed);
  // The caller gets the copy made before the mark, while the saved session, checked below, is
  // consumed.
  EXPECT_FALSE(claimed->consumed);
  EXPECT_EQ(load().connections.at("app:gmail").lifecycle_state, L::kExchanging);
  // The session must stay listed after the claim, as the OAuth commit looks for it.
  EXPECT_TRUE(load().pending_sessions[0].consumed);
  EXPECT_EQ(claim_pending_oauth_session(location_, "app:gmail", second->state_nonce).error().text(),
            "未找到匹配的 connection OAuth pending session");
}

// The refusal must come before any change to the entry, so the generation of the running refresh
// stays valid.
TEST_F(SessionTest, AStartWhileRefreshingIsRefused) {
  ConnectionAuthRegistry registry;
  registry.connections["app:gmail"] = entry("app:gmail", L::kRefreshing, 3);
  save(registry);
  const std::string before = file_text();
  EXPECT_EQ(create_pending_oauth_session(location_, start()).error().text(),
            "connection 正在刷新，请在刷新完成后增加授权");
  // Equal file text shows that neither the generation nor a session was written.
  EXPECT_EQ(file_text(), before);
}

// The entry qualifies for retaining: same connector, OAuth, connected, with a stored secret. The
// start must therefore leave it connected while its number and its secret move on.
TEST_F(SessionTest, AReauthorizationKeepsTheConnectionAndMovesItsSecret) {
  const auto old_ref = connect("app:gmail", 4);
  auto session = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_TRUE(session->retains_authorization);
  ConnectionAuthState state = load().connections.at("app:gmail");
  EXPECT_EQ(state.lifecycle_state, L::kConnected);
  // One start raises the generation from 4 to 5.
  EXPECT_EQ(state.generation, 5u);
  ASSERT_TRUE(state.auth->secret_ref);
  // The entry must name the copy, because the old secret is deleted once the registry is saved.
  EXPECT_NE(*state.auth->secret_ref, old_ref);
  EXPECT_FALSE(stored(old_ref));
  // Read with generation 5, the number the copy was stored under; the refresh token shows that the
  // content came across.
  auto copied = read_connection_secret("app:gmail", 5, *state.auth->secret_ref);
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ((*copied)->refresh_token, "rt");
  // Its claim leaves the connection usable; an expired retaining claim restores it.
  ASSERT_TRUE(claim_pending_oauth_session(location_, "app:gmail", session->state_nonce));
  EXPECT_EQ(load().connections.at("app:gmail").lifecycle_state, L::kConnected);
}

// Covers both sides of the strict comparison: a claim at the expiry instant passes and one a
// millisecond later fails.
TEST_F(SessionTest, AClaimAtTheExpiryInstantIsValidAndOneAMomentLaterIsNot) {
  auto session = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(session);
  clock_.set(at("2026-03-01T10:05:00+00:00"));
  ASSERT_TRUE(claim_pending_oauth_session(location_, "app:gmail", session->state_nonce));

  // Starts from the moved clock, so this session runs from 10:05:00 to 10:10:00.
  auto late = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(late);
  // Lands on 10:10:00.001, the smallest step past the expiry that this test uses.
  clock_.advance(std::chrono::seconds(300) + std::chrono::milliseconds(1));
  EXPECT_EQ(claim_pending_oauth_session(location_, "app:gmail", late->state_nonce).error().text(),
            "connection OAuth pending session 已过期");
  ConnectionAuthRegistry registry = load();
  EXPECT_TRUE(registry.pending_sessions.empty());
  // The late attempt retained nothing, so the refused claim leaves the entry disconnected and not
  // pending.
  EXPECT_EQ(registry.connections.at("app:gmail").lifecycle_state, L::kDisconnected);
  // A claim that finds its session expired records no error text, so no snapshot is created; the
  // sweep does create one.
  EXPECT_FALSE(registry.connections.at("app:gmail").auth);
}

// Takes a commit through its refusals in the order the code tests them, first the missing session
// and then the moved generation, before one is accepted.
TEST_F(SessionTest, CommitsNeedTheirGenerationAndAnActiveAttempt) {
  auto old = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(old);
  auto current = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(current);
  ConnectResult result;
  result.scopes = {"mail.read"};
  result.account_email = "a@example.com";
  // The second start removed the session of generation 1, so the refusal comes from the session
  // check and the generations are never compared.
  EXPECT_EQ(commit_connection_connect_result(location_, "app:gmail", "google", "oauth",
                                             old->generation, result)
                .error()
                .text(),
            "connection OAuth attempt is no longer active");
  const std::string before = file_text();
  // The attempt's session exists, but a disconnect moved the generation on.
  ConnectionAuthRegistry registry = load();
  // Only the entry moves, to 3, while the session stays at 2. The session check then passes and
  // the generation check is the one that refuses.
  registry.connections.at("app:gmail").generation += 1;
  save(registry);
  EXPECT_EQ(commit_connection_connect_result(location_, "app:gmail", "google", "oauth",
                                             current->generation, result)
                .error()
                .text(),
            "connection auth generation 已变化，拒绝写入旧连接结果");
  // The refused commit saved nothing, so the local copy still equals the file apart from this
  // number and can be written back.
  registry.connections.at("app:gmail").generation -= 1;
  save(registry);
  auto committed = commit_connection_connect_result(location_, "app:gmail", "google", "oauth",
                                                    current->generation, result);
  ASSERT_TRUE(committed) << committed.error().text();
  ConnectionAuthState state = load().connections.at("app:gmail");
  EXPECT_EQ(state.lifecycle_state, L::kConnected);
  EXPECT_EQ(state.auth->connected_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(state.auth->account_email, "a@example.com");
  // A successful commit ends the attempt by removing the instance's sessions.
  EXPECT_TRUE(load().pending_sessions.empty());
  // A credential result needs no session.
  EXPECT_TRUE(commit_connection_connect_result(location_, "app:gmail", "google", "api-key",
                                               current->generation, result));
  // This kind skips the session check, so the missing entry is what gets reported.
  EXPECT_EQ(commit_connection_connect_result(location_, "app:none", "google", "api-key", 1, result)
                .error()
                .text(),
            "connection app:none 缺少 auth 状态");
  (void)before;
}

// Three secrets are in play: the original, the copy made by the retaining start, and the one the
// exchange brings. After the commit only the last may remain.
TEST_F(SessionTest, ACommitDeletesTheSecretItReplacesAfterTheSave) {
  const auto old_ref = connect("app:gmail", 1);
  auto session = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(session);
  // Read after the start, because the entry now names the copy and that is what the commit will
  // replace.
  const auto moved = *load().connections.at("app:gmail").auth->secret_ref;
  sv::ConnectionSecretValue fresh;
  fresh.access_token = "new";
  // Written before the commit and under the session's generation, as a real caller must do; the
  // commit only records the reference.
  auto fresh_ref = store_connection_secret("app:gmail", session->generation, fresh);
  ASSERT_TRUE(fresh_ref);
  ConnectResult result;
  result.secret_ref = *fresh_ref;
  result.refresh_available = false;
  ASSERT_TRUE(commit_connection_connect_result(location_, "app:gmail", "google", "oauth",
                                               session->generation, result));
  EXPECT_FALSE(stored(moved));
  // This one was already deleted by the start, once its copy was saved.
  EXPECT_FALSE(stored(old_ref));
  EXPECT_TRUE(stored(*fresh_ref));
}

// Separates the two guards of a failure report: the generation must match even when a session is
// listed, and a connected entry without a session is left alone.
TEST_F(SessionTest, FailuresOfAttemptsKeepTheGenerationRule) {
  auto session = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(session);
  // A later generation while the old attempt's session is still listed.
  ConnectionAuthRegistry registry = load();
  // Entry 4 and session 3 are set by hand, since a start would have removed the older session.
  registry.connections.at("app:gmail").generation = 4;
  registry.pending_sessions[0].generation = 3;
  save(registry);
  const std::string before = file_text();
  // The session of generation 3 is found, so the first guard passes and the entry's 4 causes the
  // refusal.
  EXPECT_EQ(record_connection_oauth_failure(location_, "app:gmail", 3, "boom").error().text(),
            "connection auth generation 已变化，拒绝写入旧错误状态");
  EXPECT_EQ(file_text(), before);
  // Without its session: refused for a connected entry, recorded for a pending one.
  registry.pending_sessions.clear();
  registry.connections.at("app:gmail").lifecycle_state = L::kConnected;
  save(registry);
  // The generation matches here, so it is the missing session on a connected entry that refuses
  // the report.
  EXPECT_EQ(record_connection_oauth_failure(location_, "app:gmail", 4, "boom").error().text(),
            "connection OAuth attempt is no longer active");
  registry.connections.at("app:gmail").lifecycle_state = L::kPending;
  save(registry);
  ASSERT_TRUE(record_connection_oauth_failure(location_, "app:gmail", 4, "boom"));
  ConnectionAuthState state = load().connections.at("app:gmail");
  EXPECT_EQ(state.lifecycle_state, L::kError);
  // The entry had no snapshot before; recording the failure created one to hold the text.
  EXPECT_EQ(state.auth->last_error, "boom");
  // The first guard needs an entry to apply, so an unknown connection gets past it and is refused
  // as missing.
  EXPECT_EQ(record_connection_oauth_failure(location_, "app:none", 1, "x").error().text(),
            "connection app:none 不存在，无法标记错误");
}

// The token ran out at 09:00 and the clock stands at 10:00, so the state to restore is
// kTokenExpired, not the kConnected that connect() wrote and not kError.
TEST_F(SessionTest, ARetainingAttemptThatFailsRestoresTheTokenState) {
  connect("app:gmail", 1, "2026-03-01T09:00:00+00:00");
  auto session = create_pending_oauth_session(location_, start());
  ASSERT_TRUE(session);
  ASSERT_TRUE(
      record_connection_oauth_failure(location_, "app:gmail", session->generation, "denied"));
  ConnectionAuthState state = load().connections.at("app:gmail");
  EXPECT_EQ(state.lifecycle_state, L::kTokenExpired);
  // The failure text is kept even though the authorization is restored, so the entry shows why the
  // new attempt ended.
  EXPECT_EQ(state.auth->last_error, "denied");
  EXPECT_TRUE(load().pending_sessions.empty());
}

// Two sessions expire together; one entry still belongs to its attempt and the other has moved on.
TEST_F(SessionTest, TheSweepRemovesExpiredSessionsWhateverTheirGeneration) {
  auto a = create_pending_oauth_session(location_, start("a"));
  auto b = create_pending_oauth_session(location_, start("b"));
  ASSERT_TRUE(a && b);
  ConnectionAuthRegistry registry = load();
  registry.connections.at("b").generation = 9;  // moved on since its attempt
  save(registry);
  // Exactly at the expiry nothing expires and nothing is written.
  clock_.set(at("2026-03-01T10:05:00+00:00"));
  // Compared by inode because equal text could not show whether the same content had been written
  // again.
  const auto written = inode();
  EXPECT_EQ(*expire_pending_oauth_sessions(location_), 0u);
  EXPECT_EQ(inode(), written);
  clock_.advance(std::chrono::milliseconds(1));
  // Both sessions count, including the one whose entry no longer matches it.
  EXPECT_EQ(*expire_pending_oauth_sessions(location_), 2u);
  registry = load();
  EXPECT_TRUE(registry.pending_sessions.empty());
  EXPECT_EQ(registry.connections.at("a").lifecycle_state, L::kDisconnected);
  EXPECT_EQ(registry.connections.at("a").auth->last_error,
            "connection OAuth pending session expired");
  // Session 1 does not match generation 9, so this entry keeps its old state and gets no error
  // text.
  EXPECT_EQ(registry.connections.at("b").lifecycle_state, L::kPending);
  EXPECT_FALSE(registry.connections.at("b").auth);
}

// Sessions of two generations are listed for one instance, and another instance has its own, to
// show that removal goes by instance and not by generation.
TEST_F(SessionTest, ADisconnectRaisesTheGenerationAndDropsEveryAttemptOfTheInstance) {
  const auto ref = connect("app:gmail", 2);
  ASSERT_TRUE(create_pending_oauth_session(location_, start("app:other")));
  ConnectionAuthRegistry registry = load();
  // Added by hand because a start leaves a single session per instance. The values are given by
  // position, so they depend on the order of the session's members.
  registry.pending_sessions.push_back(
      {"s1", "app:gmail", "google", {}, "n1", {}, {}, {}, 1, "t", "2026-03-01T10:05:00+00:00"});
  registry.pending_sessions.push_back(
      {"s2", "app:gmail", "google", {}, "n2", {}, {}, {}, 2, "t", "2026-03-01T10:05:00+00:00"});
  save(registry);
  // The connector and auth kind both differ from the entry's, to show which of the two a
  // disconnect takes over.
  auto generation = disconnect_connection_auth_state(location_, "app:gmail", "other", "api_key");
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 3u);
  registry = load();
  const ConnectionAuthState& state = registry.connections.at("app:gmail");
  EXPECT_EQ(state.lifecycle_state, L::kDisconnected);
  EXPECT_EQ(state.auth_kind, "api_key");
  // An existing entry keeps its connector; the one passed in serves only for creating an entry.
  EXPECT_EQ(state.connector_id, "google");
  EXPECT_FALSE(state.auth);
  ASSERT_EQ(registry.pending_sessions.size(), 1u);
  EXPECT_EQ(registry.pending_sessions[0].instance_id, "app:other");
  EXPECT_FALSE(stored(ref));
  // With no entry to find, the disconnect creates one at 0 and raises it to 1.
  auto fresh = disconnect_connection_auth_state(location_, "app:new", "c", "oauth");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, 1u);
}

// Places entries just below the limit of ten, at the counter's maximum and at no failures, so each
// way of counting is reached in one or two calls.
TEST_F(SessionTest, RefreshFailuresCountUntilRefreshingIsGivenUp) {
  ConnectionAuthRegistry registry;
  ConnectionAuthState state = entry("app:x", L::kRefreshing, 7);
  state.auth.emplace();
  state.auth->refresh_attempts = 8;
  registry.connections["app:x"] = state;
  // The entry saved as app:x is a copy made earlier, so it keeps its 8 while this object is reused
  // for the next one.
  state.auth->refresh_attempts = 4294967295u;
  registry.connections["app:max"] = state;
  registry.connections["app:max"].instance_id = "app:max";
  registry.connections["app:permanent"] = entry("app:permanent", L::kRefreshing, 1);
  save(registry);
  ASSERT_TRUE(record_connection_refresh_failure(location_, "app:x", 7, "timeout", false));
  ConnectionAuthState ninth = load().connections.at("app:x");
  EXPECT_EQ(ninth.auth->refresh_attempts, 9u);
  // The ninth failure stays below the limit, and with no token expiry set the entry returns to
  // kConnected.
  EXPECT_EQ(ninth.lifecycle_state, L::kConnected);
  EXPECT_EQ(ninth.auth->last_error, "timeout");
  EXPECT_FALSE(ninth.auth->refresh_exhausted_at);
  // The same generation is accepted again, since recording a failure does not raise it. This call
  // takes the count from 9 to 10.
  ASSERT_TRUE(record_connection_refresh_failure(location_, "app:x", 7, "timeout", false));
  ConnectionAuthState tenth = load().connections.at("app:x");
  EXPECT_EQ(tenth.auth->refresh_attempts, 10u);
  EXPECT_EQ(tenth.lifecycle_state, L::kError);
  EXPECT_EQ(tenth.auth->last_error,
            "timeout (refresh exhausted after 10 failed attempts; reconnect required)");
  EXPECT_EQ(tenth.auth->refresh_exhausted_at, "2026-03-01T10:00:00+00:00");
  // A permanent error gives up at the first attempt, and its text stays without the hint about
  // failed attempts.
  ASSERT_TRUE(
      record_connection_refresh_failure(location_, "app:permanent", 1, "invalid_grant", true));
  ConnectionAuthState permanent = load().connections.at("app:permanent");
  EXPECT_EQ(permanent.auth->refresh_attempts, 1u);
  EXPECT_EQ(permanent.lifecycle_state, L::kError);
  EXPECT_EQ(permanent.auth->last_error, "invalid_grant");
  ASSERT_TRUE(record_connection_refresh_failure(location_, "app:max", 7, "e", true));
  // The count stays at its maximum; adding one would have wrapped it to 0.
  EXPECT_EQ(load().connections.at("app:max").auth->refresh_attempts, 4294967295u);
  // The entry is at generation 7, so a report for 6 is refused although the connection exists.
  EXPECT_EQ(record_connection_refresh_failure(location_, "app:x", 6, "late", false).error().text(),
            "connection auth generation 已变化，拒绝写入旧刷新失败状态");
  EXPECT_EQ(record_connection_refresh_failure(location_, "app:none", 1, "x", false).error().text(),
            "connection app:none 不存在，无法标记刷新失败");
}

// Leaves one unfinished attempt and one unfinished refresh in the registry, then checks that a
// single repair ends both.
TEST_F(SessionTest, TheStartUpRepairEndsWhatAnEarlierProcessLeftOpen) {
  auto pending = create_pending_oauth_session(location_, start("app:pending"));
  ASSERT_TRUE(pending);
  ConnectionAuthRegistry registry = load();
  // Written by hand, as none of the operations tested here puts an entry into kRefreshing.
  registry.connections["app:refreshing"] = entry("app:refreshing", L::kRefreshing, 2);
  save(registry);
  ASSERT_TRUE(recover_interrupted_connection_auth(location_));
  registry = load();
  EXPECT_TRUE(registry.pending_sessions.empty());
  // The attempt retained nothing, so it ends in kError; a retaining one would have returned to its
  // token state.
  EXPECT_EQ(registry.connections.at("app:pending").lifecycle_state, L::kError);
  EXPECT_EQ(registry.connections.at("app:pending").auth->last_error,
            "connection OAuth authorization attempt interrupted; existing permissions unchanged");
  const ConnectionAuthState& refreshing = registry.connections.at("app:refreshing");
  // One interruption counts as one failure, far below ten, so the entry leaves kRefreshing and
  // stays usable.
  EXPECT_EQ(refreshing.lifecycle_state, L::kConnected);
  EXPECT_EQ(refreshing.auth->refresh_attempts, 1u);
  EXPECT_EQ(refreshing.auth->last_error, "connection refresh interrupted; retry scheduled");
}

// Each disconnect raises the generation by exactly one, which makes the final number a count of
// the updates that survived.
TEST_F(SessionTest, WritersInTwoThreadsNeverLoseAGeneration) {
  constexpr int kEach = 40;
  auto bump = [&] {
    for (int i = 0; i < kEach; ++i) {
      // A failed assertion here leaves only the lambda, so that thread stops early while the test
      // still goes on to the joins.
      ASSERT_TRUE(disconnect_connection_auth_state(location_, "app:x", "c", "oauth"));
    }
  };
  std::thread a(bump);
  std::thread b(bump);
  // Both threads must have ended before the registry is read, and before their objects are
  // destroyed.
  a.join();
  b.join();
  // 40 rises from each thread make 80. Had both loaded the same number even once, one rise would
  // be lost and the total would be lower.
  EXPECT_EQ(load().connections.at("app:x").generation, 2u * kEach);
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
