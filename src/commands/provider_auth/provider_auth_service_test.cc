// The provider auth service on the registry and the vault: sessions (begin, consume, expiry),
// the generation guards, disconnect, the summary rows and the projection records.
#include "commands/provider_auth/provider_auth_service.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "commands/connectors/connection_test_support.h"
#include "commands/provider_auth/openai_oauth.h"
#include "commands/provider_auth/provider_auth_commands.h"
#include "platform/shell_open.h"
#include "storage/manager_audit_log.h"
#include "testing/files.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "testing/test_environment.h"
#include "utils/time.h"

// These tests drive the service through its public calls and then read the registry or the vault
// back, so what was stored is checked as well as what was answered. Fixture tests build their
// start with begin() or connect(), bend it with edit() (a past time, a newer generation), make the
// call under test and compare the stored state. An unchanged registry revision stands as proof
// that nothing was written. One test races two threads for a refresh; another runs this binary
// again as a child process and kills it at different moments. Descriptor lists, error texts and
// token claims need no registry and are checked outside the fixture.
extern char** environ;

namespace nuvra::commands::provider_auth {
namespace {

using namespace std::chrono_literals;
namespace sv = domain::connectors::secret_vault;

// Holds no registry copy of its own: each helper goes back to the file, so a test sees what a
// separate caller would see.
class ProviderAuthServiceTest : public connectors::ConnectionsTest {
 protected:
  ProviderAuthService service() { return open_provider_auth_service(); }
  // Returns a copy of the stored registry. A reference into it dies with that copy, so tests that
  // keep a reference to a member first hold the copy in a local.
  rt::ProviderAuthRegistry registry() {
    return *rt::read_provider_auth_registry_locked(service().registry_path);
  }
  // Reads, changes and saves the whole registry, to plant states the service calls would not
  // produce on demand. A failed ASSERT leaves only this helper; the calling test carries on after
  // it.
  void edit(const std::function<void(rt::ProviderAuthRegistry&)>& change) {
    rt::ProviderAuthRegistry r = registry();
    change(r);
    ASSERT_TRUE(rt::save_provider_auth_registry(service().registry_path, r));
  }
  // Each call moves "openai" to its next generation: 1 on an empty registry, then 2. The check is
  // an EXPECT because ASSERT cannot be used in a function that returns a value.
  rt::ProviderPendingSession begin() {
    auto s = begin_provider_auth_session(service(), "openai", 300, "verifier", std::nullopt);
    EXPECT_TRUE(s) << s.error().text();
    return *s;
  }
  // A connected "openai" with tokens in the vault, at generation `g`.
  void connect(std::uint64_t g) {
    // Replaces the provider's whole state, earlier auth included, so the store below finds exactly
    // generation `g`. The state is kExchanging, the one a consumed session leaves behind. Pending
    // sessions are not touched.
    edit([&](rt::ProviderAuthRegistry& r) {
      rt::ProviderCapabilityState s;
      s.provider_id = "openai";
      s.auth_mode = rt::ProviderAuthMode::kOauth;
      s.generation = g;
      s.updated_at = now_rfc3339();
      s.lifecycle_state = rt::ProviderLifecycleState::kExchanging;
      r.providers["openai"] = s;
    });
    // The snapshot passed along is empty; the service fills in the secret reference itself, which
    // is how later tests find the vault entry through `auth->secret_ref`.
    rt::ProviderSecretValue tokens;
    tokens.access_token = "at";
    tokens.refresh_token = "rt";
    ASSERT_TRUE(store_provider_oauth_connection(service(), "openai", g, {}, tokens));
  }
};

// A second begin replaces the provider's pending session instead of adding one, and raises the
// generation from 1 to 2. Only the newest sign-in can therefore still be completed.
TEST_F(ProviderAuthServiceTest, BeginTwiceKeepsOnlyTheSecondSession) {
  rt::ProviderPendingSession first = begin();
  rt::ProviderPendingSession second = begin();
  auto r = registry();
  ASSERT_EQ(r.pending_sessions.size(), 1u);
  EXPECT_EQ(r.pending_sessions[0].session_id, second.session_id);
  EXPECT_EQ(r.providers.at("openai").generation, 2u);
  EXPECT_EQ(r.providers.at("openai").lifecycle_state, rt::ProviderLifecycleState::kPending);
  EXPECT_EQ(second.session_id.size(), 36u);
  // The first session is gone, so its callback finds nothing.
  auto late =
      consume_provider_auth_session(service(), "openai", first.session_id, first.state_nonce);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "未找到匹配的 provider auth pending session");
}

// Tells the two refusals apart: "deepseek-official" is registered but has no sign-in, while "nope"
// is not registered at all.
TEST_F(ProviderAuthServiceTest, BeginOfAProviderWithoutSignInWritesNothing) {
  auto refused =
      begin_provider_auth_session(service(), "deepseek-official", 300, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "provider deepseek-official 不支持 OAuth 生命周期");
  // The refusal comes before the registry is touched: not even an empty file is created.
  EXPECT_FALSE(std::filesystem::exists(service().registry_path));
  EXPECT_EQ(begin_provider_auth_session(service(), "nope", 300, std::nullopt, std::nullopt)
                .error()
                .text(),
            "未注册的 provider auth descriptor: nope");
}

TEST_F(ProviderAuthServiceTest, ConsumeChecksInOrder) {
  // `change` edits the registry between begin and consume and may be empty. The last two members
  // describe the registry afterwards, since a refused consume can still write.
  struct Case {
    const char* name;
    std::function<void(rt::ProviderAuthRegistry&)> change;
    bool wrong_state;
    const char* error;  // null: consumed
    rt::ProviderLifecycleState after;
    std::size_t sessions_after;
  };
  // A wrong state leaves the session in place, so the true callback can still arrive. An expired
  // session is removed and the provider marked expired. A session from an older generation is
  // removed too, but the provider's state stays, because it belongs to the newer action.
  const Case cases[] = {
      {"wrong state", nullptr, true, "未找到匹配的 provider auth pending session",
       rt::ProviderLifecycleState::kPending, 1},
      {"expired",
       [](rt::ProviderAuthRegistry& r) {
         // begin() put the expiry 300 seconds ahead; moving it 5 seconds into the past spares the
         // test a wait.
         r.pending_sessions[0].expires_at = format_rfc3339(now() - 5s);
       },
       false, "provider auth pending session 已过期", rt::ProviderLifecycleState::kTokenExpired, 0},
      {"a newer action began",
       [](rt::ProviderAuthRegistry& r) { r.providers.at("openai").generation += 1; }, false,
       "provider auth pending session 已过期（generation 不匹配）",
       rt::ProviderLifecycleState::kPending, 0},
      {"in time", nullptr, false, nullptr, rt::ProviderLifecycleState::kExchanging, 0},
  };
  // The cases share one registry. The session left over by "wrong state" is replaced by the next
  // round's begin, so each `sessions_after` counts that round alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ProviderPendingSession s = begin();
    if (c.change) edit(c.change);
    auto consumed = consume_provider_auth_session(service(), "openai", s.session_id,
                                                  c.wrong_state ? "other" : s.state_nonce);
    if (c.error) {
      ASSERT_FALSE(consumed);
      EXPECT_EQ(consumed.error().text(), c.error);
    } else {
      ASSERT_TRUE(consumed) << consumed.error().text();
      EXPECT_EQ(*consumed, s.generation);
    }
    // Checked for refusals as well: the error text alone would not show whether the session was
    // dropped or the lifecycle state moved.
    EXPECT_EQ(registry().providers.at("openai").lifecycle_state, c.after);
    EXPECT_EQ(registry().pending_sessions.size(), c.sessions_after);
  }
}

