// The provider auth registry file: defaults, the revision and generation checks, the document
// form.
#include "runtime/nuvra_runtime/provider_auth_registry.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace fs = std::filesystem;

// Exercises the registry functions against a real file: a test puts raw text or a whole record on
// disk, calls the locked or unlocked functions, then reads the file back as text or as a record.
// write_provider_auth_registry stores the revision it is given and so sets the starting point,
// while a save or a committed update moves the revision on by one; many expectations below rest on
// that difference. The last two suites need no file and check only the JSON form of single
// records.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folders come first because an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the full text can be read as soon as this
// returns; earlier content is truncated.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Leaves auth empty, so such a state has no expiry time. A test that needs expires_at or
// last_error must assign a ProviderAuthSnapshot before reaching through auth.
ProviderCapabilityState connected_state(std::string id, std::uint64_t generation) {
  ProviderCapabilityState s;
  s.provider_id = std::move(id);
  s.auth_mode = ProviderAuthMode::kApiKey;
  s.lifecycle_state = ProviderLifecycleState::kConnected;
  s.generation = generation;
  s.updated_at = "2026-01-01T00:00:00+00:00";
  return s;
}

class ProviderAuthRegistryTest : public testing::TestEnvironment {
 protected:
  // Asked for again on each call instead of being stored, so the path is worked out while the test
  // body runs, after the base fixture has been set up.
  fs::path path() const { return provider_auth_registry_path(); }
};

TEST_F(ProviderAuthRegistryTest, NoFileReadsAsTheDefaultAndCreatesOnlyTheLockFile) {
  auto registry = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_EQ(registry->version, 1u);
  EXPECT_EQ(registry->revision, 0u);
  EXPECT_TRUE(registry->providers.empty());
  EXPECT_TRUE(registry->pending_sessions.empty());
  EXPECT_FALSE(fs::exists(path()));
  // The shared lock needs a file of its own to hold, so even a read that finds no registry leaves
  // this one behind.
  EXPECT_TRUE(fs::exists(path().string() + ".lock"));
  // The four top-level fields are all defaulted, so an empty object is a valid document and its
  // version reads as 1, not 0.
  put(path(), "{}");
  registry = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->version, 1u);
  EXPECT_TRUE(registry->providers.empty());
}

// Text that is not JSON and a well-formed state that lacks a required field fail with the same
// message prefix. Neither falls back to the default document, as a missing file does.
TEST_F(ProviderAuthRegistryTest, BrokenDocumentsFailEveryRead) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  for (const Case& c : {
           Case{"{", "解析 provider auth registry 失败: "},
           // A state without its required update time.
           Case{R"({"providers":{"p":{"providerId":"p","authMode":"api_key",
                "lifecycleState":"connected","generation":1}}})",
                "解析 provider auth registry 失败: "},
       }) {
    put(path(), c.text);
    auto registry = read_provider_auth_registry_locked(path());
    ASSERT_FALSE(registry) << c.text;
    EXPECT_TRUE(registry.error().text().starts_with(c.error_start)) << registry.error().text();
  }
}

// Both copies carry revision 0. The first save finds 0 on disk and stores 1; the second still
// carries 0, no longer matches and is refused whole, although it touches a different provider.
TEST_F(ProviderAuthRegistryTest, SavesAtTheSameRevisionLetOnlyTheFirstWrite) {
  auto first = read_provider_auth_registry_locked(path());
  auto second = first;
  ASSERT_TRUE(first);
  first->providers["a"] = connected_state("a", 1);
  second->providers["b"] = connected_state("b", 1);
  ASSERT_TRUE(save_provider_auth_registry(path(), *first));
  Status late = save_provider_auth_registry(path(), *second);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "provider auth registry revision 已变化，拒绝覆盖并发更新");
  auto stored = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1u);
  EXPECT_TRUE(stored->providers.contains("a"));
  EXPECT_FALSE(stored->providers.contains("b"));
}

