// The refresh steps across processes: a refresher killed at any moment between begin and
// commit leaves a registry whose secret opens once the next start has recovered, and of two
// processes that begin at once exactly one holds the refresh.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "testing/test_environment.h"
#include "testing/time_scale.h"

// Handed to posix_spawn, so the child sees the role and descriptor numbers that spawn() has just
// set.
extern char** environ;

namespace nuvra::domain::connectors::auth {
namespace {

namespace sv = secret_vault;
using L = ConnectionLifecycleState;

// Its presence turns GoogleRefreshChild.Run into the child process. The value "begin" stops after
// the first step; another value runs through the commit and becomes part of the new access token.
constexpr const char* kChildRole = "NUVRA_TEST_GOOGLE_REFRESH_CHILD";
// Holds a pipe descriptor as a number. The number is valid in the child because plain pipes stay
// open across a spawn.
constexpr const char* kReadyFd = "NUVRA_TEST_GOOGLE_REFRESH_READY_FD";
constexpr const char* kGoFd = "NUVRA_TEST_GOOGLE_REFRESH_GO_FD";
constexpr const char* kInstance = "app:google-drive";

// Run by the tests below as a process of its own (this binary again).
TEST(GoogleRefreshChild, Run) {
  const char* role = std::getenv(kChildRole);
  if (role == nullptr) GTEST_SKIP() << "only run as the child of a process test";
  const auto location = resolve_connection_auth_registry_path();
  // Tells the parent that the child has got past its start-up, so the delay before the kill is
  // counted from here.
  if (const char* fd = std::getenv(kReadyFd)) (void)!::write(std::atoi(fd), "r", 1);
  // Blocks until the parent writes, which lines up two children in front of begin.
  if (const char* fd = std::getenv(kGoFd)) {
    char go = 0;
    (void)!::read(std::atoi(fd), &go, 1);
  }
  auto material = begin_connection_token_refresh(location, kInstance);
  // Exits at once without a commit, leaving the entry "refreshing". Code 3 reports a refused
  // begin.
  if (std::string_view(role) == "begin") std::_Exit(material ? 0 : 3);
  ASSERT_TRUE(material) << material.error().text();
  TokenRefreshResult result;
  // The reply carries no refresh token, so the commit has to take it over from the stored secret.
  result.secret.access_token = std::string("at-") + role;
  result.facts.expires_at = "2200-01-01T00:00:00+00:00";
  result.connector_id = "google";
  ASSERT_TRUE(commit_connection_token_refresh(location, kInstance, material->generation, result));
}

class RefreshProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  // The secret and the entry must both use generation 1, as the vault opens a secret only under
  // the generation it was bound to.
  void SetUp() override {
    TestEnvironment::SetUp();
    location_ = resolve_connection_auth_registry_path();
    sv::ConnectionSecretValue value;
    value.access_token = "at-start";
    value.refresh_token = "rt-start";
    auto ref = store_connection_secret(kInstance, 1, value);
    ASSERT_TRUE(ref);
    ConnectionAuthRegistry registry;
    ConnectionAuthState& state = registry.connections[kInstance];
    state.instance_id = kInstance;
    state.connector_id = "google";
    state.auth_kind = "oauth";
    state.lifecycle_state = L::kTokenExpired;
    state.generation = 1;
    state.updated_at = "2026-03-01T09:00:00+00:00";
    state.auth.emplace();
    state.auth->secret_ref = *ref;
    state.auth->expires_at = "2026-03-01T09:00:00+00:00";
    ASSERT_TRUE(save_connection_auth_registry(location_.path, registry));
  }
  // Starts this binary again, filtered to the child test. A negative descriptor leaves its
  // variable unset, and the variables are removed afterwards so that the next child does not
  // inherit them.
  pid_t spawn(const std::string& role, int ready_fd, int go_fd) {
    env_.set(kChildRole, role);
    if (ready_fd >= 0) env_.set(kReadyFd, std::to_string(ready_fd));
    if (go_fd >= 0) env_.set(kGoFd, std::to_string(go_fd));
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=GoogleRefreshChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    EXPECT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    env_.unset(kChildRole);
    env_.unset(kReadyFd);
    env_.unset(kGoFd);
    return child;
  }
  static int wait_status(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }
  // Reads the file anew, since the changes were made by other processes.
  ConnectionAuthState google() {
    auto registry = load_connection_auth_registry(location_);
    EXPECT_TRUE(registry);
    return registry->connections.at(kInstance);
  }
  ConnectionAuthRegistryLocation location_;
};

// Twenty rounds kill the child at growing delays, from 0 to 47.5 ms before scaling, to hit
// different points of the refresh. Four more rounds let it finish. The registry carries over from
// round to round, and begin accepts the connected entry that an earlier commit left.
TEST_F(RefreshProcessTest, AKilledRefresherNeverLeavesRegistryAndVaultApart) {
  int completed = 0;
  for (int round = 0; round < 24; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = spawn(std::to_string(round), ready[1], -1);
    ::close(ready[1]);
    // The parent has closed its own write end, so this read returns even if the child dies before
    // it writes.
    char started = 0;
    (void)!::read(ready[0], &started, 1);
    ::close(ready[0]);
    // Each round kills a little later after the child started; the last ones let it finish.
    if (round < 20) {
      std::this_thread::sleep_for(nuvra::testing::scaled(std::chrono::microseconds(round * 2500)));
      ::kill(child, SIGKILL);
    }
    const int status = wait_status(child);
    // A child may also finish before the kill reaches it; it then counts as completed and must
    // have succeeded.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      ++completed;
    }
    // The next start recovers an interrupted refresh.
    ASSERT_TRUE(recover_interrupted_connection_auth(location_)) << "round " << round;
    const ConnectionAuthState state = google();
    EXPECT_NE(state.lifecycle_state, L::kRefreshing) << "round " << round;
    ASSERT_TRUE(state.auth && state.auth->secret_ref) << "round " << round;
    // Reading under the entry's own generation is the real check: a secret bound to another
    // generation would not open.
    auto secret = read_connection_secret(kInstance, state.generation, *state.auth->secret_ref);
    ASSERT_TRUE(secret && *secret)
        << "round " << round << (secret ? "" : " " + secret.error().text());
    const std::string token = (*secret)->access_token.value_or("");
    EXPECT_TRUE(token == "at-start" || token.starts_with("at-")) << token;
    // A committed refresh carries the old refresh token on.
    EXPECT_EQ((*secret)->refresh_token, "rt-start") << "round " << round;
  }
  // The four unkilled rounds alone reach this count. Each commit adds one to the generation, so
  // starting from 1 it ends at 5 or more.
  EXPECT_GE(completed, 4);
  EXPECT_GT(google().generation, 4u);
}

TEST_F(RefreshProcessTest, OfTwoProcessesBeginningAtOnceOneHoldsTheRefresh) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t a = spawn("begin", -1, go[0]);
  const pid_t b = spawn("begin", -1, go[0]);
  ::close(go[0]);
  // Each child reads a single byte, so one write of two bytes releases both.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  const int sa = wait_status(a), sb = wait_status(b);
  ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
  // A winner exits with 0 and a refused child with 3, so 3 means exactly one of each; 0 would be
  // two winners and 6 none.
  const int codes = WEXITSTATUS(sa) + WEXITSTATUS(sb);
  EXPECT_EQ(codes, 3) << WEXITSTATUS(sa) << " " << WEXITSTATUS(sb);
  EXPECT_EQ(google().lifecycle_state, L::kRefreshing);
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