TEST_F(ProviderAuthServiceTest, GuardedWritesRefuseAStaleGeneration) {
  begin();  // generation 1
  using Write = std::function<Result<std::uint64_t>(std::uint64_t)>;
  // Each write is paired with its own refusal text, so a caller's log tells which kind of late
  // result was turned away.
  const std::pair<Write, const char*> writes[] = {
      {[&](std::uint64_t g) { return commit_provider_connection(service(), "openai", g, {}); },
       "provider auth generation 已变化，拒绝写入旧连接结果"},
      {[&](std::uint64_t g) { return commit_provider_model_catalog(service(), "openai", g, {}); },
       "provider auth generation 已变化，拒绝写入旧模型目录"},
      {[&](std::uint64_t g) { return mark_provider_auth_error(service(), "openai", g, "m"); },
       "provider auth generation 已变化，拒绝写入旧错误状态"},
      {[&](std::uint64_t g) { return mark_provider_token_expired(service(), "openai", g, "m"); },
       "provider auth generation 已变化，拒绝写入旧 token 过期状态"},
      {[&](std::uint64_t g) {
         return record_provider_projection_error(service(), "openai", g, "m");
       },
       "provider auth generation 已变化，拒绝写入旧 projection 错误"},
  };
  for (const auto& [write, refusal] : writes) {
    // Taken anew for each write, because the accepted write(1) of the round before has moved it.
    // Generation 0 is stale against 1 and must leave the revision alone. The accepted writes do
    // not raise the generation, so 1 stays valid through the whole table.
    const std::uint64_t revision = registry().revision;
    auto stale = write(0);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), refusal);
    EXPECT_EQ(registry().revision, revision);
    EXPECT_TRUE(write(1));
  }
  // An error mark on a state without snapshot makes one that carries only the message.
  ASSERT_TRUE(disconnect_provider_auth(service(), "openai"));
  // The generation is 2 here because the disconnect raised it from 1; a mark that still presented
  // 1 would be refused as stale.
  ASSERT_TRUE(mark_provider_auth_error(service(), "openai", 2, "broken"));
  const rt::ProviderAuthRegistry after = registry();
  const auto& auth = after.providers.at("openai").auth;
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->last_error, "broken");
  EXPECT_FALSE(auth->secret_ref);
}