TEST_F(ProviderAuthRegistryTest, RevisionOverflowWritesNothing) {
  ProviderAuthRegistry registry;
  // The largest revision is written directly, so the copy and the file agree and the conflict
  // check passes. The refusal can then only come from the step to the next revision, which would
  // wrap to 0.
  registry.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(write_provider_auth_registry(path(), registry));
  const std::string before = slurp(path());
  registry.providers["a"] = connected_state("a", 1);
  Status saved = save_provider_auth_registry(path(), registry);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "provider auth registry revision 已溢出");
  // Comparing the bytes also shows that provider "a", added to the copy after the first write, did
  // not reach the file.
  EXPECT_EQ(slurp(path()), before);
}

TEST_F(ProviderAuthRegistryTest, UpdatesCommitOneProviderAtItsGeneration) {
  ProviderAuthRegistry disk;
  disk.providers["other"] = connected_state("other", 7);
  // The two empty options are the PKCE verifier and the context, and the number after them is the
  // session's generation. One session per provider lets the test see which of them a commit for
  // "p" replaces.
  disk.pending_sessions.push_back({"s1", "p", "n1", std::nullopt, std::nullopt, 3, "t", "t"});
  disk.pending_sessions.push_back({"s2", "other", "n2", std::nullopt, std::nullopt, 7, "t", "t"});
  ASSERT_TRUE(write_provider_auth_registry(path(), disk));

  ProviderAuthRegistry working;
  working.providers["p"] = connected_state("p", 1);
  // "p" has no state on disk: only the expected generation 0 applies.
  auto applied = update_provider_auth_registry(path(), working, "p", 3);
  // Two answers are checked apart: the Result says whether the call worked, the bool inside it
  // whether anything was written. A generation mismatch is a successful call that gives false.
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  applied = update_provider_auth_registry(path(), working, "p", 0);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  auto stored = read_provider_auth_registry(path());
  ASSERT_TRUE(stored);
  // The file started at revision 0, so 1 means that the refused attempt with generation 3 did not
  // count and the accepted one counted once.
  EXPECT_EQ(stored->revision, 1u);
  EXPECT_EQ(stored->providers.at("p").generation, 1u);
  EXPECT_EQ(stored->providers.at("other").generation, 7u);
  // The working copy had no sessions of "p": the one on disk went, the other provider's stayed.
  ASSERT_EQ(stored->pending_sessions.size(), 1u);
  EXPECT_EQ(stored->pending_sessions[0].session_id, "s2");

  // A working copy without the provider removes its state.
  applied = update_provider_auth_registry(path(), ProviderAuthRegistry{}, "p", 1);
  // Generation 1 is what the commit before stored. The empty working copy has revision 0 while the
  // file is at 1, so this passes only because an update compares the provider's generation and not
  // the working copy's revision.
  ASSERT_TRUE(applied && *applied);
  stored = read_provider_auth_registry(path());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->providers.contains("p"));
  EXPECT_TRUE(stored->providers.contains("other"));
}

TEST_F(ProviderAuthRegistryTest, AbsentOptionalKeysAreWrittenBackAsNull) {
  put(path(), R"({"pendingSessions":[{"sessionId":"s","providerId":"openai","stateNonce":"n",
      "generation":2,"startedAt":"a","expiresAt":"b"}]})");
  auto registry = read_provider_auth_registry(path());
  ASSERT_TRUE(registry) << registry.error().text();
  ASSERT_TRUE(write_provider_auth_registry(path(), *registry));
  const std::string text = slurp(path());
  EXPECT_NE(text.find("\"pkceVerifier\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"context\": null"), std::string::npos) << text;
  // The exact layout is pinned: two-space indentation, version and revision first, no newline at
  // the end. The input had neither of those two keys, so the defaults 1 and 0 are written out.
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"revision\": 0,")) << text;
}