// Disconnecting works without an earlier state, which then starts at generation 1, and from a
// connected one, where generation 1 becomes 2 and the vault entry goes as well.
TEST_F(ProviderAuthServiceTest, DisconnectAfterTheRegistryDeletesTheSecret) {
  // A provider that never had a state.
  auto fresh = disconnect_provider_auth(service(), "openai");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, 1u);
  connect(1);
  // Copied before the disconnect, as the id is needed afterwards to ask the vault whether the
  // entry is gone.
  const rt::ProviderSecretRef ref = *registry().providers.at("openai").auth->secret_ref;
  // The summary takes a pointer into a temporary registry. That temporary lives until the end of
  // this full statement, so the pointer is good for the call but must not be kept.
  auto summary = build_provider_auth_summary(*find_provider_auth_descriptor("openai").value(),
                                             &registry().providers.at("openai"));
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->has_secret_ref);
  EXPECT_EQ(summary->outcome, "connected");
  auto next = disconnect_provider_auth(service(), "openai");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 2u);
  EXPECT_FALSE(*sv::connection_secret_exists(sv::open_connection_secret_vault(), ref.id));
  EXPECT_EQ(registry().providers.at("openai").lifecycle_state,
            rt::ProviderLifecycleState::kDisconnected);
}

// `has_secret_ref` reflects the vault and not just the registry: here the registry still names the
// secret, but the vault no longer holds it, and the row says false.
TEST_F(ProviderAuthServiceTest, ASecretDeletedOutsideShowsNoSecretRef) {
  connect(1);
  const rt::ProviderSecretRef ref = *registry().providers.at("openai").auth->secret_ref;
  ASSERT_TRUE(sv::delete_connection_secret(sv::open_connection_secret_vault(), ref.id));
  auto overview = build_provider_auth_overview(service());
  ASSERT_TRUE(overview) << overview.error().text();
  ASSERT_EQ(overview->providers.size(), 2u);
  // The rows do not follow the descriptor list, which starts with "openai". Here
  // "deepseek-official" comes first, and having no state it reads "needs_login".
  EXPECT_EQ(overview->providers[0].provider_id, "deepseek-official");
  EXPECT_EQ(overview->providers[0].outcome, "needs_login");
  EXPECT_FALSE(overview->providers[1].has_secret_ref);
}

// The session belongs to generation 1 and the provider is moved to 5. The sweep still removes and
// counts the expired session, but leaves the provider pending, since that state belongs to the
// newer action.
TEST_F(ProviderAuthServiceTest, SessionExpiryComparesTextsAndSparesNewerGenerations) {
  rt::ProviderPendingSession s = begin();
  edit([&](rt::ProviderAuthRegistry& r) {
    r.pending_sessions[0].expires_at = format_rfc3339(now() - 1s);
    r.providers.at("openai").generation = 5;
  });
  EXPECT_EQ(*expire_stale_pending_sessions(service()), 1u);
  EXPECT_TRUE(registry().pending_sessions.empty());
  EXPECT_EQ(registry().providers.at("openai").lifecycle_state,
            rt::ProviderLifecycleState::kPending);
  // Nothing expired: nothing written.
  const std::uint64_t revision = registry().revision;
  // The sweep must not save when it removes nothing, or each idle run would raise the revision and
  // could make a concurrent writer fail its revision check.
  EXPECT_EQ(*expire_stale_pending_sessions(service()), 0u);
  EXPECT_EQ(registry().revision, revision);
  (void)s;
}

TEST_F(ProviderAuthServiceTest, ProjectionTargetsAndOutcomeRecords) {
  // Two layers to unwrap: the Result says whether the check worked, and the optional inside holds
  // a ready "none" answer. For "openai" the optional is empty, which tells the caller to go on and
  // project.
  auto none = check_provider_projection_target(service(), "deepseek-official", kOpenClawTarget);
  ASSERT_TRUE(none);
  ASSERT_TRUE(*none);
  EXPECT_EQ((*none)->action, "none");
  EXPECT_EQ((*none)->message,
            "Provider deepseek-official does not use openclaw_gateway projection");
  EXPECT_FALSE((*none)->projected_at);
  EXPECT_FALSE(*check_provider_projection_target(service(), "openai", kOpenClawTarget));

  begin();
  ASSERT_TRUE(record_provider_projection_error(service(), "openai", 1, "disk full"));
  // A "removed" outcome leaves the earlier projection error standing; only the "projected" one
  // that follows clears it and stores the model count of 4.
  ProviderProjectionSyncResult removed{"openai", true, "removed", 1, 0, now_rfc3339(), "m"};
  ASSERT_TRUE(record_provider_projection_outcome(service(), "openai", removed, std::nullopt));
  EXPECT_EQ(registry().providers.at("openai").projection.last_projection_error, "disk full");
  ProviderProjectionSyncResult projected{"openai", true, "projected", 1, 4, now_rfc3339(), "m"};
  ASSERT_TRUE(record_provider_projection_outcome(service(), "openai", projected, std::nullopt));
  const rt::ProviderAuthRegistry after = registry();
  const auto& p = after.providers.at("openai").projection;
  EXPECT_FALSE(p.last_projection_error);
  EXPECT_TRUE(p.openclaw_projected);
  EXPECT_EQ(p.projected_model_count, 4u);
  // The outcome passed here still names "openai", yet the refusal names "deepseek-official": the
  // provider argument decides which descriptor is checked, not the outcome's own id.
  EXPECT_EQ(
      record_provider_projection_outcome(service(), "deepseek-official", projected, std::nullopt)
          .error()
          .text(),
      "provider deepseek-official 不支持 OpenClaw projection");
}

TEST_F(ProviderAuthServiceTest, ProjectionOutcomeIsWrittenOnlyWhenItChangesTheRegistry) {
  // A provider without a state yet gets one written, even for an outcome that leaves the new
  // state's projection members as they start.
  const ProviderProjectionSyncResult fresh{"openai", false, "removed", 0, 0,
                                           "2029-01-01T00:00:00Z", "m"};
  ASSERT_TRUE(record_provider_projection_outcome(service(), "openai", fresh, std::nullopt));
  ASSERT_TRUE(registry().providers.contains("openai"));
  EXPECT_EQ(registry().providers.at("openai").projection.last_projected_at, fresh.projected_at);

  // The starting point of each case: projected with 4 models, stamped 2030. The cases carry 2031,
  // so the stored stamp shows whether an outcome was written.
  ProviderProjectionSyncResult base{"openai", false, "projected", 0, 4, "2030-01-01T00:00:00Z",
                                    "m"};

  // `hash` goes to the record call beside the outcome, `error_before` plants a projection error
  // first, and `written` says whether the revision must move.
  struct Case {
    const char* name;
    ProviderProjectionSyncResult outcome;
    std::optional<std::string> hash;
    bool error_before;
    bool written;
  };
  auto with = [&](auto change) {
    ProviderProjectionSyncResult o = base;
    // A newer time alone must not count as a difference. Otherwise each repeated sync would
    // rewrite the registry, and "nothing differs" would fail.
    o.projected_at = "2031-01-01T00:00:00Z";
    change(o);
    return o;
  };
  // Each row but the first gives one reason to write. For example, a count of 5 against the stored
  // 4 is written although the sync itself reports no change, and an outcome equal to the stored
  // one is still written when it has an old error to clear.
  const std::vector<Case> cases = {
      {"nothing differs", with([](auto&) {}), std::nullopt, false, false},
      {"sync reports a change", with([](auto& o) { o.changed = true; }), std::nullopt, false,
       true},
      {"model count", with([](auto& o) { o.projected_model_count = 5; }), std::nullopt, false,
       true},
      {"removed", with([](auto& o) { o.action = "removed"; }), std::nullopt, false, true},
      {"hash", with([](auto& o) { o.action = "none"; }), "h1", false, true},
      {"earlier error cleared", with([](auto&) {}), std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `changed` is set so that this write goes through whatever the previous case left behind.
    // Without it, a reset equal to the stored members would be skipped and the stamp could be the
    // wrong one.
    ProviderProjectionSyncResult reset = base;
    reset.changed = true;
    ASSERT_TRUE(record_provider_projection_outcome(service(), "openai", reset, std::nullopt));
    if (c.error_before) {
      const std::uint64_t generation = registry().providers.at("openai").generation;
      ASSERT_TRUE(record_provider_projection_error(service(), "openai", generation, "disk full"));
    }
    const rt::ProviderAuthRegistry before = registry();
    ASSERT_TRUE(record_provider_projection_outcome(service(), "openai", c.outcome, c.hash));
    const rt::ProviderAuthRegistry after = registry();
    EXPECT_EQ(after.revision != before.revision, c.written);
    // An unwritten outcome must leave the old 2030 stamp; a written one brings its own 2031. The
    // reference stays good because `before` is a local copy.
    const auto& stamp = before.providers.at("openai").projection.last_projected_at;
    EXPECT_EQ(after.providers.at("openai").projection.last_projected_at,
              c.written ? c.outcome.projected_at : stamp);
  }
}

// The order is part of what is checked, as the list is read by position here. An empty target list
// is what makes a provider unprojected.
TEST(ProviderAuthDescriptors, OpenAiFirstThenDeepSeekWithoutSignInOrProjection) {
  const auto list = provider_auth_descriptors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].provider_id, "openai");
  EXPECT_EQ(list[0].display_name, "OpenAI Codex OAuth");
  EXPECT_TRUE(descriptor_uses_openclaw_projection(list[0]));
  EXPECT_TRUE(list[0].supports_oauth_lifecycle && list[0].supports_manual_api_key);

  const ProviderAuthDescriptor& d = list[1];
  EXPECT_EQ(d.provider_id, "deepseek-official");
  EXPECT_EQ(d.display_name, "DeepSeek Official");
  EXPECT_TRUE(d.projection_targets.empty());
  EXPECT_FALSE(descriptor_uses_openclaw_projection(d));
  ASSERT_TRUE(d.default_base_url && d.docs_url);
  EXPECT_EQ(*d.default_base_url, "https://api.deepseek.com");
  EXPECT_EQ(*d.docs_url, "https://api-docs.deepseek.com/");
  EXPECT_FALSE(d.supports_oauth_lifecycle);
  EXPECT_TRUE(d.supports_manual_api_key);
  EXPECT_EQ(provider_auth_descriptor("deepseek-official").error().text(),
            "provider deepseek-official 不支持 OAuth 生命周期");
}