// Eight threads make ten attempts each and do not retry a refused save, so the number of commits
// varies from run to run. What must hold is that the final revision equals it: if two savers both
// passed the check at revision 5 and both stored 6, the count would end one above the revision.
TEST_F(ProviderAuthRegistryTest, ConcurrentSaversNeverLoseACommittedRevision) {
  ASSERT_TRUE(write_provider_auth_registry(path(), ProviderAuthRegistry{}));
  std::atomic<int> committed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while earlier
    // threads run; the rest is shared by reference and outlives the threads through the joins
    // below.
    threads.emplace_back([&, t] {
      for (int n = 0; n < 10; ++n) {
        auto copy = read_provider_auth_registry_locked(path());
        // A failed read skips the round, so it neither saves nor counts.
        if (!copy) continue;
        copy->providers["p" + std::to_string(t)] = connected_state("p", n);
        if (save_provider_auth_registry(path(), *copy)) ++committed;
      }
    });
  }
  for (auto& th : threads) th.join();
  auto stored = read_provider_auth_registry_locked(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, static_cast<std::uint64_t>(committed.load()));
}

TEST_F(ProviderAuthRegistryTest, StaleSignInsExpireOnce) {
  ProviderAuthRegistry registry;
  ProviderCapabilityState openai = connected_state("openai", 4);
  openai.auth_mode = ProviderAuthMode::kOauth;
  openai.auth = ProviderAuthSnapshot{};
  // Long past, while the other state's expiry in 2200 lies far ahead, so the outcome does not
  // depend on when the test runs.
  openai.auth->expires_at = "2000-01-01T00:00:00+00:00";
  registry.providers["openai"] = openai;
  ProviderCapabilityState fresh = connected_state("fresh", 1);
  fresh.auth = ProviderAuthSnapshot{};
  fresh.auth->expires_at = "2200-01-01T00:00:00+00:00";
  registry.providers["fresh"] = fresh;
  ASSERT_TRUE(write_provider_auth_registry(path(), registry));
  auto changed = expire_stale_provider_auth_entries(path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1u);
  auto stored = read_provider_auth_registry(path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->providers.at("openai").lifecycle_state, ProviderLifecycleState::kTokenExpired);
  EXPECT_EQ(stored->providers.at("openai").auth->last_error, "provider access token expired");
  EXPECT_EQ(stored->providers.at("fresh").lifecycle_state, ProviderLifecycleState::kConnected);
  changed = expire_stale_provider_auth_entries(path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  // Revision 0 was written and the first expiry saved 1. A second call that saved without a change
  // would show 2 here.
  EXPECT_EQ(read_provider_auth_registry(path())->revision, 1u);
}

TEST_F(ProviderAuthRegistryTest, ExpiredReadGivesTheRecordAsStoredAfterTheExpiry) {
  ProviderAuthRegistry registry;
  ProviderCapabilityState openai = connected_state("openai", 4);
  openai.auth = ProviderAuthSnapshot{};
  openai.auth->expires_at = "2000-01-01T00:00:00+00:00";
  registry.providers["openai"] = openai;
  // A start other than 0 tells a stepped revision from a default one: the first pass goes from 6
  // to 7, and the second must stay at 7.
  registry.revision = 6;
  ASSERT_TRUE(write_provider_auth_registry(path(), registry));
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass expires and saves, the second finds nothing stale.
    auto expired = read_expired_provider_auth_registry(path());
    ASSERT_TRUE(expired) << expired.error().text();
    auto stored = read_provider_auth_registry(path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, 7u) << pass;
    // Comparing the JSON text covers the whole record, revision included, so the returned copy
    // must carry the revision of its own save and not the one it was read with.
    EXPECT_EQ(to_json_text(*expired), to_json_text(*stored)) << pass;
    EXPECT_EQ(expired->providers.at("openai").lifecycle_state,
              ProviderLifecycleState::kTokenExpired);
  }
}