// Walks one provider through the states in which a refresh is refused: no state at all, a sign-in
// under way, and a refresh already running. Each has its own text, and only the connected state
// lets a refresh begin.
TEST_F(ProviderAuthServiceTest, RefreshPreparationRefusals) {
  EXPECT_EQ(prepare_provider_refresh(service(), "openai").error().text(),
            "provider openai 尚未连接，无法刷新");
  begin();
  EXPECT_EQ(prepare_provider_refresh(service(), "openai").error().text(),
            "provider openai 正在执行 OAuth 登录流程，无法刷新");
  connect(1);
  auto prepared = prepare_provider_refresh(service(), "openai");
  ASSERT_TRUE(prepared) << prepared.error().text();
  // Preparing raises the generation from 1 to 2 and marks the provider as refreshing. That makes
  // results of earlier actions stale and turns away a second refresh until this one is committed.
  EXPECT_EQ(prepared->generation, 2u);
  EXPECT_EQ(prepared->tokens.refresh_token, "rt");
  EXPECT_EQ(prepare_provider_refresh(service(), "openai").error().text(),
            "provider openai 正在刷新中");
  // A commit under an older generation is refused and stores no new secret.
  rt::ProviderSecretValue tokens;
  tokens.access_token = "new";
  EXPECT_EQ(commit_provider_refresh(service(), "openai", 1, {}, tokens).error().text(),
            "provider auth generation 已变化，拒绝写入旧刷新结果");
  EXPECT_TRUE(commit_provider_refresh(service(), "openai", 2, {}, tokens));
  EXPECT_EQ(registry().providers.at("openai").lifecycle_state,
            rt::ProviderLifecycleState::kConnected);
  // Providers without the sign-in lifecycle, and unknown ones, are named as such.
  EXPECT_EQ(prepare_provider_refresh(service(), "deepseek-official").error().text(),
            "provider deepseek-official 不支持 OAuth 生命周期");
  // The provider is looked up before its state, so an unknown id is reported as such and not as a
  // generation mismatch.
  EXPECT_EQ(commit_provider_refresh(service(), "nope", 2, {}, tokens).error().text(),
            "未注册的 provider auth descriptor: nope");
}

// Stores a full snapshot, then commits a refresh that learned only a new expiry. The expiry moves
// from 01:00 to 02:00; email, label, connection time and base URL must survive.
TEST_F(ProviderAuthServiceTest, ARefreshCommitKeepsWhatItDidNotLearn) {
  connect(1);
  edit([](rt::ProviderAuthRegistry& r) {
    rt::ProviderAuthSnapshot& a = *r.providers.at("openai").auth;
    a.account_email = "a@x";
    a.account_label = "A";
    a.connected_at = "2026-01-01T00:00:00+00:00";
    a.expires_at = "2026-01-01T01:00:00+00:00";
    a.base_url = "https://base.test/v1";
  });
  auto prepared = prepare_provider_refresh(service(), "openai");
  ASSERT_TRUE(prepared) << prepared.error().text();
  // The id is copied into a string now, because the commit replaces the reference in the registry
  // and deletes the entry behind it.
  const std::string old_secret = registry().providers.at("openai").auth->secret_ref->id;
  rt::ProviderAuthSnapshot learned;
  learned.expires_at = "2026-01-01T02:00:00+00:00";
  rt::ProviderSecretValue tokens;
  tokens.access_token = "at2";
  tokens.refresh_token = "rt2";
  ASSERT_TRUE(commit_provider_refresh(service(), "openai", prepared->generation, learned, tokens));
  const rt::ProviderCapabilityState state = registry().providers.at("openai");
  // The commit writes under the generation that the preparation handed out and does not raise it
  // again.
  EXPECT_EQ(state.generation, prepared->generation);
  EXPECT_EQ(state.auth->account_email, "a@x");
  EXPECT_EQ(state.auth->account_label, "A");
  EXPECT_EQ(state.auth->connected_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(state.auth->expires_at, "2026-01-01T02:00:00+00:00");
  EXPECT_EQ(state.auth->base_url, "https://base.test/v1");
  // New tokens get an entry of their own instead of overwriting the old one. Until the registry
  // names the new entry, the old reference still opens, so an interruption in between costs
  // nothing.
  EXPECT_NE(state.auth->secret_ref->id, old_secret);
  // The old tokens go once the registry names the new ones.
  EXPECT_FALSE(*sv::connection_secret_exists(sv::open_connection_secret_vault(), old_secret));
  auto now_stored = rt::resolve_provider_secret(*state.auth->secret_ref);
  ASSERT_TRUE(now_stored && *now_stored);
  EXPECT_EQ((*now_stored)->access_token, "at2");
}

TEST_F(ProviderAuthServiceTest, OfTwoRefreshesBegunAtOnceOnlyOneRuns) {
  connect(1);
  // Which thread wins, and how the loser finds out, depends on timing, so the race is repeated.
  for (int round = 0; round < 10; ++round) {
    // Both threads spin on this flag, which brings their calls close together; without it the
    // first could be done before the second had started.
    std::atomic<bool> go{false};
    auto begin_refresh = [&] {
      while (!go.load()) std::this_thread::yield();
      return prepare_provider_refresh(service(), "openai");
    };
    auto a = std::async(std::launch::async, begin_refresh);
    auto b = std::async(std::launch::async, begin_refresh);
    go = true;
    auto ra = a.get();
    auto rb = b.get();
    // Exactly one must succeed: two successes or two refusals both fail here.
    ASSERT_NE(ra.has_value(), rb.has_value()) << "round " << round;
    const auto& won = ra ? ra : rb;
    const auto& lost = ra ? rb : ra;
    // The loser either saw the winner's state or lost the save's revision check.
    const std::string why = lost.error().text();
    EXPECT_TRUE(why == "provider openai 正在刷新中" || why.find("revision") != std::string::npos)
        << why;
    // The loser leaves no trace: the stored generation is the winner's, 2 in the first round and
    // one more in each round after it.
    EXPECT_EQ(registry().providers.at("openai").generation, won->generation);
    rt::ProviderSecretValue tokens;
    tokens.access_token = "at";
    tokens.refresh_token = "rt";
    // Brings the provider back to connected; otherwise the next round would find a refresh still
    // running and both calls would be refused.
    ASSERT_TRUE(commit_provider_refresh(service(), "openai", won->generation, {}, tokens));
  }
}

// Every provider secret the vault holds.
std::vector<std::string> provider_secret_ids() {
  std::vector<std::string> out;
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  const auto ids = sv::list_envelope_secret_ids(vault);
  // A failed listing comes back as one odd entry, so the comparison with the expected id fails and
  // prints the reason instead of passing for an empty vault.
  if (!ids) return {"unlisted: " + ids.error().text()};
  for (const std::string& id : *ids) {
    // The ids alone do not tell whose secrets they are, so the envelope's instance id picks out
    // those of "openai". An envelope that cannot be read is passed over.
    auto envelope = sv::read_secret_envelope(vault, id);
    if (envelope && envelope->aad.instance_id == "ai-provider-openai") out.push_back(id);
  }
  return out;
}

// Serves as switch and as data: its presence turns the child test on, and its value is the round
// number that goes into the child's tokens.
constexpr const char* kRefreshChildVariable = "NUVRA_TEST_REFRESH_CHILD";

// The refresh a killed program was running: started by the test below as a process of its own
// (this binary again), in that test's data directory.
TEST(ProviderAuthRefreshChild, BeginThenCommit) {
  const char* round = std::getenv(kRefreshChildVariable);
  if (round == nullptr) GTEST_SKIP() << "only run as the child of a kill test";
  const ProviderAuthService service = open_provider_auth_service();
  // Started: from here on the parent's clock runs.
  if (const char* fd = std::getenv("NUVRA_TEST_REFRESH_READY_FD")) {
    (void)!::write(std::atoi(fd), "r", 1);
  }
  // The parent's kill may land before, between or after these two calls. The provider stays marked
  // as refreshing when it lands between them.
  auto prepared = prepare_provider_refresh(service, "openai");
  ASSERT_TRUE(prepared) << prepared.error().text();
  rt::ProviderSecretValue tokens;
  tokens.access_token = std::string("at-") + round;
  tokens.refresh_token = std::string("rt-") + round;
  ASSERT_TRUE(commit_provider_refresh(service, "openai", prepared->generation, {}, tokens));
}

// Whatever the moment of death, the clean-up at the next start must leave a state that is not
// refreshing and names a secret that opens, with no other provider secret left over.
TEST_F(ProviderAuthServiceTest, AKillBetweenRefreshBeginAndCommitLosesNothing) {
  connect(1);
  // Linux's link to the running program, so the child is the very same build of the tests. It is
  // kept in a non-const string because argv needs writable characters.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int completed = 0;
  for (int round = 0; round < 24; ++round) {
    env_.set(kRefreshChildVariable, std::to_string(round));
    // Plain pipe descriptors stay open across the spawn, so the child can write to the one whose
    // number it finds in its environment.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    env_.set("NUVRA_TEST_REFRESH_READY_FD", std::to_string(ready[1]));
    std::string filter = "--gtest_filter=ProviderAuthRefreshChild.BeginThenCommit";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    // Each round kills it a little later after it started; the last ones are left to finish,
    // so a slow machine still sees refreshes complete.
    ::close(ready[1]);
    // Waits for the child's first byte, so process start-up does not eat into the delay. The
    // parent's own write end must be closed by now: a child that died early then gives end of
    // file, where an open end would block this read forever.
    char started = 0;
    (void)!::read(ready[0], &started, 1);
    ::close(ready[0]);
    // The delay grows by 300 microseconds a round, from 0 in round 0 to 5700 in round 19. Rounds
    // 20 to 23 are not killed.
    if (round < 20) {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that finished before its signal arrived also counts as exited, so killed rounds may
    // complete as well. Its status must be 0, meaning that its own assertions held.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      ++completed;
    }
    // The next start, past the refresh's time limit: the sweep, then the orphan clean-up.
    edit([](rt::ProviderAuthRegistry& r) {
      // Only an interrupted refresh is aged, by three minutes, so that the sweep sees it as
      // overdue without the test having to wait.
      rt::ProviderCapabilityState& s = r.providers.at("openai");
      if (s.lifecycle_state == rt::ProviderLifecycleState::kRefreshing) {
        s.updated_at = format_rfc3339(now() - std::chrono::minutes(3));
      }
    });
    // The sweep comes first and the registry is read again for the clean-up, which drops vault
    // entries that the registry does not name. A child killed after storing tokens but before its
    // registry write leaves just such an entry.
    ASSERT_TRUE(rt::expire_stale_provider_auth_entries(service().registry_path));
    ASSERT_TRUE(rt::drop_orphaned_provider_secrets(registry()));
    const rt::ProviderCapabilityState state = registry().providers.at("openai");
    EXPECT_NE(state.lifecycle_state, rt::ProviderLifecycleState::kRefreshing) << "round " << round;
    ASSERT_TRUE(state.auth && state.auth->secret_ref) << "round " << round;
    // The registry names a secret that opens, and it is the only one left.
    auto secret = rt::resolve_provider_secret(*state.auth->secret_ref);
    ASSERT_TRUE(secret && *secret) << "round " << round;
    EXPECT_EQ(provider_secret_ids(), std::vector<std::string>{state.auth->secret_ref->id})
        << "round " << round;
  }
  env_.unset(kRefreshChildVariable);
  env_.unset("NUVRA_TEST_REFRESH_READY_FD");
  // Some rounds died part-way: the registry moved on from generation 1 without all of them
  // completing.
  EXPECT_LT(completed, 24);
  // At least one child must have got as far as raising the generation; otherwise the kills would
  // have tested nothing.
  EXPECT_GT(registry().providers.at("openai").generation, 1u);
}

// The state is at generation 3 but has no auth to build on. With generation 3 the missing auth is
// reported; with 2 the generation is, so that check comes first.
TEST_F(ProviderAuthServiceTest, ACommitForAStateWithoutAuthIsRefusedAndStoresNothing) {
  edit([](rt::ProviderAuthRegistry& r) {
    rt::ProviderCapabilityState s;
    s.provider_id = "openai";
    s.auth_mode = rt::ProviderAuthMode::kOauth;
    s.generation = 3;
    s.updated_at = now_rfc3339();
    r.providers["openai"] = s;
  });
  rt::ProviderSecretValue tokens;
  tokens.access_token = "x";
  EXPECT_EQ(commit_provider_refresh(service(), "openai", 3, {}, tokens).error().text(),
            "provider openai 缺少现有 auth state，无法完成刷新");
  EXPECT_EQ(commit_provider_refresh(service(), "openai", 2, {}, tokens).error().text(),
            "provider auth generation 已变化，拒绝写入旧刷新结果");
  // Neither refusal may leave tokens behind. No connection was made in this test, so any entry
  // here would come from the refused commits.
  EXPECT_TRUE(sv::list_envelope_secret_ids(sv::open_connection_secret_vault())->empty());
}

TEST(OpenAiTokenErrors, AnswersAndSendFailuresInTheirTexts) {
  // Longer than the 200 characters of body that an error text quotes. With the 14 characters of
  // `{"error":null}` in front, 186 of these remain.
  const std::string html(1000, 'h');
  struct Case {
    long status;
    std::string body;
    std::string text;
  };
  // A readable error message is trimmed and shown alone, so " revoked " becomes "revoked". Without
  // one, the status and the start of the body are shown, and a blank body leaves only the status.
  // The region code gets advice of its own in place of the server's message.
  const std::vector<Case> cases = {
      {403, R"({"error":{"code":"unsupported_country_region_territory","message":"m"}})",
       "OpenAI Codex OAuth 当前不可用于此国家或地区。请改用手动 API Key Provider，或在 OpenAI "
       "支持的地区与网络环境下重试。"},
      {400, R"({"error":{"message":" revoked "}})", "OpenAI OAuth token exchange 失败: revoked"},
      {502, R"({"error":null})" + html,
       "OpenAI OAuth token exchange 失败: HTTP 502 " + (R"({"error":null})" + html).substr(0, 200)},
      {500, "   ", "OpenAI OAuth token exchange 失败: HTTP 500"},
      // The error member also reads in its array form.
      {403, R"({"error":["unsupported_country_region_territory",null]})",
       "OpenAI Codex OAuth 当前不可用于此国家或地区。请改用手动 API Key Provider，或在 OpenAI "
       "支持的地区与网络环境下重试。"},
      // A numeric code, a bare string error, a repeated key or a wrong-length array leave the
      // body unread: the status and the body stand instead.
      {429, R"({"error":{"code":429,"message":"slow down"}})",
       R"(OpenAI OAuth token exchange 失败: HTTP 429 {"error":{"code":429,"message":"slow down"}})"},
      {400, R"({"error":"invalid_grant"})",
       R"(OpenAI OAuth token exchange 失败: HTTP 400 {"error":"invalid_grant"})"},
      {400, R"({"error":{"message":"a"},"error":{"message":"b"}})",
       R"(OpenAI OAuth token exchange 失败: HTTP 400 {"error":{"message":"a"},"error":{"message":"b"}})"},
      {400, R"({"error":["x"]})", R"(OpenAI OAuth token exchange 失败: HTTP 400 {"error":["x"]})"},
      // Only the error member's message counts.
      {400, R"({"error_description":"nope","error":{"message":"  "}})",
       R"(OpenAI OAuth token exchange 失败: HTTP 400 {"error_description":"nope","error":{"message":"  "}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(openai_oauth_http_error(c.status, c.body), c.text);

  nuvra::testing::ScopedEnv env;
  // Given with scheme, port and slash to show that the advice names only the host,
  // "login.example.test", and follows the configured endpoint.
  env.set("NUVRA_ENDPOINT_OPENAI_AUTH", "https://login.example.test:8443/");
  utils::http_client::HttpFailure timeout{utils::http_client::HttpFailure::Kind::kTimedOut,
                                          "Timeout was reached", false};
  EXPECT_EQ(
      openai_oauth_send_error(timeout),
      "OpenAI OAuth token exchange 请求失败: Timeout was reached。请求超时。请检查当前网络能否"
      "访问 login.example.test，或在 Nuvra 网络/安装设置里配置 HTTP/HTTPS 代理。");
  // Another kind, with the last member set to true, must lead to the connection advice instead of
  // the timeout one. Only that part of the text is compared.
  utils::http_client::HttpFailure refused{utils::http_client::HttpFailure::Kind::kFailed,
                                          "Couldn't connect to server", true};
  EXPECT_NE(
      openai_oauth_send_error(refused).find("连接建立失败。请检查 login.example.test 是否可达"),
      std::string::npos);
}

TEST(OpenAiIdTokenClaims, ClaimsOrNothing) {
  // {"email":"e@x","name":"N","https://api.openai.com/auth":{"chatgpt_account_id":"acc"}}
  const std::string token =
      "h.eyJlbWFpbCI6ImVAeCIsIm5hbWUiOiJOIiwiaHR0cHM6Ly9hcGkub3BlbmFpLmNvbS9hdXRoIjp7ImNoYXRncHRf"
      "YWNjb3VudF9pZCI6ImFjYyJ9fQ.s";
  // The claims come from the middle part of the token; "h" and "s" merely fill the places around
  // it. The account id sits one level deeper than the other two, inside the nested auth object.
  OpenAiIdTokenClaims claims = openai_id_token_claims(token);
  EXPECT_EQ(claims.email, "e@x");
  EXPECT_EQ(claims.name, "N");
  EXPECT_EQ(claims.chatgpt_account_id, "acc");
  // An absent token, one without dots and one whose middle part does not decode all give empty
  // claims, so callers have no error to handle.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("nodots"),
        std::optional<std::string>("a.!!!.b")}) {
    OpenAiIdTokenClaims none = openai_id_token_claims(bad);
    EXPECT_FALSE(none.email || none.name || none.chatgpt_account_id);
  }
}

}  // namespace
}  // namespace nuvra::commands::provider_auth