// Guards against a read answering from remembered content. Each case first reads the file, then
// changes it in a different way, and the next locked read must show the change.
TEST_F(ProviderAuthRegistryTest, EveryReadSeesWhatTheFileHoldsNow) {
  ProviderAuthRegistry registry;
  registry.providers["openai"] = connected_state("openai", 3);
  ASSERT_TRUE(write_provider_auth_registry(path(), registry));
  const std::string written = slurp(path());
  struct Case {
    std::string name;
    std::function<void()> change;
    std::optional<std::uint64_t> generation;  // none: the read fails
  };
  const auto same_size_edit = [&] {
    // Another writer within one timestamp tick: same size, the old modification time kept.
    const auto stamp = fs::last_write_time(path());
    std::string text = written;
    // The search starts at the key, so the digit found is the generation's 3. Swapping it for an 8
    // keeps the length, and restoring the modification time afterwards leaves neither size nor
    // time to show the edit.
    const std::size_t at = text.find('3', text.find("\"generation\""));
    // A failed assertion returns from this lambda only, not from the test.
    ASSERT_NE(at, std::string::npos);
    text[at] = '8';
    put(path(), text);
    fs::last_write_time(path(), stamp);
  };
  const std::vector<Case> cases = {
      {"same-size edit", same_size_edit, 8},
      {"save by another writer",
       [&] {
         // The copy still has revision 0, as does the file that is put back before each case, so
         // the save passes its revision check and stores generation 5.
         ProviderAuthRegistry other = registry;
         other.providers["openai"].generation = 5;
         ASSERT_TRUE(save_provider_auth_registry(path(), other));
       },
       5},
      {"removed", [&] { fs::remove(path()); }, std::nullopt},
      {"broken", [&] { put(path(), written.substr(0, written.size() / 2)); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Undoes whatever the case before did, including removing or truncating the file.
    put(path(), written);
    auto first = read_provider_auth_registry_locked(path());
    ASSERT_TRUE(first) << c.name;
    ASSERT_EQ(first->providers.at("openai").generation, 3u) << c.name;
    // What a caller does with its copy never reaches the next read.
    first->providers.clear();
    ASSERT_EQ(read_provider_auth_registry_locked(path())->providers.size(), 1u) << c.name;
    c.change();
    auto next = read_provider_auth_registry_locked(path());
    // This case has no expected generation, like the broken one, yet its read succeeds with the
    // default document. It is therefore picked out by name before the generation is looked at.
    if (c.name == "removed") {
      ASSERT_TRUE(next) << c.name;
      EXPECT_TRUE(next->providers.empty()) << c.name;
    } else if (c.generation) {
      ASSERT_TRUE(next) << c.name << ": " << next.error().text();
      EXPECT_EQ(next->providers.at("openai").generation, *c.generation) << c.name;
    } else {
      EXPECT_FALSE(next) << c.name;
    }
  }
}

// With kStaleRefreshAge at two minutes, 30 seconds is left alone while 121 and 600 seconds are
// expired. The interruption message fills only an empty last_error, so "earlier" survives in the
// third case.
TEST_F(ProviderAuthRegistryTest, ARefreshLeftBehindReturnsToTokenExpiredAfterTwoMinutes) {
  struct Case {
    std::string name;
    std::chrono::seconds age;
    std::optional<std::string> last_error;
    ProviderLifecycleState after;
    std::optional<std::string> error_after;
  };
  const std::vector<Case> cases = {
      {"running", std::chrono::seconds(30), std::nullopt, ProviderLifecycleState::kRefreshing,
       std::nullopt},
      {"abandoned", std::chrono::seconds(121), std::nullopt, ProviderLifecycleState::kTokenExpired,
       "provider auth refresh interrupted"},
      {"noted", std::chrono::seconds(600), "earlier", ProviderLifecycleState::kTokenExpired,
       "earlier"},
  };
  ProviderAuthRegistry registry;
  for (const Case& c : cases) {
    ProviderCapabilityState s = connected_state(c.name, 7);
    s.lifecycle_state = ProviderLifecycleState::kRefreshing;
    // The age of a refresh is judged by updated_at. No expires_at is set on these states, so an
    // elapsed token cannot be what changes them.
    s.updated_at = format_rfc3339(now() - c.age);
    s.auth = ProviderAuthSnapshot{};
    s.auth->last_error = c.last_error;
    registry.providers[c.name] = s;
  }
  ASSERT_TRUE(write_provider_auth_registry(path(), registry));
  auto changed = expire_stale_provider_auth_entries(path());
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, 2u);
  auto stored = read_provider_auth_registry(path());
  ASSERT_TRUE(stored);
  for (const Case& c : cases) {
    const ProviderCapabilityState& s = stored->providers.at(c.name);
    EXPECT_EQ(s.lifecycle_state, c.after) << c.name;
    EXPECT_EQ(s.auth->last_error, c.error_after) << c.name;
    // A refresh still under way may commit: the generation is not taken from it.
    EXPECT_EQ(s.generation, 7u) << c.name;
  }
}

TEST(ProviderRegistryRecordTest, EnumsAndDefaultsReadAsTheRecordsSay) {
  // Ends in a comma and leaves out the mode and the lifecycle state, so each case closes the
  // object with its own spelling of them.
  const std::string head = R"({"providerId":"openai","generation":2,"updatedAt":"t",)";
  struct Case {
    std::string text;
    bool reads;
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {head + R"("authMode":"o_auth","lifecycleState":"connected"})", true},
          {head + R"("authMode":{"oauth":null},"lifecycleState":"pending"})", true},
          {head + R"("authMode":"oauth2","lifecycleState":"connected"})", false},
          {head + R"("authMode":"oauth","lifecycleState":"Connected"})", false},
          {head + R"("authMode":"oauth","lifecycleState":"connected",)"
                  R"("modelCatalog":{"syncState":"later"}})",
           false},
          {R"({"providerId":"p","authMode":"api_key","lifecycleState":"connected","updatedAt":"t"})",
           false},
      }) {
    // Enum text must match in case, so "Connected" fails, while the object form with a null value
    // is read like the plain string. A default covers an absent key but not an unknown value,
    // which is why the "later" sync state fails. The last case lacks the required generation.
    EXPECT_EQ(from_json_text<ProviderCapabilityState>(c.text).has_value(), c.reads) << c.text;
  }
  auto state = from_json_text<ProviderCapabilityState>(
      head + R"("authMode":"o_auth","lifecycleState":"connected"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->auth_mode, ProviderAuthMode::kOauth);
  EXPECT_FALSE(state->auth);
  EXPECT_TRUE(state->model_catalog.models.empty());
  EXPECT_FALSE(state->model_catalog.sync_state);
  EXPECT_FALSE(state->projection.openclaw_projected);
  const std::string written = to_json_text(*state);
  // The "o_auth" spelling is accepted on reading only; writing the state back turns it into
  // "oauth". The text here is compact, unlike the indented registry file.
  EXPECT_NE(written.find(R"("authMode":"oauth")"), std::string::npos);
  EXPECT_NE(written.find(R"("auth":null)"), std::string::npos);
  auto session = from_json_text<ProviderPendingSession>(
      R"({"sessionId":"s","providerId":"p","stateNonce":"n","pkceVerifier":null,"context":null,)"
      R"("generation":1,"startedAt":"a","expiresAt":"b"})");
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->pkce_verifier || session->context);
  // Only expiresAt is missing among the required keys; the absent verifier and context would not
  // fail the read by themselves.
  EXPECT_FALSE(from_json_text<ProviderPendingSession>(
      R"({"sessionId":"s","providerId":"p","stateNonce":"n","generation":1,"startedAt":"a"})"));
}

TEST(ProviderCapabilityStateTest, FreshStateIsDisconnectedOauthWithNothingKnown) {
  std::string provider = "openai";
  ProviderCapabilityState state = new_provider_capability_state(provider, "2026-01-02T03:04:05Z");
  // The function takes a view of this string, so clearing it shows that the state holds its own
  // copy of the id.
  provider.clear();
  // The full text pins the key order and the nulls written for empty options. It also shows the
  // mode as oauth, although the record's own member default is the API key mode.
  EXPECT_EQ(to_json_text(state),
            R"({"providerId":"openai","authMode":"oauth","lifecycleState":"disconnected",)"
            R"("generation":0,"auth":null,"modelCatalog":{"models":[],"lastSyncedAt":null,)"
            R"("lastError":null,"syncState":null},"projection":{"openclawProjected":false,)"
            R"("lastProjectedAt":null,"lastProjectionHash":null,"projectedModelCount":0,)"
            R"("lastProjectionError":null},"updatedAt":"2026-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