namespace nuvra::commands::provider_auth {
namespace {

// Opens go to a sink log in the test environment, which shows the URL that was passed on. The
// audit log must record the failed attempt as well as the successful one.
TEST_F(ProviderAuthServiceTest, TheBrowserStepAuditsEachAttempt) {
  const std::string log = (platform::shell_sink_dir() / "opened.jsonl").string();
  // The largest 64-bit unsigned value: the audit line must print it in full, where a signed
  // conversion would give -1.
  EXPECT_TRUE(provider_oauth_browser_step("https://auth.example/a", 18446744073709551615ULL));
  EXPECT_NE(nuvra::testing::read_file(log).find("https://auth.example/a"), std::string::npos);
  std::filesystem::create_directories(platform::shell_sink_dir());
  // This file makes the next open fail, so the second attempt takes the failure path.
  nuvra::testing::write_file(platform::shell_sink_dir() / "fail-next", "no default program");
  EXPECT_FALSE(provider_oauth_browser_step("https://auth.example/b", 0));
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  EXPECT_NE(audit.find("provider=openai, generation=18446744073709551615, opened_in_browser=true"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("provider=openai, generation=0, opened_in_browser=false"),
            std::string::npos)
      << audit;
}

}  // namespace
}  // namespace nuvra::commands::provider_auth
